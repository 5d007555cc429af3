#include "install/DeckRuntimeSyncRunner.h"

#include <map>
#include <optional>
#include <thread>

#include "install/DeckRuntimeSyncPairGuard.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/FsTree.h"
#include "platform/Process.h"

extern char** environ;

namespace dudodozo {
namespace {

std::map<std::string, std::string> childEnvironment(const std::string& registryPath) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string item = *entry;
        std::size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        std::string name = item.substr(0, equals);
        // The deck's git must not be steered by this process's git settings.
        if (name.rfind("GIT_", 0) == 0 && name != "GIT_CONFIG_GLOBAL" &&
            name != "GIT_CONFIG_SYSTEM" && name != "GIT_CONFIG_NOSYSTEM") {
            continue;
        }
        env[name] = item.substr(equals + 1);
    }
    env["GIT_TERMINAL_PROMPT"] = "0";
    if (auto bundle = platform::Bundle::main()) {
        const auto& info = (*bundle)->infoDictionary();
        auto mode = info.find("DudodozoHistoryMode");
        if (mode != info.end() && !(mode->is_string() && *mode == "dudodozoCurrent")) {
            env["DUDODOZO_GIT"] = "none";
        }
    }
    env["DUDODOZO_REGISTRY"] = registryPath;
    return env;
}

// Runs the guarded sync; the pair lock is handed to the caller, who keeps it until the outcome
// is on its way to the main queue.
DeckRuntimeSyncOutcome run(const std::string& kitRoot, const std::string& deckPath,
                           const std::string& registryPath,
                           const std::string& expectedManifestSHA256,
                           const std::string& journalPath,
                           std::optional<DeckRuntimeSyncPairReadLock>& held) {
    auto lock =
        DeckRuntimeSyncPairGuard::acquireAndValidate(kitRoot, expectedManifestSHA256, journalPath);
    if (!lock) return DeckRuntimeSyncOutcome::refused(lock.error().code, lock.error().detail);
    held.emplace(std::move(*lock));
    std::string script = kitRoot + "/kit-sync.py";
    if (!platform::fs::exists(script)) {
        return DeckRuntimeSyncOutcome::refused("runtime-sync-tool-missing",
                                               "selected kit has no kit-sync.py at " + script);
    }
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/env", "python3", script, "--sync-one", "--json", deckPath};
    options.environment = childEnvironment(registryPath);
    auto result = platform::Process::run(options);
    if (!result) {
        return DeckRuntimeSyncOutcome::refused("runtime-sync-launch-failed",
                                               result.error().message);
    }
    return DeckRuntimeSyncClassifier::classify(result->status.code, result->output.bytes,
                                               result->error.bytes, deckPath);
}

}  // namespace

DeckRuntimeSyncRunner::MayWrite& DeckRuntimeSyncRunner::mayWrite() {
    static MayWrite* predicate = new MayWrite([](const std::string&) { return true; });
    return *predicate;
}

std::string& DeckRuntimeSyncRunner::pairJournalPath() {
    static std::string* path = new std::string(DeckRuntimeSyncPairGuard::canonicalJournalPath());
    return *path;
}

void DeckRuntimeSyncRunner::sync(const std::string& kitRoot, const std::string& deckPath,
                                 const std::string& registryPath,
                                 const std::string& expectedManifestSHA256,
                                 std::function<void(DeckRuntimeSyncOutcome)> done) {
    if (!mayWrite()(deckPath)) {
        done(DeckRuntimeSyncOutcome::refused(
            "deck-volume-cannot-save",
            "corvantis can\u2019t save changes to a deck on this drive."));
        return;
    }
    std::string journal = pairJournalPath();
    std::thread([=, done = std::move(done)]() mutable {
        std::optional<DeckRuntimeSyncPairReadLock> held;
        auto outcome = run(kitRoot, deckPath, registryPath, expectedManifestSHA256, journal, held);
        platform::MainQueue::shared().post(
            [done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
        held.reset();
    }).detach();
}

}  // namespace dudodozo
