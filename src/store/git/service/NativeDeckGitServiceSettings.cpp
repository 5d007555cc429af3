// NativeDeckGitService: the deck's two git settings in deck.config.json.
#include <fcntl.h>

#include "platform/Fs.h"
#include "store/FileStore.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

namespace {

constexpr const char* kConfigName = "deck.config.json";

}  // namespace

CoordinatorResponse Service::setUse(bool enabled,
                                    const NativeDeckGitObservationSink* observation) const {
    return setPreference("enabled", enabled, observation);
}

CoordinatorResponse Service::setAuto(bool enabled,
                                     const NativeDeckGitObservationSink* observation) const {
    return setPreference("auto", enabled, observation);
}

CoordinatorResponse Service::setPreference(const std::string& key, bool enabled,
                                           const NativeDeckGitObservationSink* observation) const {
    if (DudodozoHistoryMode::undoOnly()) return undoOnlyRefusal();
    auto answer = [&]() -> Result<CoordinatorResponse> {
        auto fence = takeFence(canonicalRoot_);
        if (!fence) return fail(fence.error());
        if (FileStore::pendingWebHistoryTransaction(canonicalRoot_)) {
            return refusal("web-history-pending",
                           "A web history transaction must recover before this deck changes", 409);
        }
        auto root = captureRoot();
        if (!root) return fail(root.error());

        auto snapshot = FileStore::captureRegularFileSnapshot(
            canonicalRoot_, kConfigName, FileStore::StableRootIdentity{root->device, root->inode});
        platform::Json settings = platform::Json::object();
        FileStore::WritePrecondition precondition = FileStore::WritePrecondition::absent();
        switch (snapshot.kind) {
            case FileStore::RegularFileSnapshot::Kind::absent:
                break;
            case FileStore::RegularFileSnapshot::Kind::unsafe:
                return fail(Failure::unsafeTree("deck.config.json is not a safe regular file"));
            case FileStore::RegularFileSnapshot::Kind::present: {
                precondition = snapshot.precondition;
                auto parsed = platform::parseJson(snapshot.bytes);
                if (!parsed) return fail(Failure::other(parsed.error().message));
                if (!parsed->is_object()) {
                    return fail(Failure::invalidOutput("deck.config.json is not a JSON object"));
                }
                settings = std::move(*parsed);
                break;
            }
        }
        platform::Json git = platform::Json::object();
        if (auto found = settings.find("git"); found != settings.end() && found->is_object()) {
            git = *found;
        }

        if (key == "enabled" && enabled) {
            auto available = gitIsAvailable(*root, std::nullopt);
            if (!available) return fail(available.error());
            if (!*available) {
                return refusal("git-not-available",
                               "Install Git, then reopen Settings to turn it on.", 409);
            }
            if (!gitRepositoryExists(*root)) {
                auto entry = platform::fs::statAt(AT_FDCWD, canonicalRoot_ + "/.git");
                if (entry || entry.error().code != ENOENT) {
                    return refusal("git-folder-unsafe",
                                   "This folder's Git setup needs attention. Nothing was "
                                   "replaced.",
                                   409);
                }
                auto init = guardedGit({"init", "--", canonicalRoot_}, *root);
                if (!init) return fail(init.error());
                if (!init->succeeded()) {
                    return fail(
                        Failure::gitFailed("Git could not start history in this deck's folder."));
                }
            }
        }

        git[key] = enabled;
        settings["git"] = std::move(git);
        auto text = platform::writeJson(settings, {.prettyPrinted = true});
        if (!text) return fail(Failure::other(text.error().message));
        platform::Bytes bytes = platform::toBytes(*text + "\n");

        auto id = newTransactionID();
        if (!id) return fail(id.error());
        if (observation != nullptr && observation->begin) {
            NativeDeckGitObservationPlan plan{*id, {{kConfigName, {bytes}}}, {}};
            auto begun = observation->begin(plan);
            if (!begun) return refusal("native-git-observation", begun.error(), 409);
        }
        // A change of "enabled" is written without a check-in.
        auto outcome = FileStore::mutate({
            .deckPath = canonicalRoot_,
            .mutations = {{kConfigName, FileStore::FileMutation::write(bytes)}},
            .message = "dudodozo: git setting",
            .commit = key == "auto",
            .preconditions = {{kConfigName, precondition}},
            .expectedRoot = FileStore::StableRootIdentity{root->device, root->inode},
            .transactionID = *id,
        });
        if (auto observed = finishObservation(observation, *id, outcome)) return *observed;
        return storeResponse(outcome, platform::Json{{key, enabled}});
    }();
    if (!answer) return refusal("native-git-config", answer.error().description(), 409);
    return *answer;
}

}  // namespace dudodozo
