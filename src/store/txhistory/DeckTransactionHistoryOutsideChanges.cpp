// Changes made to the managed files outside the application: recorded as an undoable step with
// a receipt that the interface reads, asks about and acknowledges.
#include <chrono>

#include "platform/Fs.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"
#include "store/history/HistoryJson.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
using Status = DeckTransactionHistoryStatus;
namespace fs = platform::fs;

namespace {

std::string outsideChangeInteraction() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Outside changes within one 120-second period share their key and so merge into one step.
    return "outside-change." + std::to_string(seconds / 120);
}

}  // namespace

HistoryResult<std::optional<std::string>> Store::appendOutsideChange(
    DeckHistoryTimeline& timeline, const DeckTransactionManagedManifest& before,
    const DeckTransactionManagedManifest& after) {
    auto stepChanges = changes(before, after);
    if (!stepChanges) return std::unexpected(stepChanges.error());
    if (stepChanges->empty()) return refuse(Kind::invalidManagedManifest);
    std::string interaction = outsideChangeInteraction();
    auto entry = DeckHistoryTimelineEntry::create(
        freshHistoryUUID(), interaction, DeckHistoryTransactionKind::other, interaction,
        before.manifestID, after.manifestID, std::move(*stepChanges));
    if (!entry) return refuse(entry.error());
    DeckHistoryTimeline next = timeline;
    auto appended = next.append(*entry, !sendSealed(timeline));
    if (!appended) return refuse(appended.error());
    auto trimmed = next.trimToReachableBlobBytes(maximumReachableBlobBytes_);
    if (!trimmed) return refuse(trimmed.error());
    timeline = std::move(next);
    switch (appended->outcome) {
        case DeckHistoryAppendOutcome::appended:
            return std::optional<std::string>(entry->entryID());
        case DeckHistoryAppendOutcome::coalesced:
            return trimmed->undoTopEntryID;
        default:
            return std::optional<std::string>();
    }
}

std::optional<DeckTransactionHistoryPublicState> Store::recordOutsideChange(
    const Envelope& envelope, const DeckTransactionManagedManifest& current,
    const std::optional<DeckTransactionOpeningSourceClaim>& openingSource) {
    if (envelope.status != EnvelopeStatus::active || !envelope.timeline) return std::nullopt;
    if (exists(intentPath_)) return std::nullopt;
    auto settled = loadSettledManifest(binding_.managedPaths, true);
    if (!settled || !*settled || (*settled)->manifestID != envelope.manifestID) {
        return std::nullopt;
    }
    auto ledger = loadSettledIntentLedger();
    if (!ledger) return std::nullopt;
    for (const auto& receipt : ledger->receipts) {
        // The deck holds the result of a write the history settled as not landed.
        if (receipt.resolution == SettledIntentResolution::source &&
            receipt.sourceManifestID == envelope.manifestID &&
            receipt.targetManifestID == current.manifestID) {
            return std::nullopt;
        }
    }
    auto captured = captureManagedManifest(true, openingSource);
    if (!captured || captured->manifestID != current.manifestID) return std::nullopt;
    auto timeline = DeckHistoryTimeline::fromSnapshot(*envelope.timeline);
    if (!timeline) return std::nullopt;

    DeckTransactionManagedManifest before = **settled;
    const std::string feedback(DeckTransactionManagedAuthority::editableFeedbackPath);
    auto stateOf =
        [&](const DeckTransactionManagedManifest& m) -> std::optional<DeckHistoryPathState> {
        for (const auto& path : m.paths) {
            if (path.relativePath == feedback) return path.state;
        }
        return std::nullopt;
    };
    auto liveFeedback = stateOf(*captured);
    if (liveFeedback && stateOf(**settled) != liveFeedback) {
        // Every state the history knows takes the feedback file's present content: its changes
        // never form part of an outside-change step.
        auto nodes = timelineNodes(*envelope.timeline, **settled);
        if (!nodes) return std::nullopt;
        auto rebased = rebasedSnapshot(*envelope.timeline, *nodes, {{feedback, *liveFeedback}}, {});
        if (!rebased) return std::nullopt;
        auto rebuilt = DeckHistoryTimeline::fromSnapshot(rebased->snapshot);
        if (!rebuilt) return std::nullopt;
        timeline = std::move(*rebuilt);
        before = rebased->current;
    }
    std::optional<std::string> entryID;
    if (before.manifestID != captured->manifestID) {
        auto appended = appendOutsideChange(*timeline, before, *captured);
        if (!appended) return std::nullopt;
        entryID = *appended;
    }
    Envelope next = activeEnvelope(*timeline);
    if (!verifyReachableBlobs(next)) return std::nullopt;
    if (!install(next, false)) return std::nullopt;
    if (entryID) writeOutsideChangeReceipt(entryID, timeline->currentManifestID(), false);
    (void)garbageCollect();
    DeckTransactionHistoryPublicState state;
    state.status = entryID ? Status::recorded : Status::current;
    if (auto installed = DeckHistoryTimeline::fromSnapshot(*next.timeline)) {
        state.timeline = installed->state();
    }
    return state;
}

void Store::writeOutsideChangeReceipt(const std::optional<std::string>& entryID,
                                      const std::string& manifestID, bool rebind) {
    DeckTransactionOutsideChangeReceipt receipt;
    receipt.receiptID = freshHistoryUUID();
    receipt.entryID = entryID;
    receipt.detectedAt = nowISO8601();
    receipt.manifestID = manifestID;
    if (rebind) receipt.rebind = true;
    auto bytes = encode(receipt.toJSON());
    if (!bytes) return;
    (void)atomicWrite(platform::asBytes(*bytes), storeRoot_ + "/outside-change.json");
}

std::optional<DeckTransactionOutsideChangeReceipt> Store::storedOutsideChangeReceipt() {
    std::string path = storeRoot_ + "/outside-change.json";
    if (!exists(path)) return std::nullopt;
    auto bytes = readPrivateFile(path, outsideChangeByteLimit);
    if (!bytes) return std::nullopt;
    auto object =
        parseObjectWithin(*bytes, {"detectedAt", "entryID", "manifestID", "rebind", "receiptID"});
    if (!object) return std::nullopt;
    auto receiptID = historyjson::requireString(*object, "receiptID");
    auto detectedAt = historyjson::requireString(*object, "detectedAt");
    auto entryID = historyjson::optionalString(*object, "entryID");
    auto manifestID = historyjson::optionalString(*object, "manifestID");
    auto rebind = historyjson::optionalBool(*object, "rebind");
    if (!receiptID || !detectedAt || !entryID || !manifestID || !rebind) return std::nullopt;
    if (!DeckHistoryTimeline::validOpaque(*receiptID) ||
        (*entryID && !DeckHistoryTimeline::validOpaque(**entryID)) ||
        (*manifestID && !DeckHistoryTimeline::validHexDigest(**manifestID))) {
        return std::nullopt;
    }
    return DeckTransactionOutsideChangeReceipt{*receiptID, *entryID, *detectedAt, *manifestID,
                                               *rebind};
}

bool Store::outsideChangeReceiptIsCurrent(const DeckTransactionOutsideChangeReceipt& receipt,
                                          const Envelope& envelope) {
    if (envelope.status != EnvelopeStatus::active || !envelope.timeline) return false;
    auto timeline = DeckHistoryTimeline::fromSnapshot(*envelope.timeline);
    if (!timeline) return false;
    if (receipt.rebind == true) return !receipt.entryID.has_value();
    return receipt.entryID && receipt.manifestID &&
           timeline->state().undoTopEntryID == receipt.entryID;
}

void Store::retireStaleOutsideChange(const Envelope& envelope) {
    std::string path = storeRoot_ + "/outside-change.json";
    auto stored = storedOutsideChangeReceipt();
    if (stored && outsideChangeReceiptIsCurrent(*stored, envelope)) return;
    if (stored || exists(path)) (void)fs::unlinkAt(AT_FDCWD, path);
}

std::optional<DeckTransactionOutsideChangeReceipt> Store::outsideChangeReceipt() {
    auto stored = storedOutsideChangeReceipt();
    if (!stored) return std::nullopt;
    auto envelope = loadEnvelope();
    if (!envelope || !outsideChangeReceiptIsCurrent(*stored, *envelope)) return std::nullopt;
    return stored;
}

std::optional<DeckTransactionOutsideChangeBefore> Store::outsideChangeBefore(
    const std::string& receiptID, const std::string& relativePath) {
    using Before = DeckTransactionOutsideChangeBefore;
    auto stored = storedOutsideChangeReceipt();
    if (!stored) return std::nullopt;
    auto envelope = loadEnvelope();
    if (!envelope || !outsideChangeReceiptIsCurrent(*stored, *envelope) ||
        stored->receiptID != receiptID || !stored->entryID) {
        return std::nullopt;
    }
    auto again = loadEnvelope();
    if (!again || !again->timeline) return std::nullopt;
    const auto& snapshot = *again->timeline;
    if (snapshot.cursor < 1 ||
        snapshot.cursor > static_cast<std::int64_t>(snapshot.entries.size())) {
        return std::nullopt;
    }
    const auto& entry = snapshot.entries[static_cast<std::size_t>(snapshot.cursor - 1)];
    if (entry.entryID() != *stored->entryID) return std::nullopt;
    for (const auto& change : entry.changes()) {
        if (change.relativePath() != relativePath) continue;
        if (change.before().isAbsent()) return Before{Before::Kind::absent, {}};
        auto bytes = readBlob(change.before().reference(), true);
        if (!bytes) return std::nullopt;
        return Before{Before::Kind::file, std::move(*bytes)};
    }
    return Before{Before::Kind::unchanged, {}};
}

bool Store::acknowledgeOutsideChange(const std::string& receiptID) {
    auto stored = storedOutsideChangeReceipt();
    if (!stored || stored->receiptID != receiptID) return false;
    if (!fs::unlinkAt(AT_FDCWD, storeRoot_ + "/outside-change.json")) return false;
    (void)syncDirectory(storeRoot_);
    return true;
}

}  // namespace dudodozo
