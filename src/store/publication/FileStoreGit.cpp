#include <atomic>
#include <chrono>

#include "platform/ChildExchange.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Json.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/publication/FileStoreGit.h"
#include "store/publication/FileStoreGitInternal.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

using platform::Bytes;
using Isolation = DudodozoGitIsolation;
using Verdict = Isolation::DeckConfigVerdict;

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

std::atomic<double> timeoutOverride{0};

double runTimeout() {
    double seconds = timeoutOverride.load();
    return seconds > 0 ? seconds : FileStore::gitRunTimeoutSeconds;
}

bool stillBound(const FileStore::MutationRootAuthority& authority) {
    return FileStore::pendingHistoryRootStillBound(authority.deckPath(), authority.descriptor(),
                                                   authority.root());
}

}  // namespace

FileStore::GitRun FileStore::spawnGit(const MutationRootAuthority* authority,
                                      const std::optional<std::string>& cwd,
                                      const std::vector<std::string>& args, bool capture,
                                      const std::optional<Bytes>& input, bool checkConfig,
                                      std::size_t outputLimit) {
    std::string workingFolder;
    if (authority != nullptr) {
        if (!stillBound(*authority)) return {gitRootChanged, {}};
        workingFolder = authority->deckPath();
    } else if (cwd) {
        workingFolder = *cwd;
    } else {
        return {gitRootChanged, {}};
    }
    auto git = DeckGitExecutable::promptFree();
    if (!git) return {gitUnavailable, {}};
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(runTimeout()));
    if (Isolation::coolingDown(workingFolder)) return {gitTimedOut, {}};

    if (checkConfig && Isolation::readsDeckConfig(args)) {
        std::int32_t lastStatus = 0;
        auto verdict = deckGitVerdict(authority, workingFolder, &lastStatus);
        if (verdict.kind == Verdict::Kind::refused) return {gitConfigRefused, {}};
        if (verdict.kind == Verdict::Kind::unreadable) {
            if (lastStatus == gitTimedOut || lastStatus == gitRootChanged) return {lastStatus, {}};
            return {gitNotRun, {}};
        }
    }
    if (authority == nullptr && hasNul(workingFolder)) return {gitNotRun, {}};

    std::vector<std::string> command = {*git};
    const auto& configuration = Isolation::configuration();
    command.insert(command.end(), configuration.begin(), configuration.end());
    command.insert(command.end(), args.begin(), args.end());
    platform::ChildLaunch launch;
    launch.arguments = Isolation::managed(command, workingFolder);
    for (const auto& word : launch.arguments) {
        if (hasNul(word)) return {gitNotRun, {}};
    }
    auto environment = Isolation::environment(platform::processEnvironment());
    environment[std::string(Isolation::hookOffVariable)] = "false";
    for (const auto& [name, value] : environment) {
        std::string entry = name + "=" + value;
        if (hasNul(entry)) return {gitNotRun, {}};
        launch.environment.push_back(std::move(entry));
    }
    if (authority != nullptr) {
        launch.directoryDescriptor = authority->descriptor();
    } else {
        launch.directoryPath = workingFolder;
    }
    launch.pipeInput = input.has_value();
    launch.captureOutput = capture;
    launch.captureError = false;
    auto child = platform::launchChild(launch);
    if (!child) return {gitNotRun, {}};

    std::vector<int> outputs;
    std::vector<std::size_t> limits;
    if (capture) {
        outputs.push_back(child->output.get());
        limits.push_back(outputLimit);
    }
    static const Bytes kNoInput;
    auto collected =
        Isolation::collect(child->pid, outputs, limits, input ? *input : kNoInput,
                           child->input.release(), platform::Clock::monotonicNow() + timeout);

    if (authority != nullptr && !stillBound(*authority)) return {gitRootChanged, {}};
    if (collected.timedOut) {
        Isolation::noteTimedOut(workingFolder, runTimeout());
        return {gitTimedOut, {}};
    }
    if (collected.overflowed) return {gitNotRun, {}};
    auto exit = collected.exitStatus();
    if (!collected.complete || !exit) return {gitNotRun, {}};
    GitRun run{*exit, {}};
    if (capture) run.data = std::move(collected.outputs.front());
    return run;
}

void FileStore::overrideGitRunTimeoutForTesting(std::optional<double> seconds) {
    timeoutOverride = seconds.value_or(0);
}

DudodozoGitIsolation::Listing FileStore::gitListing(const MutationRootAuthority* authority,
                                                    const std::string& workingFolder,
                                                    std::int32_t* lastStatus) {
    return [authority, workingFolder, lastStatus](
               const std::vector<std::string>& words,
               std::size_t limit) -> std::optional<std::pair<std::int32_t, Bytes>> {
        auto run = spawnGit(authority, workingFolder, words, true, std::nullopt, false, limit);
        if (lastStatus != nullptr) *lastStatus = run.status;
        return std::pair<std::int32_t, Bytes>(run.status, std::move(run.data));
    };
}

DudodozoGitIsolation::DeckConfigVerdict FileStore::deckGitVerdict(
    const MutationRootAuthority* authority, const std::string& workingFolder,
    std::int32_t* lastStatus) {
    return Isolation::deckConfigVerdict(
        workingFolder, authority != nullptr ? authority->descriptor() : Isolation::kNoDirectory,
        gitListing(authority, workingFolder, lastStatus));
}

std::optional<bool> FileStore::gitUseEnabled(const std::string& deckPath,
                                             std::optional<StableRootIdentity> root) {
    auto snapshot = FileStore::captureRegularFileSnapshot(deckPath, "deck.config.json", root);
    switch (snapshot.kind) {
        case RegularFileSnapshot::Kind::absent:
            return true;
        case RegularFileSnapshot::Kind::unsafe:
            return std::nullopt;
        case RegularFileSnapshot::Kind::present:
            return gitUseEnabled(snapshot.bytes);
    }
    return std::nullopt;
}

std::optional<bool> FileStore::gitUseEnabled(platform::ByteView configBytes) {
    if (configBytes.size() > gitUseConfigLimit) return std::nullopt;
    auto parsed = platform::parseJson(configBytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto git = parsed->find("git");
    if (git == parsed->end()) return true;
    if (!git->is_object()) return std::nullopt;
    auto enabled = git->find("enabled");
    if (enabled == git->end()) return true;
    if (enabled->is_boolean()) return enabled->get<bool>();
    if (enabled->is_number_integer() || enabled->is_number_unsigned()) {
        auto value = enabled->get<std::int64_t>();
        if (value == 0 || value == 1) return value == 1;
    }
    if (enabled->is_number_float()) {
        double value = enabled->get<double>();
        if (value == 0.0 || value == 1.0) return value == 1.0;
    }
    return std::nullopt;
}

}  // namespace dudodozo
