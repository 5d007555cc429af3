// Historical settlements: read-only proofs, from the settled-intent ledger, of how an intent was
// settled, and whether a pending private-feedback operation may be recovered.
#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;

HistoryResult<std::optional<DeckTransactionHistoricalSettlement>> Store::historicalSettlement(
    const DeckTransactionSettlementExpectation& expectation, SettledIntentResolution resolution) {
    using None = std::optional<DeckTransactionHistoricalSettlement>;
    if (!expectation.wellFormed()) return None();
    const DeckBinding kept = binding_;
    auto lookup = [&]() -> HistoryResult<None> {
        if (pendingManagedRebind_) {
            // The state file is checked against the binding it was written with.
            auto bytes = readPrivateFile(statePath_, stateByteLimit);
            if (!bytes) return std::unexpected(bytes.error());
            if (sha256Hex(*bytes) != pendingManagedRebind_->stateSHA256) {
                return refuse(Kind::malformedState);
            }
            binding_ = pendingManagedRebind_->persistedBinding;
        }
        if (auto envelope = loadEnvelope(); !envelope) return std::unexpected(envelope.error());
        auto ledger = loadSettledIntentLedger();
        if (!ledger) return std::unexpected(ledger.error());
        const std::string& resolved = resolution == SettledIntentResolution::source
                                          ? expectation.sourceManifestID
                                          : expectation.targetManifestID;
        for (const auto& receipt : ledger->receipts) {
            if (receipt.intentID == expectation.intentID &&
                receipt.sourceManifestID == expectation.sourceManifestID &&
                receipt.targetManifestID == expectation.targetManifestID &&
                receipt.resolution == resolution && receipt.resolvedManifestID == resolved) {
                return None(DeckTransactionHistoricalSettlement{
                    receipt.intentID, receipt.sourceManifestID, receipt.targetManifestID,
                    receipt.settledEnvelopeSHA256});
            }
        }
        return None();
    };
    auto answer = lookup();
    binding_ = kept;
    return answer;
}

HistoryResult<std::optional<DeckTransactionHistoricalSettlement>> Store::historicalSettlement(
    const DeckTransactionSettlementExpectation& expectation) {
    return historicalSettlement(expectation, SettledIntentResolution::target);
}

HistoryResult<bool> Store::hasHistoricalSourceSettlement(
    const DeckTransactionSettlementExpectation& expectation) {
    auto settlement = historicalSettlement(expectation, SettledIntentResolution::source);
    if (!settlement) return std::unexpected(settlement.error());
    return settlement->has_value();
}

HistoryResult<bool> Store::permitsPendingFeedbackRecovery(
    const DeckTransactionSettlementExpectation& expectation,
    const DeckTransactionOpeningSourceClaim& openingSource) {
    if (!expectation.wellFormed() || pendingManagedRebind_) return false;
    auto current = captureManagedManifest(false, openingSource);
    if (!current) return std::unexpected(current.error());
    if (!exists(intentPath_)) {
        if (current->manifestID != expectation.targetManifestID) return false;
        auto settlement = historicalSettlement(expectation);
        if (!settlement) return std::unexpected(settlement.error());
        return settlement->has_value();
    }
    auto intent = readIntent();
    if (!intent) return std::unexpected(intent.error());
    if (intent->intentID != expectation.intentID ||
        intent->sourceManifestID != expectation.sourceManifestID ||
        intent->targetManifestID != expectation.targetManifestID ||
        (current->manifestID != intent->sourceManifestID &&
         current->manifestID != intent->targetManifestID)) {
        return false;
    }
    if (auto ok = validate(intent->source); !ok) return std::unexpected(ok.error());
    if (auto ok = validate(intent->target); !ok) return std::unexpected(ok.error());
    return true;
}

}  // namespace dudodozo
