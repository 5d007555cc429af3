#include "coordinator/fenced/CoordinatorNativeWebTurn.h"

#include "coordinator/fenced/CoordinatorAgentTurn.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/history/CoordinatorUnifiedEvidence.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"

namespace dudodozo::CoordinatorCore {

namespace {

constexpr const char* kAbsent = "The exact native turn settlement is absent or expired.";

NativeWebTurnFailure conflict() {
    return NativeWebTurnFailure::conflict();
}

std::string admissionText(DeckWebTurnAdmission::Failure failure) {
    switch (failure) {
        case DeckWebTurnAdmission::Failure::invalid:
            return "the web-turn ledger is invalid";
        case DeckWebTurnAdmission::Failure::missing:
            return "the web-turn ledger is missing";
        case DeckWebTurnAdmission::Failure::conflict:
            return "the web-turn ledger conflicts";
        case DeckWebTurnAdmission::Failure::capacity:
            return "the web-turn ledger is full";
        case DeckWebTurnAdmission::Failure::counterExhausted:
            return "the web-turn ledger cannot advance";
    }
    return "the web-turn ledger failed";
}

}  // namespace

std::string describe(const AgentTurnHookFailure& failure) {
    if (const auto* problem = std::get_if<WebLLMProblem>(&failure)) {
        return problem->code + " at " + problem->field + ": " + problem->detail;
    }
    return std::get<std::string>(failure);
}

std::string NativeWebTurnFailure::description() const {
    struct Visitor {
        std::string operator()(DeckWebTurnAdmission::Failure failure) const {
            return admissionText(failure);
        }
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(DeckContentOperationWALV3Failure failure) const {
            return dudodozo::description(failure);
        }
        std::string operator()(const DeckReceiptStoreError& error) const {
            return error.isAdmission ? admissionText(error.admission) : error.store.description();
        }
        std::string operator()(const WebLLMProblem& problem) const {
            return problem.code + " at " + problem.field + ": " + problem.detail;
        }
    };
    return std::visit(Visitor{}, value);
}

std::expected<DeckReceiptStore, DeckReceiptStoreFailure> makeReceiptStore(
    Engine& engine, const ReceiptRootAuthority& authority) {
    const std::string deckPath = authority.path;
    auto probe = [&engine, deckPath](const std::string& receiptID, std::uint64_t device,
                                     std::uint64_t inode) {
        auto word = engine.store().pendingHistoryStatus(deckPath, receiptID, {device, inode});
        return parseDeckReceiptPendingHistoryStatus(word).value_or(
            DeckReceiptPendingHistoryStatus::unreadable);
    };
    return DeckReceiptStore::make(authority.path, authority.device, authority.inode, probe);
}

NativeWebTurnResult<DeckReceiptStore> nativeWebTurnReceiptsUnderWriterFence(
    Engine& engine, const NativeWebTurnStart& start, const std::string& deckPath,
    DeckWebTurnAdmission::State state) {
    if (!start.ownership) return std::unexpected(conflict());
    const CoordinatorWebTurnOwnership& ownership = *start.ownership;
    // 1 to 4. The ownership is current and is the start's.
    if (auto current = ownership.validateCurrent(); !current)
        return std::unexpected(NativeWebTurnFailure{current.error()});
    if (!ownership.permitsIssue() || ownership.expectedTicket() != start.ticket ||
        !(ownership.binding() == start.proposalBinding)) {
        return std::unexpected(conflict());
    }
    // 5. The root is the turn's; its identity texts are compared, not their values.
    auto authority = captureReceiptRootAuthority(deckPath);
    if (!authority || authority->path != deckPath ||
        DeckWebTurnAdmission::rootDigest(authority->path) != start.proposalBinding.deckID ||
        start.ticket.rootDevice != std::to_string(authority->device) ||
        start.ticket.rootInode != std::to_string(authority->inode)) {
        return std::unexpected(conflict());
    }
    // 6. No operation is outstanding.
    auto operations = engine.store().operationWALSnapshot(deckPath);
    if (operations.kind != FileStore::OperationWALSnapshot::Kind::records ||
        !operations.records.empty()) {
        return std::unexpected(conflict());
    }
    // 7. The content binding's attempt names this root.
    auto root = DeckContentWALRootIdentity::make(authority->device, authority->inode);
    if (!root) return std::unexpected(NativeWebTurnFailure{root.error()});
    if (auto bound = start.contentBinding.validateRoot(*root); !bound)
        return std::unexpected(NativeWebTurnFailure{bound.error()});
    // 8, 9. The ledger holds the ticket in the expected state.
    auto receipts = makeReceiptStore(engine, *authority);
    if (!receipts)
        return std::unexpected(NativeWebTurnFailure{DeckReceiptStoreError(receipts.error())});
    auto ledger = receipts->webTurnAdmission();
    if (!ledger) return std::unexpected(NativeWebTurnFailure{ledger.error()});
    auto entry = ledger->sessions.find(start.proposalBinding.sessionID);
    if (entry == ledger->sessions.end() || entry->second.ticket != start.ticket ||
        entry->second.state != state) {
        return std::unexpected(conflict());
    }
    // 10 to 12. Nothing moved meanwhile.
    if (auto current = ownership.validateCurrent(); !current)
        return std::unexpected(NativeWebTurnFailure{current.error()});
    auto again = captureReceiptRootAuthority(deckPath);
    if (!again || !(*again == *authority)) return std::unexpected(conflict());
    auto reread = receipts->webTurnAdmission();
    if (!reread) return std::unexpected(NativeWebTurnFailure{reread.error()});
    if (!(*reread == *ledger)) return std::unexpected(conflict());
    return std::move(*receipts);
}

NativeWebTurnResult<NativeWebTurnStart> startNativeWebTurnUnderWriterFence(
    Engine& engine, const std::string& deckPath, const std::string& operation,
    const std::string& slug, const platform::Json& body,
    const std::shared_ptr<const CoordinatorWebTurnOwnership>& ownership) {
    if (!ownership) return std::unexpected(conflict());
    // 1 to 9. The body is the turn the ownership was issued a ticket for.
    const DeckContentWALTurnBinding binding = ownership->binding();
    const auto ticket = ownership->expectedTicket();
    if (!ownership->permitsIssue() || binding.nativeAttempt || !ticket || operation != "state" ||
        platform::stringMember(body, "gesture") != "webllm-turn" ||
        platform::stringMember(body, "interactionID") != binding.turnID) {
        return std::unexpected(conflict());
    }
    auto proposal = platform::stringMember(body, "webLLMTurnJSON");
    if (!proposal || sha256(*proposal) != binding.proposalSHA256)
        return std::unexpected(conflict());
    const DeckWebTurnAdmission::Binding expected{binding.sessionID, binding.turnID, binding.deckID,
                                                 binding.proposalSHA256, binding.assetSHA256};
    if (!(ticket->binding == expected)) return std::unexpected(conflict());
    // 10 to 12. The binding, and the binding with the ticket's attempt, follow their rules.
    if (auto valid = binding.validate(); !valid)
        return std::unexpected(NativeWebTurnFailure{valid.error()});
    DeckContentWALTurnBinding content = binding;
    content.nativeAttempt = DeckContentWALTurnBinding::NativeAttempt{
        ticket->rootDevice, ticket->rootInode, ticket->rootEpoch, ticket->generation,
        ticket->attemptID};
    if (auto valid = content.validate(); !valid)
        return std::unexpected(NativeWebTurnFailure{valid.error()});
    NativeWebTurnStart start{ownership, *ticket, binding, content};
    // 13, 14. The ledger holds the ticket as issued.
    auto receipts = nativeWebTurnReceiptsUnderWriterFence(engine, start, deckPath,
                                                          DeckWebTurnAdmission::State::issued);
    if (!receipts) return std::unexpected(receipts.error());
    auto ledger = receipts->webTurnAdmission();
    if (!ledger) return std::unexpected(NativeWebTurnFailure{ledger.error()});
    auto entry = ledger->sessions.find(binding.sessionID);
    if (entry == ledger->sessions.end() || entry->second.ticket != *ticket ||
        entry->second.state != DeckWebTurnAdmission::State::issued) {
        return std::unexpected(conflict());
    }
    // 15. The page-side preview of the same turn.
    auto preview = previewAgentTurnUnderWriterFence(engine, deckPath, slug, body);
    if (preview.status != 200) {
        WebLLMProblem problem;
        problem.code = platform::stringMember(preview.body, "error").value_or("native-preflight");
        problem.field = platform::stringMember(preview.body, "field").value_or("$");
        problem.detail = platform::stringMember(preview.body, "detail")
                             .value_or("Finish the current save and review this reply again.");
        return std::unexpected(NativeWebTurnFailure{problem});
    }
    // 16, 17. Nothing moved while it ran.
    if (auto again = nativeWebTurnReceiptsUnderWriterFence(engine, start, deckPath,
                                                           DeckWebTurnAdmission::State::issued);
        !again) {
        return std::unexpected(again.error());
    }
    auto reread = receipts->webTurnAdmission();
    if (!reread) return std::unexpected(NativeWebTurnFailure{reread.error()});
    if (!(*reread == *ledger)) return std::unexpected(conflict());
    // 18 to 21. The one write of admission, and proof that it stands.
    auto moved = receipts->transitionWebTurnAdmission(
        ledger->cursor(),
        DeckWebTurnAdmission::Mutation::with(DeckWebTurnAdmission::Mutation::Kind::start, *ticket));
    if (!moved) return std::unexpected(NativeWebTurnFailure{moved.error()});
    auto started = moved->sessions.find(binding.sessionID);
    if (started == moved->sessions.end() || started->second.ticket != *ticket ||
        started->second.state != DeckWebTurnAdmission::State::started) {
        return std::unexpected(conflict());
    }
    auto last = receipts->webTurnAdmission();
    if (!last) return std::unexpected(NativeWebTurnFailure{last.error()});
    if (!(*last == *moved)) return std::unexpected(conflict());
    if (auto proven = nativeWebTurnReceiptsUnderWriterFence(engine, start, deckPath,
                                                            DeckWebTurnAdmission::State::started);
        !proven) {
        return std::unexpected(proven.error());
    }
    return start;
}

std::expected<DeckContentWALTurnSettlement, std::string> makeAgentTurnSettlement(
    Engine& engine, const DeckContentOperationWALV3& operation, const DeckFiles& files) {
    // 1, 2. A turn of this deck.
    if (!operation.turnBinding) return std::unexpected(kAbsent);
    const std::string& root = files.source.canonicalRoot;
    if (sha256(root) != operation.turnBinding->deckID) return std::unexpected(kAbsent);
    // 3, 4. The history step that settled it.
    const auto& settlement = operation.historySettlement;
    auto historical = DeckUnifiedHistorySession::readHistoricalSettlement(
        files.source, sortedNotePaths(files),
        DeckTransactionSettlementExpectation{settlement.intentID, settlement.sourceManifestID,
                                             settlement.targetManifestID});
    if (!historical) return std::unexpected(historical.error().description());
    if (!*historical) return std::unexpected(kAbsent);
    // 5 to 7. The commit holding exactly what the turn left.
    auto finals = unifiedFinalSHA256(operation.sourceMutations, operation.derivedMutations);
    if (!engine.agentTurnHooks.commitVerifier)
        return std::unexpected("Native turn content verification is not installed.");
    auto commit = engine.agentTurnHooks.commitVerifier(
        AgentTurnCommitClaim{.root = root,
                             .message = operation.message,
                             .expectedSHA256 = finals,
                             .rootDevice = operation.root.device,
                             .rootInode = operation.root.inode,
                             .commitHint = std::nullopt,
                             .requireInitial = false});
    if (!commit) return std::unexpected(describe(commit.error()));
    if (!*commit) return std::unexpected("The turn's exact Git content is absent or ambiguous.");
    // 8.
    DeckContentWALTurnSettlement out;
    out.kind = "edit";
    out.binding = *operation.turnBinding;
    out.transactionID = operation.receiptID;
    out.root = operation.root;
    out.settlementID = (*historical)->intentID;
    out.sourceManifestID = (*historical)->sourceManifestID;
    out.targetManifestID = (*historical)->targetManifestID;
    out.settlementSHA256 = (*historical)->settledEnvelopeSHA256;
    out.targetSHA256 = std::move(finals);
    out.message = operation.message;
    out.commit = **commit;
    return out;
}

}  // namespace dudodozo::CoordinatorCore
