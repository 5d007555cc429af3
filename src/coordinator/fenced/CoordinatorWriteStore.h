// CoordinatorWriteStore: the one seam between the coordinator core and the deck store. Every
// landing, recovery, write-ahead record, receipt probe and fence of the coordinator goes through
// an object of this interface; ProductionCoordinatorStore forwards each operation to FileStore.
// Tests wrap the production store (CoordinatorWriteStoreWrapper) to change single answers.
//
// Store refusals travel in the answers (CoordinatorStoreResult::error, source "refused"); nothing
// here throws.
//
// Thread safety: ProductionCoordinatorStore holds no state and may be used from any thread; the
// store serialises itself with its own lock and fences. The coordinator calls it from its queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/fenced/CoordinatorExportFailure.h"
#include "platform/Bytes.h"
#include "store/FileStore.h"
#include "store/source/CoordinatorResponse.h"

namespace dudodozo {

struct CoordinatorRecoveryResult {
    bool found = false;      // an interrupted transaction (or its journal) was found
    bool completed = false;  // nothing is left to recover
    std::vector<std::string> paths;
    std::optional<std::string> error;
    bool operator==(const CoordinatorRecoveryResult&) const = default;
};

struct CoordinatorPublishedExport {
    CoordinatorStoreResult stored;
    std::string artifactSHA256;
    bool operator==(const CoordinatorPublishedExport&) const = default;
};

// published, recoveryPending (the store accepted the publication but its recovery is not
// finished) or refused.
struct CoordinatorExportPublication {
    enum class Kind { published, recoveryPending, refused };
    Kind kind = Kind::refused;
    std::optional<CoordinatorPublishedExport> published;
    std::optional<CoordinatorStoreResult> recoveryPending;
    std::optional<CoordinatorExportFailure> refused;
    bool operator==(const CoordinatorExportPublication&) const = default;
};

class CoordinatorWriteStore {
  public:
    using WritePrecondition = FileStore::WritePrecondition;
    using FileMutation = FileStore::FileMutation;
    using RootIdentity = FileStore::StableRootIdentity;
    // Holds the deck's content publication fence while it lives.
    using ContentFence = std::unique_ptr<FileStore::PublicationFence>;

    // One store transaction of writes and deletions.
    struct MutateRequest {
        std::string deckPath;
        std::map<std::string, FileMutation> mutations = {};
        std::string message = {};
        bool commit = false;
        std::map<std::string, WritePrecondition> preconditions = {};
        std::optional<FileStore::SourceTopology> sourceTopology = {};
        std::optional<RootIdentity> expectedRoot = {};
        std::string transactionID = {};
        std::optional<FileStore::OperationHandoffRequest> operationHandoff = {};
    };

    virtual ~CoordinatorWriteStore() = default;

    // One private feedback file, read exactly under the root identity.
    virtual FileStore::RegularFileSnapshot feedbackSnapshot(const std::string& deckPath,
                                                            const FileStore::FeedbackFile& file,
                                                            RootIdentity root) = 0;

    // Text files (relative path to text) as one transaction.
    virtual CoordinatorStoreResult apply(
        const std::string& deckPath, const std::map<std::string, std::string>& files,
        const std::string& message, bool commit,
        const std::map<std::string, WritePrecondition>& preconditions = {},
        const std::optional<FileStore::SourceTopology>& sourceTopology = std::nullopt) = 0;

    // A store that cannot mutate answers a refusal that names the form asked for (with an
    // operation handoff or topology, with a root, or plain).
    virtual CoordinatorStoreResult mutate(const MutateRequest& request);

    // The exact precondition of one path (parents must exist); none when it cannot be captured
    // safely or the root is not the expected one. A store without the root-bound forms answers
    // none for them.
    virtual std::optional<WritePrecondition> captureWritePrecondition(
        const std::string& deckPath, const std::string& relativePath) = 0;
    virtual std::optional<WritePrecondition> captureWritePrecondition(
        const std::string& deckPath, const std::string& relativePath, RootIdentity root);
    virtual std::optional<WritePrecondition> captureWritePreconditionWithPermissions(
        const std::string& deckPath, const std::string& relativePath, RootIdentity root);
    // Unsafe from a store without it.
    virtual FileStore::RegularFileSnapshot captureRegularFileSnapshot(
        const std::string& deckPath, const std::string& relativePath, RootIdentity root);

    virtual bool isExpectedAbsentConflict(const std::string& error) = 0;
    virtual bool isWritePreconditionRefusal(const std::string& error) = 0;
    virtual bool isMutationSuperseded(const std::string& error) = 0;

    // History of paths already in the deck.
    virtual CoordinatorStoreResult record(const std::string& deckPath,
                                          const std::vector<std::string>& paths,
                                          const std::string& message, bool commit,
                                          const std::string& receiptID) = 0;
    // The same only while every path has its expected digest ("missing": absent) under the root.
    // A store without it answers history "pending" ("operation-recovery").
    virtual CoordinatorStoreResult record(const std::string& deckPath,
                                          const std::vector<std::string>& paths,
                                          const std::string& message, bool commit,
                                          const std::string& receiptID,
                                          const std::map<std::string, std::string>& expectedSHA256,
                                          RootIdentity root);

    virtual FileStore::OperationWALPublication publishOperationWAL(const std::string& deckPath,
                                                                   const std::string& receiptID,
                                                                   const platform::Bytes& data,
                                                                   RootIdentity root) = 0;
    // A feedback batch's record; publishOperationWAL from a store without it.
    virtual FileStore::OperationWALPublication publishFeedbackWAL(const std::string& deckPath,
                                                                  const std::string& receiptID,
                                                                  const platform::Bytes& data,
                                                                  RootIdentity root);
    virtual FileStore::OperationWALSnapshot operationWALSnapshot(const std::string& deckPath) = 0;
    virtual FileStore::AuthorityPresence operationWALReadStatus(const std::string& deckPath) = 0;
    virtual bool retireOperationWAL(
        const std::string& deckPath, const FileStore::OperationWALAuthority& authority,
        const std::vector<FileStore::OperationHandoffCertificateAuthority>& certificates) = 0;
    bool retireOperationWAL(const std::string& deckPath,
                            const FileStore::OperationWALAuthority& authority) {
        return retireOperationWAL(deckPath, authority, {});
    }
    virtual bool retireOperationWALFromTerminalReceipt(
        const std::string& deckPath, const FileStore::OperationWALAuthority& recipe,
        const std::vector<FileStore::OperationHandoffCertificateAuthority>&
            expectedCertificates) = 0;

    virtual FileStore::AuthorityPresence mutationJournalStatus(const std::string& deckPath,
                                                               RootIdentity root) = 0;
    // "present", "absent" or "unreadable".
    virtual std::string pendingHistoryStatus(const std::string& deckPath,
                                             const std::string& receiptID) = 0;
    // The plain form (the root ignored) from a store without it.
    virtual std::string pendingHistoryStatus(const std::string& deckPath,
                                             const std::string& receiptID, RootIdentity root);

    // Finishes or rolls back the deck's interrupted transaction; recovers nothing while a local
    // server publication is still moving in the deck.
    virtual CoordinatorRecoveryResult recoverTransaction(
        const std::string& deckPath,
        const std::optional<std::string>& preparedRecoveryPrecondition = std::nullopt) = 0;

    virtual std::map<std::string, std::string> contentSHA256(
        const std::map<std::string, std::string>& texts) = 0;
    virtual bool pathsMatch(const std::string& deckPath,
                            const std::map<std::string, std::string>& expectedSHA256) = 0;
    // The deck's publication fence, waited for at most 10 seconds; null when it cannot be taken.
    virtual ContentFence acquireContentPublicationFence(const std::string& deckPath) = 0;
    // Runs body under the export publication fence (10 seconds); a fence that cannot be taken
    // refuses without running body.
    virtual CoordinatorExportPublication withExportPublicationFence(
        const std::string& deckPath, const std::function<CoordinatorExportPublication()>& body) = 0;
    // Prepared files (relative path to the absolute path of a prepared file).
    virtual CoordinatorStoreResult publishPrepared(
        const std::string& deckPath, const std::map<std::string, std::string>& files,
        const std::string& message, bool commit,
        const std::optional<std::string>& recoveryPrecondition) = 0;
};

class ProductionCoordinatorStore : public CoordinatorWriteStore {
  public:
    using CoordinatorWriteStore::captureWritePrecondition;
    using CoordinatorWriteStore::pendingHistoryStatus;
    using CoordinatorWriteStore::record;
    using CoordinatorWriteStore::retireOperationWAL;

    // The coordinator's view of a store outcome (the history head and the pending leaf name are
    // not carried).
    static CoordinatorStoreResult result(const FileStore::Outcome& outcome);

    FileStore::RegularFileSnapshot feedbackSnapshot(const std::string& deckPath,
                                                    const FileStore::FeedbackFile& file,
                                                    RootIdentity root) override;
    CoordinatorStoreResult apply(
        const std::string& deckPath, const std::map<std::string, std::string>& files,
        const std::string& message, bool commit,
        const std::map<std::string, WritePrecondition>& preconditions,
        const std::optional<FileStore::SourceTopology>& sourceTopology) override;
    CoordinatorStoreResult mutate(const MutateRequest& request) override;
    std::optional<WritePrecondition> captureWritePrecondition(
        const std::string& deckPath, const std::string& relativePath) override;
    std::optional<WritePrecondition> captureWritePrecondition(const std::string& deckPath,
                                                              const std::string& relativePath,
                                                              RootIdentity root) override;
    std::optional<WritePrecondition> captureWritePreconditionWithPermissions(
        const std::string& deckPath, const std::string& relativePath, RootIdentity root) override;
    FileStore::RegularFileSnapshot captureRegularFileSnapshot(const std::string& deckPath,
                                                              const std::string& relativePath,
                                                              RootIdentity root) override;
    bool isExpectedAbsentConflict(const std::string& error) override;
    bool isWritePreconditionRefusal(const std::string& error) override;
    bool isMutationSuperseded(const std::string& error) override;
    CoordinatorStoreResult record(const std::string& deckPath,
                                  const std::vector<std::string>& paths, const std::string& message,
                                  bool commit, const std::string& receiptID) override;
    CoordinatorStoreResult record(const std::string& deckPath,
                                  const std::vector<std::string>& paths, const std::string& message,
                                  bool commit, const std::string& receiptID,
                                  const std::map<std::string, std::string>& expectedSHA256,
                                  RootIdentity root) override;
    FileStore::OperationWALPublication publishOperationWAL(const std::string& deckPath,
                                                           const std::string& receiptID,
                                                           const platform::Bytes& data,
                                                           RootIdentity root) override;
    FileStore::OperationWALPublication publishFeedbackWAL(const std::string& deckPath,
                                                          const std::string& receiptID,
                                                          const platform::Bytes& data,
                                                          RootIdentity root) override;
    FileStore::OperationWALSnapshot operationWALSnapshot(const std::string& deckPath) override;
    FileStore::AuthorityPresence operationWALReadStatus(const std::string& deckPath) override;
    bool retireOperationWAL(
        const std::string& deckPath, const FileStore::OperationWALAuthority& authority,
        const std::vector<FileStore::OperationHandoffCertificateAuthority>& certificates) override;
    bool retireOperationWALFromTerminalReceipt(
        const std::string& deckPath, const FileStore::OperationWALAuthority& recipe,
        const std::vector<FileStore::OperationHandoffCertificateAuthority>& expectedCertificates)
        override;
    FileStore::AuthorityPresence mutationJournalStatus(const std::string& deckPath,
                                                       RootIdentity root) override;
    std::string pendingHistoryStatus(const std::string& deckPath,
                                     const std::string& receiptID) override;
    std::string pendingHistoryStatus(const std::string& deckPath, const std::string& receiptID,
                                     RootIdentity root) override;
    CoordinatorRecoveryResult recoverTransaction(
        const std::string& deckPath,
        const std::optional<std::string>& preparedRecoveryPrecondition) override;
    std::map<std::string, std::string> contentSHA256(
        const std::map<std::string, std::string>& texts) override;
    bool pathsMatch(const std::string& deckPath,
                    const std::map<std::string, std::string>& expectedSHA256) override;
    ContentFence acquireContentPublicationFence(const std::string& deckPath) override;
    CoordinatorExportPublication withExportPublicationFence(
        const std::string& deckPath,
        const std::function<CoordinatorExportPublication()>& body) override;
    CoordinatorStoreResult publishPrepared(
        const std::string& deckPath, const std::map<std::string, std::string>& files,
        const std::string& message, bool commit,
        const std::optional<std::string>& recoveryPrecondition) override;
};

// Forwards every operation to another store; tests derive from it to change single answers.
class CoordinatorWriteStoreWrapper : public CoordinatorWriteStore {
  public:
    explicit CoordinatorWriteStoreWrapper(std::shared_ptr<CoordinatorWriteStore> target)
        : target_(std::move(target)) {}

    using CoordinatorWriteStore::captureWritePrecondition;
    using CoordinatorWriteStore::pendingHistoryStatus;
    using CoordinatorWriteStore::record;
    using CoordinatorWriteStore::retireOperationWAL;

    FileStore::RegularFileSnapshot feedbackSnapshot(const std::string& deckPath,
                                                    const FileStore::FeedbackFile& file,
                                                    RootIdentity root) override {
        return target_->feedbackSnapshot(deckPath, file, root);
    }
    CoordinatorStoreResult apply(
        const std::string& deckPath, const std::map<std::string, std::string>& files,
        const std::string& message, bool commit,
        const std::map<std::string, WritePrecondition>& preconditions,
        const std::optional<FileStore::SourceTopology>& sourceTopology) override {
        return target_->apply(deckPath, files, message, commit, preconditions, sourceTopology);
    }
    CoordinatorStoreResult mutate(const MutateRequest& request) override {
        return target_->mutate(request);
    }
    std::optional<WritePrecondition> captureWritePrecondition(
        const std::string& deckPath, const std::string& relativePath) override {
        return target_->captureWritePrecondition(deckPath, relativePath);
    }
    std::optional<WritePrecondition> captureWritePrecondition(const std::string& deckPath,
                                                              const std::string& relativePath,
                                                              RootIdentity root) override {
        return target_->captureWritePrecondition(deckPath, relativePath, root);
    }
    std::optional<WritePrecondition> captureWritePreconditionWithPermissions(
        const std::string& deckPath, const std::string& relativePath, RootIdentity root) override {
        return target_->captureWritePreconditionWithPermissions(deckPath, relativePath, root);
    }
    FileStore::RegularFileSnapshot captureRegularFileSnapshot(const std::string& deckPath,
                                                              const std::string& relativePath,
                                                              RootIdentity root) override {
        return target_->captureRegularFileSnapshot(deckPath, relativePath, root);
    }
    bool isExpectedAbsentConflict(const std::string& error) override {
        return target_->isExpectedAbsentConflict(error);
    }
    bool isWritePreconditionRefusal(const std::string& error) override {
        return target_->isWritePreconditionRefusal(error);
    }
    bool isMutationSuperseded(const std::string& error) override {
        return target_->isMutationSuperseded(error);
    }
    CoordinatorStoreResult record(const std::string& deckPath,
                                  const std::vector<std::string>& paths, const std::string& message,
                                  bool commit, const std::string& receiptID) override {
        return target_->record(deckPath, paths, message, commit, receiptID);
    }
    CoordinatorStoreResult record(const std::string& deckPath,
                                  const std::vector<std::string>& paths, const std::string& message,
                                  bool commit, const std::string& receiptID,
                                  const std::map<std::string, std::string>& expectedSHA256,
                                  RootIdentity root) override {
        return target_->record(deckPath, paths, message, commit, receiptID, expectedSHA256, root);
    }
    FileStore::OperationWALPublication publishOperationWAL(const std::string& deckPath,
                                                           const std::string& receiptID,
                                                           const platform::Bytes& data,
                                                           RootIdentity root) override {
        return target_->publishOperationWAL(deckPath, receiptID, data, root);
    }
    FileStore::OperationWALPublication publishFeedbackWAL(const std::string& deckPath,
                                                          const std::string& receiptID,
                                                          const platform::Bytes& data,
                                                          RootIdentity root) override {
        return target_->publishFeedbackWAL(deckPath, receiptID, data, root);
    }
    FileStore::OperationWALSnapshot operationWALSnapshot(const std::string& deckPath) override {
        return target_->operationWALSnapshot(deckPath);
    }
    FileStore::AuthorityPresence operationWALReadStatus(const std::string& deckPath) override {
        return target_->operationWALReadStatus(deckPath);
    }
    bool retireOperationWAL(
        const std::string& deckPath, const FileStore::OperationWALAuthority& authority,
        const std::vector<FileStore::OperationHandoffCertificateAuthority>& certificates) override {
        return target_->retireOperationWAL(deckPath, authority, certificates);
    }
    bool retireOperationWALFromTerminalReceipt(
        const std::string& deckPath, const FileStore::OperationWALAuthority& recipe,
        const std::vector<FileStore::OperationHandoffCertificateAuthority>& expectedCertificates)
        override {
        return target_->retireOperationWALFromTerminalReceipt(deckPath, recipe,
                                                              expectedCertificates);
    }
    FileStore::AuthorityPresence mutationJournalStatus(const std::string& deckPath,
                                                       RootIdentity root) override {
        return target_->mutationJournalStatus(deckPath, root);
    }
    std::string pendingHistoryStatus(const std::string& deckPath,
                                     const std::string& receiptID) override {
        return target_->pendingHistoryStatus(deckPath, receiptID);
    }
    std::string pendingHistoryStatus(const std::string& deckPath, const std::string& receiptID,
                                     RootIdentity root) override {
        return target_->pendingHistoryStatus(deckPath, receiptID, root);
    }
    CoordinatorRecoveryResult recoverTransaction(
        const std::string& deckPath,
        const std::optional<std::string>& preparedRecoveryPrecondition) override {
        return target_->recoverTransaction(deckPath, preparedRecoveryPrecondition);
    }
    std::map<std::string, std::string> contentSHA256(
        const std::map<std::string, std::string>& texts) override {
        return target_->contentSHA256(texts);
    }
    bool pathsMatch(const std::string& deckPath,
                    const std::map<std::string, std::string>& expectedSHA256) override {
        return target_->pathsMatch(deckPath, expectedSHA256);
    }
    ContentFence acquireContentPublicationFence(const std::string& deckPath) override {
        return target_->acquireContentPublicationFence(deckPath);
    }
    CoordinatorExportPublication withExportPublicationFence(
        const std::string& deckPath,
        const std::function<CoordinatorExportPublication()>& body) override {
        return target_->withExportPublicationFence(deckPath, body);
    }
    CoordinatorStoreResult publishPrepared(
        const std::string& deckPath, const std::map<std::string, std::string>& files,
        const std::string& message, bool commit,
        const std::optional<std::string>& recoveryPrecondition) override {
        return target_->publishPrepared(deckPath, files, message, commit, recoveryPrecondition);
    }

  protected:
    CoordinatorWriteStore& target() { return *target_; }

  private:
    std::shared_ptr<CoordinatorWriteStore> target_;
};

// The name of the first sign that a publication of the local deck server is still moving in the
// deck (".dudodozo-source-journal", ..., ".dudodozo-history-exchange", ".dudodozo-receipts",
// ".dudodozo-source-receipt"), or nothing.
std::optional<std::string> coordinatorPendingServerMovement(const std::string& deckPath);

}  // namespace dudodozo
