// Undo and redo through the store, and the send seal.
#include <algorithm>

#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
using Status = DeckTransactionHistoryStatus;

HistoryResult<std::vector<DeckTransactionReplayPath>> Store::replayTargets(
    const std::vector<DeckHistoryPathChange>& changeList) {
    std::vector<DeckTransactionReplayPath> targets;
    for (const auto& change : changeList) {
        if (std::find(binding_.managedPaths.begin(), binding_.managedPaths.end(),
                      change.relativePath()) == binding_.managedPaths.end()) {
            return refuse(Kind::invalidManagedManifest);
        }
        if (change.after().isAbsent()) {
            targets.push_back({change.relativePath(), DeckTransactionReplayPathState::absent()});
            continue;
        }
        const auto& reference = change.after().reference();
        auto bytes = readBlob(reference, true);
        if (!bytes) return std::unexpected(bytes.error());
        targets.push_back({change.relativePath(), DeckTransactionReplayPathState::file(
                                                      std::move(*bytes), reference.permissions())});
    }
    return targets;
}

HistoryResult<DeckTransactionPreparedCommand> Store::prepareCommand(
    const DeckHistoryCommandRequest& request) {
    if (exists(intentPath_)) return refuse(Kind::staleState);
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    auto envelope = loadActiveEnvelope(current->manifestID);
    if (!envelope) return std::unexpected(envelope.error());
    auto timeline = this->timeline(*envelope);
    if (!timeline) return std::unexpected(timeline.error());
    auto preparation = timeline->prepare(request);
    if (!preparation) return refuse(preparation.error());
    if (!preparation->isPlanned()) {
        const auto& result = preparation->replayedResult();
        auto targets = replayTargets(result.changes);
        if (!targets) return std::unexpected(targets.error());
        return DeckTransactionPreparedCommand{std::nullopt, result, std::move(*targets), true};
    }
    const auto& plan = preparation->plan();
    auto targets = replayTargets(plan.changes);
    if (!targets) return std::unexpected(targets.error());
    auto result = timeline->settle(plan, plan.targetManifestID);
    if (!result) return refuse(result.error());
    Envelope target = activeEnvelope(*timeline);
    if (auto ok = requireReachableBlobBytesWithinLimit(target); !ok) {
        return std::unexpected(ok.error());
    }
    auto intentID = writeFreshIntent(IntentKind::command, plan.sourceManifestID,
                                     plan.targetManifestID, *envelope, target);
    if (!intentID) return std::unexpected(intentID.error());
    return DeckTransactionPreparedCommand{std::move(*intentID), std::move(*result),
                                          std::move(*targets), false};
}

HistoryResult<DeckTransactionHistoryPublicState> Store::settleCommand(
    const DeckTransactionPreparedCommand& command) {
    if (command.intentID) {
        auto installed = settleIntent(*command.intentID, command.result.sourceManifestID,
                                      command.result.targetManifestID);
        if (!installed) return std::unexpected(installed.error());
        return publicState(*installed, Status::current);
    }
    auto envelope = loadActiveEnvelope(command.result.targetManifestID);
    if (!envelope) return std::unexpected(envelope.error());
    return publicState(*envelope, Status::replayed);
}

HistoryResult<std::optional<DeckHistoryTimelineEntry>> Store::undoTopEntry() {
    auto envelope = loadEnvelope();
    if (!envelope) return std::unexpected(envelope.error());
    auto timeline = this->timeline(*envelope);
    if (!timeline) return std::unexpected(timeline.error());
    if (timeline->cursor() == 0) return std::optional<DeckHistoryTimelineEntry>();
    return std::optional<DeckHistoryTimelineEntry>(
        timeline->entries()[static_cast<std::size_t>(timeline->cursor() - 1)]);
}

// ---- Send seal -------------------------------------------------------------------------------

HistoryResult<bool> Store::sealSendStep(const std::string& entryID) {
    if (!DeckHistoryTimeline::validOpaque(entryID)) return false;
    auto top = undoTopEntry();
    if (!top) return std::unexpected(top.error());
    if (!*top || (*top)->entryID() != entryID) return false;
    auto bytes = encode(Json{{"version", 1}, {"entryID", entryID}});
    if (!bytes) return false;
    return atomicWrite(platform::asBytes(*bytes), storeRoot_ + "/send-seal.json").has_value();
}

std::optional<std::string> Store::sendSealEntryID() {
    std::string path = storeRoot_ + "/send-seal.json";
    if (!exists(path)) return std::nullopt;
    auto bytes = readPrivateFile(path, sendSealByteLimit);
    if (!bytes) return std::nullopt;
    auto object = parseObjectWithin(*bytes, {"entryID", "version"});
    if (!object) return std::nullopt;
    auto version = platform::int64Member(*object, "version");
    auto entryID = platform::stringMember(*object, "entryID");
    if (!version || !entryID || *version != 1 || !DeckHistoryTimeline::validOpaque(*entryID)) {
        return std::nullopt;
    }
    return entryID;
}

bool Store::isSendSealed(const std::string& entryID) {
    auto sealed = sendSealEntryID();
    return sealed && *sealed == entryID;
}

bool Store::sendSealed(const DeckHistoryTimeline& timeline) {
    auto top = timeline.state().undoTopEntryID;
    if (!top) return false;
    auto sealed = sendSealEntryID();
    return sealed && *sealed == *top;
}

}  // namespace dudodozo
