// Content receipts and the handoff evidence of an operation's phases.
#include <chrono>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "store/deck/DeckReceiptStore.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

namespace {

// The only keys a content receipt keeps.
constexpr const char* kReceiptKeys[] = {"receiptID",
                                        "writer",
                                        "ok",
                                        "error",
                                        "source",
                                        "sourceRecovery",
                                        "derived",
                                        "derivedRebuilt",
                                        "derivedAt",
                                        "history",
                                        "historyReason",
                                        "derivedFailure",
                                        "historyFailure",
                                        "recentHistory",
                                        "turnSettlement",
                                        "_operationWALAuthority",
                                        "_operationHandoffClaim",
                                        "_webLLMSettlement",
                                        "_sourceWALV5Authority",
                                        "_historyConflictArchive"};

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string describe(const DeckReceiptStoreError& error) {
    if (!error.isAdmission) return error.store.description();
    switch (error.admission) {
        case DeckWebTurnAdmission::Failure::invalid:
            return "the web-turn admission ledger is invalid";
        case DeckWebTurnAdmission::Failure::missing:
            return "the web-turn admission ledger is missing";
        case DeckWebTurnAdmission::Failure::conflict:
            return "the web-turn admission ledger changed";
        case DeckWebTurnAdmission::Failure::capacity:
            return "the web-turn admission ledger is full";
        case DeckWebTurnAdmission::Failure::counterExhausted:
            return "the web-turn admission ledger cannot advance";
    }
    return "the web-turn admission ledger is unavailable";
}

}  // namespace

std::optional<std::string> Engine::persistReceipt(const std::string& deckPath, const Json& body,
                                                  FileStore::StableRootIdentity root,
                                                  const std::function<void(double)>& stamped) {
    checkThread();
    auto receiptID = platform::stringMember(body, "receiptID");
    if (!receiptID || receiptID->empty()) return std::string("receipt id is missing");
    Json record = {{"updatedAt", now()}};
    for (const char* key : kReceiptKeys) {
        if (auto found = body.find(key); found != body.end()) record[key] = *found;
    }
    if (!platform::writeJson(record)) return std::string("receipt is not valid JSON");

    auto canonical = DeckReceiptStore::canonicalRootFor(deckPath);
    if (!canonical) {
        log("native receipt persistence failed: " + canonical.error().description());
        return canonical.error().description();
    }
    auto probe = [this, deckPath](const std::string& pendingReceiptID, std::uint64_t device,
                                  std::uint64_t inode) {
        auto word = store_->pendingHistoryStatus(deckPath, pendingReceiptID, {device, inode});
        return parseDeckReceiptPendingHistoryStatus(word).value_or(
            DeckReceiptPendingHistoryStatus::unreadable);
    };
    auto receipts = DeckReceiptStore::make(*canonical, root.device, root.inode, probe);
    if (!receipts) {
        log("native receipt persistence failed: " + receipts.error().description());
        return receipts.error().description();
    }
    auto stored = receipts->persist(std::move(record));
    if (!stored) {
        const std::string reason = describe(stored.error());
        log("native receipt persistence failed: " + reason);
        return reason;
    }
    if (stamped) {
        if (auto updated = stored->find("updatedAt");
            updated != stored->end() && updated->is_number_float()) {
            stamped(updated->get<double>());
        }
    }
    (void)receipts->compact(DeckReceiptStore::defaultRetentionLimit);  // best effort
    return std::nullopt;
}

std::pair<Json, bool> Engine::publishReceipt(const std::string& deckPath, const Json& body,
                                             FileStore::StableRootIdentity root) {
    Json publicBody = Json::object();
    for (const auto& [key, value] : body.items()) {
        if (!key.starts_with("_")) publicBody[key] = value;
    }
    std::optional<double> updatedAt;
    auto failure = persistReceipt(deckPath, body, root, [&](double at) { updatedAt = at; });
    if (failure) {
        publicBody["receiptPersistence"] = "failed";
        publicBody["receiptPersistenceFailure"] = {{"code", "receipt-store"},
                                                   {"message", *failure}};
        return {std::move(publicBody), false};
    }
    if (updatedAt) publicBody["updatedAt"] = *updatedAt;
    return {std::move(publicBody), true};
}

bool Engine::finalizeOperationReceipt(const std::string& deckPath, Json publicBody,
                                      const FileStore::OperationWALAuthority& authority) {
    publicBody.erase("_operationWALAuthority");
    publicBody.erase("_operationHandoffClaim");
    return !persistReceipt(deckPath, publicBody, {authority.rootDevice, authority.rootInode});
}

bool Engine::retireResidualOperation(
    const std::string& deckPath, const FileStore::OperationWALAuthority& authority,
    const std::vector<FileStore::OperationHandoffCertificateAuthority>& certificates) {
    checkThread();
    return store_->retireOperationWAL(deckPath, authority, certificates);
}

OperationHandoffEvidence Engine::operationHandoffEvidence(
    const std::string& deckPath, const FileStore::OperationWALAuthority& authority,
    FileStore::OperationHandoffPhase phase) {
    checkThread();
    const OperationHandoffEvidence unsafe{OperationHandoffEvidence::Kind::unsafe, std::nullopt};
    auto snapshot = store_->operationWALSnapshot(deckPath);
    if (snapshot.kind != FileStore::OperationWALSnapshot::Kind::records) return unsafe;
    const FileStore::OperationWALRecord* record = nullptr;
    for (const auto& candidate : snapshot.records) {
        if (candidate.authority.receiptID != authority.receiptID) continue;
        if (record) return unsafe;
        record = &candidate;
    }
    if (!record || !(record->authority == authority)) return unsafe;
    const FileStore::OperationHandoffCertificateRecord* certificate = nullptr;
    for (const auto& candidate : record->certificates) {
        if (candidate.authority.phase != phase) continue;
        if (certificate) return unsafe;
        certificate = &candidate;
    }
    if (!certificate) return {OperationHandoffEvidence::Kind::absent, std::nullopt};
    if (!(certificate->authority.operation == authority) ||
        certificate->authority.transactionID != authority.receiptID) {
        return unsafe;
    }
    return {OperationHandoffEvidence::Kind::present, *certificate};
}

bool Engine::contentHandoffPreconditionsAreCurrent(
    const std::string& deckPath,
    const std::map<std::string, FileStore::WritePrecondition>& preconditions,
    FileStore::StableRootIdentity root) {
    checkThread();
    for (const auto& [path, expected] : preconditions) {
        auto current = expected.kind == FileStore::WritePrecondition::Kind::exactPermissions
                           ? store_->captureWritePreconditionWithPermissions(deckPath, path, root)
                           : store_->captureWritePrecondition(deckPath, path, root);
        if (!current || !(*current == expected)) return false;
    }
    return true;
}

bool Engine::residualHistoryIsDurablyOwned(const CoordinatorStoreResult& history,
                                           const std::string& deckPath,
                                           FileStore::StableRootIdentity root) {
    if (history.history == "recorded" || history.history == "disabled") return true;
    if (history.history != "failed" || !history.historyFailure) return false;
    auto receiptID = platform::stringMember(*history.historyFailure, "receiptID");
    return receiptID && store_->pendingHistoryStatus(deckPath, *receiptID, root) == "present";
}

}  // namespace dudodozo::CoordinatorCore
