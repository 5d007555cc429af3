// NativeDeckGitService: the whole-deck revert to an earlier commit, as one store write, and the
// whole-deck Undo/Redo step built on it.
#include "store/FileStore.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

CoordinatorResponse Service::revertWholeDeck(
    const std::string& commit, const NativeDeckGitObservationSink* observation) const {
    if (DudodozoHistoryMode::undoOnly()) return undoOnlyRefusal();
    auto answer = [&]() -> Result<CoordinatorResponse> {
        auto fence = takeFence(canonicalRoot_);
        if (!fence) return fail(fence.error());
        if (FileStore::pendingWebHistoryTransaction(canonicalRoot_)) {
            return refusal("web-history-pending",
                           "A web history transaction must recover before restore", 409);
        }
        if (!NativeDeckHistorySnapshot::validCommit(commit)) {
            return refusal("git-commit-invalid", "The selected Git commit is invalid", 400);
        }
        auto root = captureRoot();
        if (!root) return fail(root.error());
        auto git = gitIsAvailable(*root, std::nullopt);
        if (!git) return fail(git.error());
        if (!*git || !gitRepositoryExists(*root)) {
            return refusal("git-not-available", "Git is not available for this deck", 400);
        }
        auto exists = guardedGit({"cat-file", "-e", commit + "^{commit}"}, *root);
        if (!exists) return fail(exists.error());
        if (!exists->succeeded()) {
            return refusal("git-commit-missing", "The selected Git commit does not exist", 404);
        }

        auto target = tree(commit, *root);
        if (!target) return fail(target.error());
        auto index = this->index(*root);
        if (!index) return fail(index.error());
        if (auto modes = requireStableWorkingModes(*root); !modes) return fail(modes.error());

        std::set<std::string> paths;
        for (const auto& [path, entry] : *target)
            paths.insert(path);
        for (const auto& [path, entry] : *index)
            paths.insert(path);

        std::map<std::string, FileStore::FileMutation> mutations;
        std::map<std::string, FileStore::WritePrecondition> captured;
        for (const auto& path : paths) {
            // The deck's private feedback keeps its current content, whatever the commit holds.
            if (FileStore::FeedbackFile::record(path)) continue;
            if (DeckGitPathPolicy::isOperationalDeckMaterial(path)) {
                return fail(Failure::unsafeTree("Git history contains an unsafe corvantis path"));
            }
            auto precondition = FileStore::captureWritePrecondition(
                canonicalRoot_, path, FileStore::StableRootIdentity{root->device, root->inode},
                false);
            if (!precondition)
                return fail(Failure::unsafeTree(path + " is not a safe regular file"));
            captured[path] = *precondition;
            std::optional<std::string> current;
            if (precondition->isExact()) current = precondition->sha256;

            const auto indexed = index->find(path);
            const auto wanted = target->find(path);
            if (wanted != target->end()) {
                const auto& entry = wanted->second;
                if (indexed != index->end() && indexed->second.mode != entry.mode) {
                    return fail(Failure::unsafeTree(
                        path + " changes executable mode and cannot yet be restored safely"));
                }
                auto blob = guardedGit({"cat-file", "blob", entry.object}, *root);
                if (!blob) return fail(blob.error());
                if (!blob->succeeded()) {
                    return fail(Failure::gitFailed(
                        diagnostic(*blob, "could not read " + path + " from Git")));
                }
                const std::string digest = sha256(blob->standardOutput);
                // An executable is never created, rewritten or given other content.
                if (entry.mode == "100755" && current != digest) {
                    return fail(Failure::unsafeTree(
                        path + " is executable and cannot yet be rewritten safely"));
                }
                if (indexed != index->end() && indexed->second.object == entry.object &&
                    current == digest) {
                    continue;
                }
                mutations[path] = FileStore::FileMutation::write(std::move(blob->standardOutput));
            } else {
                if (!current) continue;
                if (indexed->second.mode == "100755") {
                    return fail(Failure::unsafeTree(
                        path + " is executable and cannot yet be removed safely"));
                }
                mutations[path] = FileStore::FileMutation::delete_();
            }
        }

        if (mutations.empty()) {
            auto again = validateRoot(*root);
            if (!again) return fail(again.error());
            auto head = exactHead(*root);
            if (!head) return fail(head.error());
            CoordinatorResponse response;
            response.body = platform::Json{{"ok", true},
                                           {"source", "saved"},
                                           {"history", "recorded"},
                                           {"wrote", platform::Json::array()},
                                           {"historyHead", *head}};
            return response;
        }

        std::map<std::string, FileStore::WritePrecondition> preconditions;
        NativeDeckGitObservationPlan plan;
        for (const auto& [path, mutation] : mutations) {
            preconditions[path] = captured.at(path);
            if (mutation.kind == FileStore::FileMutation::Kind::delete_) {
                plan.expectedMissingFiles.insert(path);
            } else {
                plan.expectedRegularFiles[path] = {mutation.bytes};
            }
        }
        auto id = newTransactionID();
        if (!id) return fail(id.error());
        plan.transactionID = *id;
        if (observation != nullptr && observation->begin) {
            auto begun = observation->begin(plan);
            if (!begun) return refusal("native-git-observation", begun.error(), 409);
        }
        auto outcome = FileStore::mutate({
            .deckPath = canonicalRoot_,
            .mutations = mutations,
            .message = "revert deck to " + commit.substr(0, 10),
            .commit = true,
            .preconditions = preconditions,
            .expectedRoot = FileStore::StableRootIdentity{root->device, root->inode},
            .transactionID = *id,
        });
        if (auto observed = finishObservation(observation, *id, outcome)) return *observed;
        return storeResponse(outcome);
    }();
    if (!answer) return refusal("native-whole-deck-revert", answer.error().description(), 409);
    return *answer;
}

NativeDeckHistoryExecution Service::executeWholeDeckHistoryTransition(
    NativeDeckHistoryDirection direction, const NativeDeckHistoryWalk& walk,
    const NativeDeckGitObservationSink* observation) const {
    auto snapshot = NativeDeckHistorySnapshot::fromResponse(state());
    if (!snapshot) return NativeDeckHistoryExecution::beforeWrite(snapshot.error(), walk);
    auto outcome = walk.plan(direction, *snapshot);
    if (!outcome.isPlanned()) {
        return NativeDeckHistoryExecution::beforeWrite(outcome.failure, outcome.normalizedWalk);
    }
    const auto& plan = *outcome.planned;
    return NativeDeckHistoryExecution::classify(revertWholeDeck(plan.target, observation), plan);
}

}  // namespace dudodozo
