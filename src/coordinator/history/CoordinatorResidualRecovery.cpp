// Settling residual operations that were overtaken or interrupted: the terminal receipt of a
// superseded operation, the proof that a certified outcome is still on disk, and the recovery of
// one record a crash left.
#include "coordinator/CoordinatorStoreGlue.h"
#include "coordinator/history/CoordinatorOperationClaims.h"
#include "coordinator/history/CoordinatorResidual.h"
#include "store/transaction/FileStoreHandoff.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Precondition = FileStore::WritePrecondition;
using Phase = FileStore::OperationHandoffPhase;
using Aggregate = FileStore::OperationHandoffAggregate;
using Certificate = FileStore::OperationHandoffCertificateRecord;

namespace {

std::optional<DeckSourceSnapshot> capturedSource(const std::string& deckPath) {
    auto root = DeckSourceSnapshot::canonicalRootFor(deckPath);
    if (!root) return std::nullopt;
    auto source = DeckSourceSnapshot::capture(*root);
    if (!source) return std::nullopt;
    return std::move(*source);
}

std::string aggregateWord(Aggregate aggregate) {
    switch (aggregate) {
        case Aggregate::landed:
            return "landed";
        case Aggregate::contentChanged:
            return "content-changed";
        case Aggregate::superseded:
            return "superseded";
    }
    return "superseded";
}

bool sameRoot(const DeckSourceSnapshot& source, std::uint64_t device, std::uint64_t inode) {
    return source.rootDevice == device && source.rootInode == inode;
}

// The rules of a certificate found for an operation: finish it as recovered, supersede it, or
// leave it.
bool settleCertified(Engine& engine, const std::string& deckPath,
                     const DurableResidualOperation& operation,
                     const FileStore::OperationWALAuthority& authority,
                     const Certificate& certificate,
                     const std::optional<CoordinatorStoreResult>& stored) {
    if (certificate.authority.phase != Phase::residual ||
        !residualHandoffCertificateMatches(certificate, operation)) {
        return false;
    }
    auto supersede = [&](const std::string& detail, const std::optional<std::string>& disposition) {
        auto finished =
            finishResidualSupersession(engine, deckPath, operation.receiptID, operation.response,
                                       detail, authority, certificate, disposition);
        return finished && finished->second;
    };
    if (certificate.aggregate == Aggregate::landed) {
        if (residualHandoffCertifiedStateIsCurrent(engine, deckPath, certificate, operation)) {
            return finishRecoveredResidualOperation(engine, deckPath, operation, authority,
                                                    certificate, stored);
        }
        return supersede("certified residual output was superseded before recovery",
                         std::string("post-certificate-superseded"));
    }
    if (certificate.aggregate == Aggregate::contentChanged ||
        FileStore::operationHandoffIncludesMovement(certificate)) {
        return supersede("residual movement terminalized before recovery", std::nullopt);
    }
    return false;
}

}  // namespace

std::optional<std::pair<Json, bool>> finishResidualSupersession(
    Engine& engine, const std::string& deckPath, const std::string& receiptID, const Json& response,
    const std::string& detail, const FileStore::OperationWALAuthority& authority,
    const std::optional<Certificate>& certificate,
    const std::optional<std::string>& terminalDisposition) {
    // 1, 2.
    auto source = capturedSource(deckPath);
    if (!source || !sameRoot(*source, authority.rootDevice, authority.rootInode) ||
        authority.receiptID != receiptID) {
        return std::nullopt;
    }
    // 3.
    std::optional<std::string> disposition = terminalDisposition;
    if (!disposition && certificate) disposition = aggregateWord(certificate->aggregate);
    if (!disposition) return std::nullopt;
    const Json failure = {{"code", "content-superseded"},
                          {"message", lastCharacters(detail)},
                          {"receiptID", receiptID}};
    Json body = response.is_object() ? response : Json::object();
    body["receiptID"] = receiptID;
    body["writer"] = "native";
    body["source"] = "saved";
    body["derived"] = "failed";
    body["history"] = "failed";
    body["derivedFailure"] = failure;
    body["historyFailure"] = failure;
    if (!certificate && *disposition == "pre-certificate-superseded") {
        body["ok"] = false;
        body["source"] = "refused";
        body["sourceRecovery"] = "superseded";
        body["error"] = "content-superseded";
    }
    // 4.
    std::vector<Certificate> certificates;
    if (certificate) certificates.push_back(*certificate);
    auto bound = bindOperationReceiptAuthority(body, authority, certificates, {Phase::residual},
                                               disposition);
    if (!bound) return std::nullopt;
    // 5 to 7.
    const FileStore::StableRootIdentity root{source->rootDevice, source->rootInode};
    auto [publicBody, persisted] = engine.publishReceipt(deckPath, *bound, root);
    auto again = capturedSource(deckPath);
    if (!again || !sameRoot(*again, root.device, root.inode))
        return std::pair{std::move(publicBody), false};
    std::vector<FileStore::OperationHandoffCertificateAuthority> authorities;
    for (const auto& record : certificates)
        authorities.push_back(record.authority);
    if (persisted && engine.retireResidualOperation(deckPath, authority, authorities)) {
        (void)engine.finalizeOperationReceipt(deckPath, body, authority);
        return std::pair{std::move(publicBody), true};
    }
    return std::pair{std::move(publicBody), false};
}

bool residualHandoffCertifiedStateIsCurrent(Engine& engine, const std::string& deckPath,
                                            const Certificate& certificate,
                                            const DurableResidualOperation& operation) {
    if (certificate.aggregate != Aggregate::landed ||
        !residualHandoffCertificateMatches(certificate, operation)) {
        return false;
    }
    const FileStore::StableRootIdentity root{operation.rootDevice, operation.rootInode};
    const bool deletes = operation.action == DurableResidualOperation::Action::delete_;
    for (const auto& target : certificate.targets) {
        if (target.disposition != FileStore::OperationHandoffDisposition::landed) return false;
        auto current = engine.store().captureWritePrecondition(deckPath, target.path, root);
        if (!current) return false;
        Precondition expected = Precondition::absent();
        if (!deletes) {
            if (!target.candidateIdentity) return false;
            expected = Precondition::exact(target.candidateIdentity->device,
                                           target.candidateIdentity->inode,
                                           target.candidateIdentity->sha256);
        }
        if (!(*current == expected)) return false;
    }
    return true;
}

bool finishRecoveredResidualOperation(Engine& engine, const std::string& deckPath,
                                      const DurableResidualOperation& operation,
                                      const FileStore::OperationWALAuthority& authority,
                                      const Certificate& certificate,
                                      const std::optional<CoordinatorStoreResult>& stored) {
    // 1.
    auto source = capturedSource(deckPath);
    if (!source || !sameRoot(*source, operation.rootDevice, operation.rootInode) ||
        authority.receiptID != operation.receiptID ||
        !sameRoot(*source, authority.rootDevice, authority.rootInode)) {
        return false;
    }
    const FileStore::StableRootIdentity root{source->rootDevice, source->rootInode};
    // 2, 3.
    CoordinatorStoreResult result =
        stored ? *stored
               : engine.store().record(deckPath, operation.paths(), operation.message,
                                       operation.commit, operation.receiptID, operation.digests(),
                                       root);
    if (result.error || result.source != "saved" ||
        !residualHandoffCertifiedStateIsCurrent(engine, deckPath, certificate, operation)) {
        return false;
    }
    // 4, 5.
    Json body = receipt(operation.response, result, "current");
    body["receiptID"] = operation.receiptID;
    body["writer"] = "native";
    auto bound = bindOperationReceiptAuthority(body, authority, {certificate}, {Phase::residual});
    if (!bound) return false;
    auto [publicBody, persisted] = engine.publishReceipt(deckPath, *bound, root);
    auto again = capturedSource(deckPath);
    if (!again || !sameRoot(*again, root.device, root.inode) || !persisted) return false;
    // 6, 7.
    if (!engine.residualHistoryIsDurablyOwned(result, deckPath, root)) return false;
    if (!engine.retireResidualOperation(deckPath, authority, {certificate.authority})) return false;
    return engine.finalizeOperationReceipt(deckPath, publicBody, authority);
}

bool recoverResidualOperation(Engine& engine, const std::string& deckPath,
                              const DurableResidualOperation& operation,
                              const FileStore::OperationWALAuthority& authority,
                              const std::vector<Certificate>& certificates) {
    // 1.
    auto source = capturedSource(deckPath);
    if (!source || !sameRoot(*source, operation.rootDevice, operation.rootInode)) return false;
    const FileStore::StableRootIdentity root{source->rootDevice, source->rootInode};
    // 2.
    if (!certificates.empty()) {
        if (certificates.size() != 1) return false;
        return settleCertified(engine, deckPath, operation, authority, certificates.front(),
                               std::nullopt);
    }
    // 3. Nothing certified: the landing runs again.
    CoordinatorWriteStore::MutateRequest request;
    request.deckPath = deckPath;
    request.mutations = operation.mutations();
    request.message = operation.message;
    request.commit = operation.commit;
    if (operation.feedbackClaims) {
        request.preconditions = *operation.feedbackClaims;
    } else {
        request.preconditions = {{operation.path, operation.precondition}};
    }
    request.expectedRoot = root;
    request.transactionID = operation.receiptID;
    request.operationHandoff =
        FileStore::OperationHandoffRequest{authority, Phase::residual, std::nullopt};
    auto stored = engine.store().mutate(request);
    if (stored.error) {
        (void)engine.store().recoverTransaction(deckPath, std::nullopt);
        auto evidence = engine.operationHandoffEvidence(deckPath, authority, Phase::residual);
        switch (evidence.kind) {
            case OperationHandoffEvidence::Kind::unsafe:
                return false;
            case OperationHandoffEvidence::Kind::present:
                return settleCertified(engine, deckPath, operation, authority, *evidence.record,
                                       std::nullopt);
            case OperationHandoffEvidence::Kind::absent:
                break;
        }
        if (!stored.wrote.empty() || engine.store().mutationJournalStatus(deckPath, root) !=
                                         FileStore::AuthorityPresence::absent) {
            return false;
        }
        auto& store = engine.store();
        bool explained = false;
        if (operation.precondition.kind == Precondition::Kind::absent) {
            explained = store.isExpectedAbsentConflict(*stored.error) ||
                        store.isWritePreconditionRefusal(*stored.error);
        } else if (operation.precondition.kind == Precondition::Kind::exact) {
            explained = store.isMutationSuperseded(*stored.error) ||
                        store.isWritePreconditionRefusal(*stored.error);
        }
        if (!explained) return false;
        auto finished = finishResidualSupersession(
            engine, deckPath, operation.receiptID, operation.response, *stored.error, authority,
            std::nullopt, std::string("pre-certificate-superseded"));
        return finished && finished->second;
    }
    std::vector<std::string> wrote = stored.wrote;
    std::sort(wrote.begin(), wrote.end());
    if (wrote != operation.paths()) return false;
    auto again = capturedSource(deckPath);
    if (!again || !sameRoot(*again, root.device, root.inode)) return false;
    auto evidence = engine.operationHandoffEvidence(deckPath, authority, Phase::residual);
    if (evidence.kind != OperationHandoffEvidence::Kind::present) return false;
    return settleCertified(engine, deckPath, operation, authority, *evidence.record, stored);
}

}  // namespace dudodozo::CoordinatorCore
