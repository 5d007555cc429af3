#include "coordinator/fenced/CoordinatorWriteStore.h"

#include <cerrno>

#include "platform/Fs.h"
#include "store/deck/DeckReceiptStore.h"

namespace dudodozo {

namespace fs = platform::fs;
using platform::Json;

namespace {

CoordinatorStoreResult refusedStore(std::string error, std::string history, std::string reason) {
    CoordinatorStoreResult r;
    r.error = std::move(error);
    r.source = "refused";
    r.history = std::move(history);
    r.historyReason = std::move(reason);
    return r;
}

std::string word(FileStore::PendingHistoryStatus status) {
    switch (status) {
        case FileStore::PendingHistoryStatus::present:
            return "present";
        case FileStore::PendingHistoryStatus::absent:
            return "absent";
        case FileStore::PendingHistoryStatus::unreadable:
            break;
    }
    return "unreadable";
}

}  // namespace

// ---- Defaults of a store that does not provide an operation ------------------------------------

CoordinatorStoreResult CoordinatorWriteStore::mutate(const MutateRequest& request) {
    if (request.operationHandoff || request.sourceTopology) {
        return refusedStore("operation handoff store unavailable", "disabled", "source-refused");
    }
    if (request.expectedRoot) {
        return refusedStore("root-bound residual store unavailable", "disabled", "source-refused");
    }
    return refusedStore("residual mutation store unavailable", "disabled", "source-refused");
}

std::optional<FileStore::WritePrecondition> CoordinatorWriteStore::captureWritePrecondition(
    const std::string&, const std::string&, RootIdentity) {
    return std::nullopt;
}

std::optional<FileStore::WritePrecondition>
CoordinatorWriteStore::captureWritePreconditionWithPermissions(const std::string&,
                                                               const std::string&, RootIdentity) {
    return std::nullopt;
}

FileStore::RegularFileSnapshot CoordinatorWriteStore::captureRegularFileSnapshot(const std::string&,
                                                                                 const std::string&,
                                                                                 RootIdentity) {
    return FileStore::RegularFileSnapshot::unsafe();
}

CoordinatorStoreResult CoordinatorWriteStore::record(const std::string&,
                                                     const std::vector<std::string>&,
                                                     const std::string&, bool, const std::string&,
                                                     const std::map<std::string, std::string>&,
                                                     RootIdentity) {
    return refusedStore("root-bound history store unavailable", "pending", "operation-recovery");
}

FileStore::OperationWALPublication CoordinatorWriteStore::publishFeedbackWAL(
    const std::string& deckPath, const std::string& receiptID, const platform::Bytes& data,
    RootIdentity root) {
    return publishOperationWAL(deckPath, receiptID, data, root);
}

std::string CoordinatorWriteStore::pendingHistoryStatus(const std::string& deckPath,
                                                        const std::string& receiptID,
                                                        RootIdentity) {
    return pendingHistoryStatus(deckPath, receiptID);
}

// ---- Production ---------------------------------------------------------------------------------

CoordinatorStoreResult ProductionCoordinatorStore::result(const FileStore::Outcome& outcome) {
    CoordinatorStoreResult r;
    r.wrote = outcome.wrote;
    r.committed = outcome.committed;
    r.error = outcome.error;
    r.historyReason = outcome.historyReason;
    r.source = outcome.source == FileStore::SourceState::saved ? "saved" : "refused";
    switch (outcome.history) {
        case FileStore::HistoryState::recorded:
            r.history = "recorded";
            break;
        case FileStore::HistoryState::pending:
            r.history = "pending";
            break;
        case FileStore::HistoryState::disabled:
            r.history = "disabled";
            break;
        case FileStore::HistoryState::failed:
            r.history = "failed";
            break;
    }
    if (outcome.historyFailure) {
        Json failure = {{"code", outcome.historyFailure->code},
                        {"message", outcome.historyFailure->message}};
        if (outcome.historyFailure->receiptID)
            failure["receiptID"] = *outcome.historyFailure->receiptID;
        r.historyFailure = std::move(failure);
    }
    return r;
}

FileStore::RegularFileSnapshot ProductionCoordinatorStore::feedbackSnapshot(
    const std::string& deckPath, const FileStore::FeedbackFile& file, RootIdentity root) {
    return FileStore::captureRootBoundFileSnapshot(deckPath, file.relativePath, root.device,
                                                   root.inode, file.isRecord,
                                                   FileStore::maximumSnapshotBytes, file.isRecord);
}

CoordinatorStoreResult ProductionCoordinatorStore::apply(
    const std::string& deckPath, const std::map<std::string, std::string>& files,
    const std::string& message, bool commit,
    const std::map<std::string, WritePrecondition>& preconditions,
    const std::optional<FileStore::SourceTopology>& sourceTopology) {
    return result(
        FileStore::apply(deckPath, files, message, commit, preconditions, sourceTopology));
}

CoordinatorStoreResult ProductionCoordinatorStore::mutate(const MutateRequest& request) {
    return result(FileStore::mutate({.deckPath = request.deckPath,
                                     .mutations = request.mutations,
                                     .message = request.message,
                                     .commit = request.commit,
                                     .preconditions = request.preconditions,
                                     .sourceTopology = request.sourceTopology,
                                     .expectedRoot = request.expectedRoot,
                                     .transactionID = request.transactionID,
                                     .operationHandoff = request.operationHandoff}));
}

std::optional<FileStore::WritePrecondition> ProductionCoordinatorStore::captureWritePrecondition(
    const std::string& deckPath, const std::string& relativePath) {
    return FileStore::captureWritePrecondition(deckPath, relativePath, std::nullopt, false);
}

std::optional<FileStore::WritePrecondition> ProductionCoordinatorStore::captureWritePrecondition(
    const std::string& deckPath, const std::string& relativePath, RootIdentity root) {
    return FileStore::captureWritePrecondition(deckPath, relativePath, root, false);
}

std::optional<FileStore::WritePrecondition>
ProductionCoordinatorStore::captureWritePreconditionWithPermissions(const std::string& deckPath,
                                                                    const std::string& relativePath,
                                                                    RootIdentity root) {
    return FileStore::captureWritePreconditionWithPermissions(deckPath, relativePath, root);
}

FileStore::RegularFileSnapshot ProductionCoordinatorStore::captureRegularFileSnapshot(
    const std::string& deckPath, const std::string& relativePath, RootIdentity root) {
    return FileStore::captureRegularFileSnapshot(deckPath, relativePath, root);
}

bool ProductionCoordinatorStore::isExpectedAbsentConflict(const std::string& error) {
    return FileStore::isExpectedAbsentConflict(error);
}

bool ProductionCoordinatorStore::isWritePreconditionRefusal(const std::string& error) {
    return FileStore::isWritePreconditionRefusal(error);
}

bool ProductionCoordinatorStore::isMutationSuperseded(const std::string& error) {
    return FileStore::isMutationSuperseded(error);
}

CoordinatorStoreResult ProductionCoordinatorStore::record(const std::string& deckPath,
                                                          const std::vector<std::string>& paths,
                                                          const std::string& message, bool commit,
                                                          const std::string& receiptID) {
    return result(FileStore::record(deckPath, paths, message, commit, receiptID));
}

CoordinatorStoreResult ProductionCoordinatorStore::record(
    const std::string& deckPath, const std::vector<std::string>& paths, const std::string& message,
    bool commit, const std::string& receiptID,
    const std::map<std::string, std::string>& expectedSHA256, RootIdentity root) {
    return result(FileStore::record(deckPath, paths, message, commit, receiptID, expectedSHA256,
                                    root.device, root.inode));
}

FileStore::OperationWALPublication ProductionCoordinatorStore::publishOperationWAL(
    const std::string& deckPath, const std::string& receiptID, const platform::Bytes& data,
    RootIdentity root) {
    return FileStore::publishOperationWAL(deckPath, receiptID, data, root.device, root.inode,
                                          false);
}

FileStore::OperationWALPublication ProductionCoordinatorStore::publishFeedbackWAL(
    const std::string& deckPath, const std::string& receiptID, const platform::Bytes& data,
    RootIdentity root) {
    return FileStore::publishOperationWAL(deckPath, receiptID, data, root.device, root.inode, true);
}

FileStore::OperationWALSnapshot ProductionCoordinatorStore::operationWALSnapshot(
    const std::string& deckPath) {
    return FileStore::operationWALSnapshot(deckPath);
}

FileStore::AuthorityPresence ProductionCoordinatorStore::operationWALReadStatus(
    const std::string& deckPath) {
    return FileStore::operationWALReadStatus(deckPath);
}

bool ProductionCoordinatorStore::retireOperationWAL(
    const std::string& deckPath, const FileStore::OperationWALAuthority& authority,
    const std::vector<FileStore::OperationHandoffCertificateAuthority>& certificates) {
    return FileStore::retireOperationWAL(deckPath, authority, certificates);
}

bool ProductionCoordinatorStore::retireOperationWALFromTerminalReceipt(
    const std::string& deckPath, const FileStore::OperationWALAuthority& recipe,
    const std::vector<FileStore::OperationHandoffCertificateAuthority>& expectedCertificates) {
    return FileStore::retireOperationWALFromTerminalReceipt(deckPath, recipe, expectedCertificates);
}

FileStore::AuthorityPresence ProductionCoordinatorStore::mutationJournalStatus(
    const std::string& deckPath, RootIdentity root) {
    return FileStore::mutationJournalStatus(deckPath, root);
}

std::string ProductionCoordinatorStore::pendingHistoryStatus(const std::string& deckPath,
                                                             const std::string& receiptID) {
    return word(FileStore::pendingHistoryStatus(deckPath, receiptID));
}

std::string ProductionCoordinatorStore::pendingHistoryStatus(const std::string& deckPath,
                                                             const std::string& receiptID,
                                                             RootIdentity root) {
    return word(FileStore::pendingHistoryStatus(deckPath, receiptID, root.device, root.inode));
}

CoordinatorRecoveryResult ProductionCoordinatorStore::recoverTransaction(
    const std::string& deckPath, const std::optional<std::string>& preparedRecoveryPrecondition) {
    if (auto pending = coordinatorPendingServerMovement(deckPath)) {
        auto journal = fs::statAt(AT_FDCWD, deckPath + "/" + std::string(FileStore::journalName));
        const bool found = journal || journal.error().code != ENOENT;
        return {found, false, {}, "server publication recovery is pending: " + *pending};
    }
    auto outcome =
        FileStore::recoverTransaction(deckPath, preparedRecoveryPrecondition, std::nullopt);
    return {outcome.found, outcome.completed, outcome.paths, outcome.error};
}

std::map<std::string, std::string> ProductionCoordinatorStore::contentSHA256(
    const std::map<std::string, std::string>& texts) {
    return FileStore::contentSHA256(texts);
}

bool ProductionCoordinatorStore::pathsMatch(
    const std::string& deckPath, const std::map<std::string, std::string>& expectedSHA256) {
    return FileStore::pathsMatch(deckPath, expectedSHA256);
}

CoordinatorWriteStore::ContentFence ProductionCoordinatorStore::acquireContentPublicationFence(
    const std::string& deckPath) {
    auto fence = FileStore::acquirePublicationFence(deckPath, 10.0);
    if (!fence) return nullptr;
    return std::move(*fence);
}

CoordinatorExportPublication ProductionCoordinatorStore::withExportPublicationFence(
    const std::string& deckPath, const std::function<CoordinatorExportPublication()>& body) {
    auto fenced = FileStore::withExportPublicationFence(deckPath, 10.0, body);
    if (fenced) return std::move(*fenced);
    CoordinatorExportPublication refused;
    refused.kind = CoordinatorExportPublication::Kind::refused;
    refused.refused = CoordinatorExportFailure::publication("export publication fence refused: " +
                                                            fenced.error().description());
    return refused;
}

CoordinatorStoreResult ProductionCoordinatorStore::publishPrepared(
    const std::string& deckPath, const std::map<std::string, std::string>& files,
    const std::string& message, bool commit,
    const std::optional<std::string>& recoveryPrecondition) {
    return result(
        FileStore::publishPrepared(deckPath, files, message, commit, recoveryPrecondition));
}

// ---- Local server movement ------------------------------------------------------------------

std::optional<std::string> coordinatorPendingServerMovement(const std::string& deckPath) {
    for (const char* name : {".dudodozo-source-journal", ".dudodozo-derived-journal",
                             ".dudodozo-export-journal", ".dudodozo-history-transaction.json"}) {
        auto status = fs::statAt(AT_FDCWD, deckPath + "/" + name);
        if (status || status.error().code != ENOENT) return std::string(name);
    }
    if (FileStore::pendingWebHistoryTransaction(deckPath))
        return std::string(".dudodozo-history-exchange");
    auto root = DeckReceiptStore::canonicalRootFor(deckPath);
    if (!root) return std::string(".dudodozo-receipts");
    auto folder = fs::statAt(AT_FDCWD, *root);
    if (!folder || !folder->isDirectory()) return std::string(".dudodozo-receipts");
    auto store = DeckReceiptStore::make(*root, folder->device, folder->inode);
    if (!store) return std::string(".dudodozo-receipts");
    auto snapshot = store->snapshot();
    if (!snapshot) return std::string(".dudodozo-receipts");
    for (const auto& row : snapshot->rows) {
        if (row.is_object() && row.contains("_sourceWALV5Authority"))
            return std::string(".dudodozo-source-receipt");
    }
    return std::nullopt;
}

}  // namespace dudodozo
