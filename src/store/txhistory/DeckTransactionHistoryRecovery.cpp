// Recovery of prepared intents and the settled-intent ledger.
#include <algorithm>
#include <set>

#include "platform/Fs.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"
#include "store/history/HistoryJson.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
namespace fs = platform::fs;
using Status = DeckTransactionHistoryStatus;

namespace {

DeckTransactionHistoryPublicState bare(Status status) {
    return DeckTransactionHistoryPublicState{status, std::nullopt, std::nullopt};
}

std::optional<Store::SettledIntentResolution> parseResolution(const std::string& raw) {
    if (raw == "source") return Store::SettledIntentResolution::source;
    if (raw == "target") return Store::SettledIntentResolution::target;
    if (raw == "disabledThird") return Store::SettledIntentResolution::disabledThird;
    return std::nullopt;
}

bool validReceiptIdentity(const Store::SettledIntentReceipt& receipt) {
    return DeckHistoryTimeline::validOpaque(receipt.intentID) &&
           DeckHistoryTimeline::validHexDigest(receipt.sourceManifestID) &&
           DeckHistoryTimeline::validHexDigest(receipt.targetManifestID) &&
           receipt.sourceManifestID != receipt.targetManifestID &&
           DeckHistoryTimeline::validHexDigest(receipt.resolvedManifestID) &&
           DeckHistoryTimeline::validHexDigest(receipt.settledEnvelopeSHA256);
}

}  // namespace

void Store::collectGarbageAfterInstall() {
    // The new state is installed: a collection that cannot gather its roots leaves the clean-up
    // to the next pass instead of reporting a landed change as failed.
    if (!garbageCollect()) cleanupDeferred_ = true;
}

DeckTransactionHistoryPublicState Store::recover(
    const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement) {
    auto state = recoverThrowing(expectedSettlement, std::nullopt);
    if (!state) return bare(Status::failed);
    return *state;
}

HistoryResult<DeckTransactionHistoryPublicState> Store::recover(
    const DeckTransactionOpeningSourceClaim& openingSource,
    const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement) {
    return recoverThrowing(expectedSettlement, openingSource);
}

HistoryResult<DeckTransactionHistoryPublicState> Store::recoverThrowing(
    const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement,
    const std::optional<DeckTransactionOpeningSourceClaim>& openingSource) {
    if (pendingManagedRebind_) {
        return recoverManagedBindingChange(expectedSettlement, openingSource);
    }
    bool hasState = exists(statePath_);
    bool hasIntent = exists(intentPath_);
    if (!hasState && !hasIntent) {
        if (openingSource) {
            auto proven = captureManagedManifest(false, openingSource);
            if (!proven) return std::unexpected(proven.error());
        }
        if (expectedSettlement) return bare(Status::failed);
        if (exists(settledIntentPath_)) return bare(Status::failed);
        return bare(Status::uninitialized);
    }
    auto current = captureManagedManifest(false, openingSource);
    if (!current) return std::unexpected(current.error());

    if (!hasIntent) {
        auto envelope = loadEnvelope();
        if (!envelope) return std::unexpected(envelope.error());
        if (envelope->manifestID == current->manifestID) {
            if (auto ok = validate(*envelope); !ok) return std::unexpected(ok.error());
            if (expectedSettlement) {
                auto receipt = settledIntentReceipt(*expectedSettlement, *envelope);
                if (!receipt) return std::unexpected(receipt.error());
                if (!*receipt) return bare(Status::failed);
            }
            collectGarbageAfterInstall();
            Status status = envelope->status == EnvelopeStatus::disabled ? Status::disabled
                            : expectedSettlement                         ? Status::recovered
                                                                         : Status::current;
            return publicState(*envelope, status);
        }
        if (expectedSettlement) return settledBeforeLaterChange(*expectedSettlement, *envelope);
        if (auto recorded = recordOutsideChange(*envelope, *current, openingSource)) {
            return *recorded;
        }
        return disable(current->manifestID, std::nullopt);
    }

    auto intent = readIntent();
    if (!intent) return std::unexpected(intent.error());
    if (expectedSettlement &&
        (!expectedSettlement->wellFormed() || expectedSettlement->intentID != intent->intentID ||
         expectedSettlement->sourceManifestID != intent->sourceManifestID ||
         expectedSettlement->targetManifestID != intent->targetManifestID)) {
        return bare(Status::failed);
    }
    auto found = candidateForManifest(*intent, current->manifestID);
    if (!found) return std::unexpected(found.error());
    if (!*found) return disable(current->manifestID, *intent);
    const Candidate* chosen = *found;
    if (intent->kind == IntentKind::freshBoundary && chosen->envelope == intent->target.envelope) {
        if (auto ok = retainInvalidatedEnvelope(intent->source.envelope); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (auto ok = installSettled(chosen->envelope, *intent); !ok)
        return std::unexpected(ok.error());
    collectGarbageAfterInstall();
    return publicState(chosen->envelope, Status::recovered);
}

HistoryResult<void> Store::installSettled(const Envelope& envelope, const Intent& intent) {
    if (!(intent.binding == binding_) || !DeckHistoryTimeline::validOpaque(intent.intentID)) {
        return refuse(Kind::malformedState);
    }
    SettledIntentResolution resolution;
    if (envelope == intent.source.envelope) {
        resolution = SettledIntentResolution::source;
    } else if (envelope == intent.target.envelope) {
        resolution = SettledIntentResolution::target;
    } else if (envelope.status == EnvelopeStatus::disabled) {
        resolution = SettledIntentResolution::disabledThird;
    } else {
        return refuse(Kind::malformedState);
    }
    SettledIntentReceipt receipt{
        intent.intentID, intent.sourceManifestID,   intent.targetManifestID, envelope.manifestID,
        resolution,      candidate(envelope).sha256};
    // The ledger is computed before anything is written: a ledger that cannot take the receipt
    // leaves every file as it was.
    auto ledger = settledIntentLedgerData(receipt);
    if (!ledger) return std::unexpected(ledger.error());
    if (auto ok = install(envelope, false); !ok) return ok;
    if (auto ok = atomicWrite(platform::asBytes(*ledger), settledIntentPath_); !ok) return ok;
    auto removed = fs::unlinkAt(AT_FDCWD, intentPath_);
    if (!removed && !isMissing(removed.error())) {
        return refuse(Failure::persistence(removed.error()));
    }
    return syncDirectory(storeRoot_);
}

HistoryResult<Store::SettledIntentLedger> Store::loadSettledIntentLedger() {
    if (!exists(settledIntentPath_)) return SettledIntentLedger{};
    auto bytes = readPrivateFile(settledIntentPath_, settledIntentByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto object = parseObjectExactly(*bytes, {"receipts", "version"});
    if (!object) return refuse(Kind::malformedState);
    const auto& receipts = (*object)["receipts"];
    const auto& version = (*object)["version"];
    if (!receipts.is_array() || !version.is_number_integer()) return refuse(Kind::malformedState);
    SettledIntentLedger ledger;
    ledger.version = version.get<std::int64_t>();
    if (ledger.version != schemaVersion) return refuse(Kind::malformedState);
    if (static_cast<std::int64_t>(receipts.size()) > maximumSettledIntentReceipts) {
        return refuse(Kind::malformedState);
    }
    std::set<std::string> seen;
    for (const auto& element : receipts) {
        if (!hasExactKeys(element, {"intentID", "sourceManifestID", "targetManifestID",
                                    "resolvedManifestID", "resolution", "settledEnvelopeSHA256"})) {
            return refuse(Kind::malformedState);
        }
        for (const auto& [key, value] : element.items()) {
            if (!value.is_string()) return refuse(Kind::malformedState);
        }
        SettledIntentReceipt receipt;
        receipt.intentID = element["intentID"].get<std::string>();
        receipt.sourceManifestID = element["sourceManifestID"].get<std::string>();
        receipt.targetManifestID = element["targetManifestID"].get<std::string>();
        receipt.resolvedManifestID = element["resolvedManifestID"].get<std::string>();
        receipt.settledEnvelopeSHA256 = element["settledEnvelopeSHA256"].get<std::string>();
        auto resolution = parseResolution(element["resolution"].get<std::string>());
        if (!resolution) return refuse(Kind::malformedState);
        receipt.resolution = *resolution;
        if (!validReceiptIdentity(receipt) || !seen.insert(receipt.intentID).second) {
            return refuse(Kind::malformedState);
        }
        bool fits = false;
        switch (receipt.resolution) {
            case SettledIntentResolution::source:
                fits = receipt.resolvedManifestID == receipt.sourceManifestID;
                break;
            case SettledIntentResolution::target:
                fits = receipt.resolvedManifestID == receipt.targetManifestID;
                break;
            case SettledIntentResolution::disabledThird:
                fits = receipt.resolvedManifestID != receipt.sourceManifestID &&
                       receipt.resolvedManifestID != receipt.targetManifestID;
                break;
        }
        if (!fits) return refuse(Kind::malformedState);
        ledger.receipts.push_back(std::move(receipt));
    }
    return ledger;
}

HistoryResult<std::string> Store::settledIntentLedgerData(const SettledIntentReceipt& appending) {
    if (!validReceiptIdentity(appending)) return refuse(Kind::malformedState);
    auto ledger = loadSettledIntentLedger();
    if (!ledger) return std::unexpected(ledger.error());
    auto encodeLedger = [](const SettledIntentLedger& l) {
        Json receipts = Json::array();
        for (const auto& receipt : l.receipts)
            receipts.push_back(receipt.toJSON());
        return encode(Json{{"version", l.version}, {"receipts", receipts}});
    };
    for (auto it = ledger->receipts.rbegin(); it != ledger->receipts.rend(); ++it) {
        if (it->intentID != appending.intentID) continue;
        // One intent settles one way only; the same settlement again changes nothing.
        if (*it == appending) return encodeLedger(*ledger);
        return refuse(Kind::malformedState);
    }
    ledger->receipts.push_back(appending);
    if (static_cast<std::int64_t>(ledger->receipts.size()) > maximumSettledIntentReceipts) {
        ledger->receipts.erase(ledger->receipts.begin(),
                               ledger->receipts.end() - maximumSettledIntentReceipts);
    }
    ledger->version = schemaVersion;
    auto bytes = encodeLedger(*ledger);
    if (!bytes) return bytes;
    if (static_cast<std::int64_t>(bytes->size()) > settledIntentByteLimit) {
        return refuse(Kind::oversizedState);
    }
    return bytes;
}

HistoryResult<std::optional<Store::SettledIntentReceipt>> Store::settledIntentReceipt(
    const DeckTransactionSettlementExpectation& expectation, const Envelope& envelope) {
    if (!expectation.wellFormed()) return std::optional<SettledIntentReceipt>();
    std::string digest = candidate(envelope).sha256;
    auto ledger = loadSettledIntentLedger();
    if (!ledger) return std::unexpected(ledger.error());
    for (auto it = ledger->receipts.rbegin(); it != ledger->receipts.rend(); ++it) {
        if (it->intentID == expectation.intentID &&
            it->sourceManifestID == expectation.sourceManifestID &&
            it->targetManifestID == expectation.targetManifestID &&
            it->resolvedManifestID == envelope.manifestID && it->settledEnvelopeSHA256 == digest) {
            return std::optional<SettledIntentReceipt>(*it);
        }
    }
    return std::optional<SettledIntentReceipt>();
}

HistoryResult<DeckTransactionHistoryPublicState> Store::settledBeforeLaterChange(
    const DeckTransactionSettlementExpectation& expectation, const Envelope& envelope) {
    auto receipt = settledIntentReceipt(expectation, envelope);
    if (!receipt) return std::unexpected(receipt.error());
    if (!*receipt) return bare(Status::failed);
    if ((*receipt)->resolution == SettledIntentResolution::disabledThird &&
        envelope.status == EnvelopeStatus::disabled) {
        return publicState(envelope, Status::disabled);
    }
    if ((*receipt)->resolution == SettledIntentResolution::target &&
        envelope.status == EnvelopeStatus::active) {
        return publicState(envelope, Status::recovered);
    }
    return bare(Status::failed);
}

bool Store::resolveOrphanIntent(
    const Envelope& old, const std::optional<DeckTransactionOpeningSourceClaim>& openingSource) {
    if (!pendingManagedRebind_) return false;
    DeckBinding keptBinding = binding_;
    PendingManagedRebind keptRebind = *pendingManagedRebind_;
    binding_ = old.binding;
    pendingManagedRebind_.reset();
    auto decision = recoverThrowing(std::nullopt, openingSource);
    bool resolved =
        decision &&
        (decision->status == Status::recovered || decision->status == Status::disabled) &&
        !exists(intentPath_);
    binding_ = keptBinding;
    pendingManagedRebind_ =
        PendingManagedRebind{stateFileSHA256().value_or(keptRebind.stateSHA256), old.binding};
    return resolved;
}

std::optional<std::string> Store::stateFileSHA256() const {
    auto bytes = readPrivateFile(statePath_, stateByteLimit);
    if (!bytes) return std::nullopt;
    return sha256Hex(*bytes);
}

}  // namespace dudodozo
