// NativeDeckGitService: the check-in, the record of the application's own files, and how the
// service's writes answer.
#include "platform/TextGraphemes.h"
#include "store/FileStore.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

namespace gitservice {

const std::vector<std::string>& checkInStatusWords() {
    static const std::vector<std::string> words = {"--no-optional-locks", "status",
                                                   "--porcelain=v1", "-z", "--untracked-files=all"};
    return words;
}

Service::Result<std::unique_ptr<FileStore::PublicationFence>> takeFence(const std::string& root) {
    auto fence = FileStore::acquirePublicationFence(root, 10);
    if (!fence) return fail(Failure::other(fence.error().description()));
    return std::move(*fence);
}

CoordinatorResponse emptyRecord(platform::Json extra) {
    CoordinatorResponse response;
    response.body = platform::Json{{"ok", true},
                                   {"source", "saved"},
                                   {"history", "recorded"},
                                   {"wrote", platform::Json::array()}};
    for (auto& [key, value] : extra.items())
        response.body[key] = value;
    return response;
}

// A recorded outcome that is not saved and recorded reads as a conflict.
CoordinatorResponse recordResponse(const FileStore::Outcome& outcome,
                                   const platform::Json& fields) {
    CoordinatorResponse response = Service::storeResponse(outcome, fields);
    if (outcome.source != FileStore::SourceState::saved ||
        outcome.history != FileStore::HistoryState::recorded) {
        response.body["ok"] = false;
        response.status = 409;
        response.wrote = outcome.wrote;
    }
    return response;
}

}  // namespace gitservice

CoordinatorResponse Service::storeResponse(const FileStore::Outcome& outcome,
                                           const platform::Json& fields) {
    if (outcome.error) return refusal("native-storage-refused", *outcome.error, 409);
    CoordinatorResponse response;
    response.body = platform::Json{
        {"ok", outcome.source == FileStore::SourceState::saved},
        {"source", std::string(toString(outcome.source))},
        {"history", std::string(toString(outcome.history))},
        {"wrote", jsonList(outcome.wrote)},
    };
    if (outcome.historyReason) response.body["historyReason"] = *outcome.historyReason;
    if (outcome.historyHead) response.body["historyHead"] = *outcome.historyHead;
    if (outcome.historyFailure) {
        platform::Json failure = {{"code", outcome.historyFailure->code},
                                  {"message", outcome.historyFailure->message}};
        if (outcome.historyFailure->receiptID) {
            failure["receiptID"] = *outcome.historyFailure->receiptID;
        }
        response.body["historyFailure"] = std::move(failure);
    }
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items())
            response.body[key] = value;
    }
    response.wrote = outcome.wrote;
    return response;
}

std::optional<CoordinatorResponse> Service::finishObservation(
    const NativeDeckGitObservationSink* sink, const std::string& transactionID,
    const FileStore::Outcome& stored) {
    if (sink == nullptr) return std::nullopt;
    NativeDeckGitObservationSink::Step step;
    if (sink->checkpoint) step = sink->checkpoint(transactionID);
    if (step && sink->finish) step = sink->finish(transactionID);
    if (step) return std::nullopt;
    CoordinatorResponse response;
    response.status = 409;
    response.body = platform::Json{
        {"ok", false},
        {"error", "native-git-observation"},
        {"detail", std::string(platform::lastGraphemes(step.error(), 2000))},
        {"source", std::string(toString(stored.source))},
        {"history", std::string(toString(stored.history))},
        {"wrote", jsonList(stored.wrote)},
    };
    response.wrote = stored.wrote;
    return response;
}

CoordinatorResponse Service::commit(const std::string& message,
                                    const ProvenanceSource& dudodozoFiles) const {
    if (DudodozoHistoryMode::undoOnly()) return undoOnlyRefusal();
    auto answer = [&]() -> Result<CoordinatorResponse> {
        auto fence = takeFence(canonicalRoot_);
        if (!fence) return fail(fence.error());
        if (FileStore::pendingWebHistoryTransaction(canonicalRoot_)) {
            return refusal("web-history-pending",
                           "A web history transaction must recover before check-in", 409);
        }
        auto root = captureRoot();
        if (!root) return fail(root.error());
        if (FileStore::gitUseEnabled(
                canonicalRoot_, FileStore::StableRootIdentity{root->device, root->inode}) != true) {
            return refusal("git-off",
                           "Git recording is off for this deck. Turn on Use Git in Settings to "
                           "make a check-in.",
                           409);
        }
        auto git = gitIsAvailable(*root, std::nullopt);
        if (!git) return fail(git.error());
        if (!*git || !gitRepositoryExists(*root)) {
            return refusal("git-not-available", "Git is not available for this deck", 400);
        }
        auto status = guardedGit(checkInStatusWords(), *root);
        if (!status) return fail(status.error());
        if (!status->succeeded()) {
            return fail(Failure::gitFailed(diagnostic(*status, "git status failed")));
        }
        auto snapshot = DeckSourceSnapshot::capture(canonicalRoot_);
        if (!snapshot) return fail(Failure::other(snapshot.error().description()));
        if (snapshot->rootDevice != root->device || snapshot->rootInode != root->inode) {
            return fail(Failure::of(Failure::Kind::rootChanged));
        }
        auto selection =
            exactHistoryPaths(status->standardOutput, snapshot->name, *root, dudodozoFiles);
        if (!selection) return fail(selection.error());
        const platform::Json counts = {{"excludedUntracked", selection->excludedUntracked},
                                       {"excludedSymlinks", selection->excludedSymlinks}};
        if (selection->paths.empty()) {
            auto again = validateRoot(*root);
            if (!again) return fail(again.error());
            return emptyRecord(counts);
        }
        auto id = newTransactionID();
        if (!id) return fail(id.error());
        auto outcome = FileStore::record(canonicalRoot_, selection->paths, message, true, *id);
        return recordResponse(outcome, counts);
    }();
    if (!answer) return refusal("native-git-commit", answer.error().description(), 409);
    return *answer;
}

CoordinatorResponse Service::recordDudodozoFiles(const ProvenanceSource& dudodozoFiles) const {
    if (DudodozoHistoryMode::undoOnly()) return undoOnlyRefusal();
    auto answer = [&]() -> Result<CoordinatorResponse> {
        auto fence = takeFence(canonicalRoot_);
        if (!fence) return fail(fence.error());
        if (FileStore::pendingWebHistoryTransaction(canonicalRoot_)) {
            return refusal("web-history-pending",
                           "A web history transaction must recover before corvantis's files are "
                           "recorded",
                           409);
        }
        auto root = captureRoot();
        if (!root) return fail(root.error());
        if (FileStore::gitUseEnabled(
                canonicalRoot_, FileStore::StableRootIdentity{root->device, root->inode}) != true) {
            return refusal("git-off", "Git recording is off for this deck.", 409);
        }
        auto git = gitIsAvailable(*root, std::nullopt);
        if (!git) return fail(git.error());
        if (!*git || !gitRepositoryExists(*root)) {
            return refusal("git-not-available", "Git is not available for this deck", 400);
        }
        auto status = guardedGit(checkInStatusWords(), *root);
        if (!status) return fail(status.error());
        if (!status->succeeded()) {
            return fail(Failure::gitFailed(diagnostic(*status, "git status failed")));
        }
        auto untracked = untrackedPaths(status->standardOutput);
        if (!untracked) return fail(untracked.error());
        auto own = untrackedDudodozoFiles(*untracked, *root, dudodozoFiles);
        std::vector<std::string> paths;
        std::map<std::string, std::string> digests;
        for (const auto& [path, digest] : own) {
            auto linked = containsSymlinkComponent(path);
            if (!linked) return fail(linked.error());
            if (*linked) continue;
            paths.push_back(path);
            digests[path] = digest;
        }
        if (paths.empty()) {
            auto again = validateRoot(*root);
            if (!again) return fail(again.error());
            return emptyRecord(platform::Json::object());
        }
        auto id = newTransactionID();
        if (!id) return fail(id.error());
        auto outcome =
            FileStore::record(canonicalRoot_, paths, "dudodozo: record corvantis's own files", true,
                              *id, digests, root->device, root->inode);
        return recordResponse(outcome, platform::Json{{"recorded", jsonList(paths)}});
    }();
    if (!answer) {
        return refusal("native-git-record-dudodozo-files", answer.error().description(), 409);
    }
    return *answer;
}

}  // namespace dudodozo
