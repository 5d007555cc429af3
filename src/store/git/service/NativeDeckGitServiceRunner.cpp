// NativeDeckGitService: the service's git runner, the index read, the working-tree mode check
// and the symbolic-link walk.
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>

#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Fs.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

namespace {

std::atomic<double> timeoutOverride{0};

double timeoutSeconds() {
    double seconds = timeoutOverride.load();
    return seconds > 0 ? seconds : Service::kTimeoutSeconds;
}

Failure startFailure() {
    return Failure::gitUnavailable("corvantis couldn't start the history command. Try again.");
}

}  // namespace

void Service::overrideTimeoutForTesting(std::optional<double> seconds) {
    timeoutOverride = seconds.value_or(0);
}

Service::Result<Service::GitResult> Service::spawnGit(
    const std::vector<std::string>& arguments, const RootIdentity& root,
    const std::optional<DudodozoGitIsolation::Environment>& environment,
    const std::optional<platform::Bytes>& input) const {
    if (DudodozoHistoryMode::undoOnly()) {
        return fail(Failure::gitUnavailable(std::string(DudodozoHistoryMode::refusalDetail)));
    }
    auto fresh = captureRoot();
    if (!fresh) return fail(fresh.error());
    if (*fresh != root) return fail(Failure::of(Failure::Kind::rootChanged));
    if (DudodozoGitIsolation::coolingDown(canonicalRoot_)) {
        return fail(Failure::of(Failure::Kind::timedOut));
    }
    auto git = DeckGitExecutable::promptFree();
    if (!git) return fail(Failure::gitUnavailable("Git is not installed"));

    std::vector<std::string> command = {*git};
    const auto& configuration = DudodozoGitIsolation::configuration();
    command.insert(command.end(), configuration.begin(), configuration.end());
    command.insert(command.end(), arguments.begin(), arguments.end());

    auto childEnvironment = environment
                                ? *environment
                                : DudodozoGitIsolation::environment(platform::processEnvironment());
    for (const auto& [name, value] : childEnvironment) {
        if (name.empty() || name.find('=') != std::string::npos) return fail(startFailure());
    }

    const double seconds = timeoutSeconds();
    const auto deadline =
        platform::Clock::monotonicNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(seconds));
    // The collector feeds any input while it drains both outputs, so a git that writes before
    // it reads can never block the exchange.
    auto collected = DudodozoGitIsolation::spawn(command, canonicalRoot_, childEnvironment, input,
                                                 true, kOutputLimit, deadline);
    if (!collected) return fail(startFailure());
    if (collected->timedOut) {
        DudodozoGitIsolation::noteTimedOut(canonicalRoot_, seconds);
        return fail(Failure::of(Failure::Kind::timedOut));
    }
    if (collected->overflowed) return fail(Failure::of(Failure::Kind::outputTooLarge));
    if (!collected->waitStatus || !collected->complete || collected->outputs.size() != 2) {
        return fail(
            Failure::gitFailed("corvantis couldn't read the history command's result. Try again."));
    }
    auto still = validateRoot(root);
    if (!still) return fail(still.error());

    GitResult result;
    const int wait = *collected->waitStatus;
    if (WIFSIGNALED(wait)) {
        result.signal = WTERMSIG(wait);
    } else {
        result.status = WEXITSTATUS(wait);
    }
    result.standardOutput = std::move(collected->outputs[0]);
    result.standardError = std::move(collected->outputs[1]);
    return result;
}

Service::Result<Service::Tree> Service::index(const RootIdentity& root) const {
    auto run = guardedGit({"ls-files", "--stage", "-z"}, root);
    if (!run) return fail(run.error());
    if (!run->succeeded())
        return fail(Failure::gitFailed(diagnostic(*run, "git index read failed")));
    return decodeTree(run->standardOutput, true, std::nullopt);
}

Service::Result<> Service::requireStableWorkingModes(const RootIdentity& root) const {
    auto run = guardedGit({"diff", "--raw", "-z", "--no-abbrev", "--"}, root);
    if (!run) return fail(run.error());
    if (!run->succeeded())
        return fail(Failure::gitFailed(diagnostic(*run, "git mode check failed")));
    auto fields = utf8NULFields(run->standardOutput);
    if (!fields) return fail(fields.error());
    for (std::size_t i = 0; i < fields->size();) {
        const std::string& row = (*fields)[i];
        if (!row.starts_with(':')) {
            return fail(Failure::invalidOutput("git mode check returned an invalid row"));
        }
        auto words = split(row, ' ');
        if (words.size() != 5) {
            return fail(Failure::invalidOutput("git mode check returned an incomplete row"));
        }
        const std::string oldMode = words[0].substr(1);
        const std::string& newMode = words[1];
        // A plain file deleted from the working tree (new mode all zeros) can be restored from
        // history; a deleted executable or link still counts as a mode change.
        const bool deletedPlainFile =
            oldMode == "100644" && newMode.find_first_not_of('0') == std::string::npos;
        if (oldMode != newMode && !deletedPlainFile) {
            return fail(Failure::unsafeTree(
                "the working tree contains a mode change that cannot yet be restored safely"));
        }
        const std::string& status = words[4];
        const std::size_t paths = status.starts_with('R') || status.starts_with('C') ? 2 : 1;
        if (i + paths >= fields->size()) {
            return fail(Failure::invalidOutput("git mode check returned an incomplete path row"));
        }
        i += 1 + paths;
    }
    return {};
}

Service::Result<bool> Service::containsSymlinkComponent(const std::string& path) const {
    std::string current = canonicalRoot_;
    const auto components = split(path, '/');
    for (std::size_t i = 0; i < components.size(); ++i) {
        current += "/" + components[i];
        auto status = platform::fs::statAt(AT_FDCWD, current);
        if (!status) {
            if (status.error().code == ENOENT) return false;
            return fail(Failure::invalidOutput("Cannot inspect a deck file before Check In"));
        }
        if (status->isSymlink()) return true;
        if (i + 1 < components.size() && !status->isDirectory()) {
            return fail(Failure::invalidOutput("A deck file parent is not a directory"));
        }
    }
    return false;
}

}  // namespace dudodozo
