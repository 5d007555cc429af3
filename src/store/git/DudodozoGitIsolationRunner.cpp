#include <chrono>
#include <mutex>

#include "platform/Environment.h"
#include "store/git/DudodozoGitIsolation.h"

namespace dudodozo {
namespace {

using Clock = platform::Clock;

constexpr std::size_t kCoolDownPruneThreshold = 255;

std::mutex& coolDownLock() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Clock::MonotonicInstant>& coolDowns() {
    static std::map<std::string, Clock::MonotonicInstant> table;
    return table;
}

bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::vector<std::string> concatenate(const std::vector<std::string>& prefix,
                                     const std::vector<std::string>& arguments) {
    std::vector<std::string> all = prefix;
    const auto& configuration = DudodozoGitIsolation::configuration();
    all.insert(all.end(), configuration.begin(), configuration.end());
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

bool endedNormally(const DudodozoGitIsolation::Collected& collected) {
    return collected.complete && collected.exitStatus().has_value();
}

}  // namespace

std::optional<DudodozoGitIsolation::Collected> DudodozoGitIsolation::spawn(
    const std::vector<std::string>& arguments, const std::string& directory,
    const Environment& environment, const std::optional<Bytes>& input, bool captureOutput,
    std::size_t outputLimit, Deadline deadline) {
    std::vector<std::string> argv = managed(arguments, directory);

    Environment childEnvironment = environment;
    childEnvironment[std::string(hookOffVariable)] = "false";

    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return std::nullopt;
    if (hasNul(directory)) return std::nullopt;
    for (const auto& word : argv) {
        if (hasNul(word)) return std::nullopt;
    }
    platform::ChildLaunch launch;
    launch.arguments = std::move(argv);
    // The map keeps its entries sorted by name.
    for (const auto& [name, value] : childEnvironment) {
        if (hasNul(name) || hasNul(value)) return std::nullopt;
        launch.environment.push_back(name + "=" + value);
    }
    launch.directoryPath = directory;
    launch.pipeInput = input.has_value();
    launch.captureOutput = captureOutput;
    launch.captureError = captureOutput;

    auto child = platform::launchChild(launch);
    if (!child) return std::nullopt;

    std::vector<int> outputs;
    std::vector<std::size_t> limits;
    if (captureOutput) {
        outputs = {child->output.get(), child->error.get()};
        limits = {outputLimit, kStandardErrorLimit};
    }
    static const Bytes kNoInput;
    return collect(child->pid, outputs, limits, input ? *input : kNoInput, child->input.release(),
                   deadline);
}

std::optional<DudodozoGitIsolation::Collected> DudodozoGitIsolation::spawn(
    const std::vector<std::string>& arguments, const std::string& directory,
    const std::optional<Bytes>& input, bool captureOutput, std::size_t outputLimit,
    Deadline deadline) {
    return spawn(arguments, directory, environment(platform::processEnvironment()), input,
                 captureOutput, outputLimit, deadline);
}

DudodozoGitIsolation::Collected DudodozoGitIsolation::collect(
    int pid, const std::vector<int>& outputs, const std::vector<std::size_t>& limits,
    const Bytes& input, int inputDescriptor, Deadline deadline) {
    return platform::collectChild(pid, outputs, limits, input, inputDescriptor, deadline);
}

std::optional<std::int32_t> DudodozoGitIsolation::run(const std::string& executable,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& directory,
                                                      Deadline deadline) {
    return run(std::vector<std::string>{executable}, arguments, directory, deadline);
}

std::optional<std::int32_t> DudodozoGitIsolation::run(const std::vector<std::string>& prefix,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& directory,
                                                      Deadline deadline) {
    if (readsDeckConfig(arguments)) {
        auto verdict =
            deckConfigVerdict(directory, kNoDirectory, listing(prefix, directory, deadline));
        if (verdict.kind != DeckConfigVerdict::Kind::admitted) return std::nullopt;
    }
    if (Clock::monotonicNow() >= deadline) return std::nullopt;
    auto collected = spawn(concatenate(prefix, arguments), directory, std::nullopt, false,
                           kRunOutputLimit, deadline);
    if (!collected || collected->timedOut || !endedNormally(*collected)) return std::nullopt;
    return *collected->exitStatus();
}

DudodozoGitIsolation::Listing DudodozoGitIsolation::listing(const std::vector<std::string>& prefix,
                                                            const std::string& directory,
                                                            Deadline deadline) {
    return [prefix, directory, deadline](
               const std::vector<std::string>& words,
               std::size_t limit) -> std::optional<std::pair<std::int32_t, Bytes>> {
        auto collected =
            spawn(concatenate(prefix, words), directory, std::nullopt, true, limit, deadline);
        if (!collected || !endedNormally(*collected)) return std::nullopt;
        return std::pair<std::int32_t, Bytes>(*collected->exitStatus(),
                                              std::move(collected->outputs.front()));
    };
}

bool DudodozoGitIsolation::coolingDown(const std::string& key) {
    std::lock_guard lock(coolDownLock());
    auto& table = coolDowns();
    auto found = table.find(key);
    if (found == table.end()) return false;
    if (Clock::monotonicNow() < found->second) return true;
    table.erase(found);
    return false;
}

void DudodozoGitIsolation::noteTimedOut(const std::string& key, double seconds) {
    std::lock_guard lock(coolDownLock());
    auto& table = coolDowns();
    const auto now = Clock::monotonicNow();
    if (table.size() > kCoolDownPruneThreshold) {
        std::erase_if(table, [now](const auto& entry) { return !(entry.second > now); });
    }
    table[key] = now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::duration<double>(seconds));
}

void DudodozoGitIsolation::resetCoolDownsForTesting() {
    std::lock_guard lock(coolDownLock());
    coolDowns().clear();
}

std::size_t DudodozoGitIsolation::coolDownEntriesForTesting() {
    std::lock_guard lock(coolDownLock());
    return coolDowns().size();
}

}  // namespace dudodozo
