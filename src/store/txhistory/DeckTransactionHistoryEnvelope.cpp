// The state envelope (state.json) and the prepared intent (prepared-intent.json): loading,
// validation, installation and the public state.
#include "store/txhistory/DeckTransactionHistoryInternal.h"
#include "store/history/HistoryJson.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
namespace fs = platform::fs;

HistoryResult<DeckHistoryTimeline> Store::timelineFromSnapshot(
    const DeckHistoryTimelineSnapshot& snapshot) const {
    auto timeline = DeckHistoryTimeline::fromSnapshot(snapshot);
    if (!timeline) return refuse(Kind::malformedState);
    return std::move(*timeline);
}

Store::Envelope Store::activeEnvelope(const DeckHistoryTimeline& timeline) const {
    Envelope envelope;
    envelope.version = schemaVersion;
    envelope.binding = binding_;
    envelope.status = EnvelopeStatus::active;
    envelope.manifestID = timeline.currentManifestID();
    envelope.timeline = timeline.snapshot();
    return envelope;
}

HistoryResult<void> Store::requireReachableBlobBytesWithinLimit(const Envelope& target) const {
    auto check = DeckHistoryTimeline::fromSnapshot(*target.timeline);
    if (!check) return refuse(Kind::oversizedState);
    auto reachable = check->reachableBlobByteCount();
    if (!reachable || *reachable > maximumReachableBlobBytes_) return refuse(Kind::oversizedState);
    return {};
}

Store::Envelope Store::disabledEnvelope(const std::string& manifestID) const {
    Envelope envelope;
    envelope.binding = binding_;
    envelope.status = EnvelopeStatus::disabled;
    envelope.manifestID = manifestID;
    return envelope;
}

Store::Candidate Store::candidate(const Envelope& envelope) {
    // An envelope built or read by the store always encodes: its strings came from valid UTF-8.
    auto bytes = platform::writeCanonicalJson(envelope.toJSON()).value_or(std::string());
    return Candidate{sha256Hex(platform::asBytes(bytes)), envelope};
}

HistoryResult<void> Store::validate(const Envelope& envelope) {
    if (envelope.version != schemaVersion) return refuse(Kind::malformedState);
    if (!(envelope.binding == binding_)) return refuse(Kind::malformedState);
    if (!DeckHistoryTimeline::validHexDigest(envelope.manifestID)) {
        return refuse(Kind::malformedState);
    }
    if (envelope.status == EnvelopeStatus::disabled) {
        if (envelope.timeline) return refuse(Kind::malformedState);
        return {};
    }
    if (!envelope.timeline) return refuse(Kind::malformedState);
    auto timeline = timelineFromSnapshot(*envelope.timeline);
    if (!timeline) return std::unexpected(timeline.error());
    if (timeline->currentManifestID() != envelope.manifestID ||
        envelope.timeline->maximumEntries != maximumEntries_) {
        return refuse(Kind::malformedState);
    }
    auto reachable = timeline->reachableBlobByteCount();
    if (!reachable) return refuse(Kind::malformedState);
    if (*reachable > maximumReachableBlobBytes_) return refuse(Kind::oversizedState);
    return {};
}

HistoryResult<void> Store::validate(const Candidate& candidate) {
    auto bytes = encode(candidate.envelope.toJSON());
    if (!bytes) return std::unexpected(bytes.error());
    if (sha256Hex(platform::asBytes(*bytes)) != candidate.sha256) {
        return refuse(Kind::malformedState);
    }
    if (auto ok = validate(candidate.envelope); !ok) return ok;
    return verifyReachableBlobs(candidate.envelope);
}

HistoryResult<Store::Envelope> Store::loadEnvelope() {
    if (!exists(statePath_)) return refuse(Kind::disabled);
    auto bytes = readPrivateFile(statePath_, stateByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto object = parseObjectWithin(*bytes, kEnvelopeKeys);
    if (!object) return refuse(Kind::malformedState);
    auto envelope = Envelope::fromJSON(*object);
    if (!envelope) return refuse(Kind::malformedState);
    if (auto ok = validate(*envelope); !ok) return std::unexpected(ok.error());
    if (auto ok = verifyReachableBlobs(*envelope); !ok) return std::unexpected(ok.error());
    return std::move(*envelope);
}

std::optional<Store::Envelope> Store::persistedEnvelope() {
    if (!exists(statePath_)) return std::nullopt;
    auto bytes = readPrivateFile(statePath_, stateByteLimit);
    if (!bytes) return std::nullopt;
    auto object = parseObjectWithin(*bytes, kEnvelopeKeys);
    if (!object) return std::nullopt;
    auto envelope = Envelope::fromJSON(*object);
    if (!envelope || envelope->version != schemaVersion) return std::nullopt;
    return std::move(*envelope);
}

HistoryResult<Store::Envelope> Store::loadActiveEnvelope(const std::string& expectedManifestID) {
    auto envelope = loadEnvelope();
    if (!envelope) return envelope;
    if (envelope->status != EnvelopeStatus::active) return refuse(Kind::disabled);
    if (envelope->manifestID != expectedManifestID) return refuse(Kind::staleState);
    return envelope;
}

HistoryResult<DeckHistoryTimeline> Store::timeline(const Envelope& envelope) {
    if (auto ok = validate(envelope); !ok) return std::unexpected(ok.error());
    if (envelope.status == EnvelopeStatus::disabled) return refuse(Kind::disabled);
    return timelineFromSnapshot(*envelope.timeline);
}

HistoryResult<void> Store::install(const Envelope& envelope, bool removingIntent) {
    if (auto ok = validate(envelope); !ok) return ok;
    auto bytes = encode(envelope.toJSON());
    if (!bytes) return std::unexpected(bytes.error());
    if (static_cast<std::int64_t>(bytes->size()) > stateByteLimit) {
        return refuse(Kind::oversizedState);
    }
    if (auto written = atomicWrite(platform::asBytes(*bytes), statePath_); !written) {
        return written;
    }
    if (removingIntent) (void)fs::unlinkAt(AT_FDCWD, intentPath_);
    auto synced = syncDirectory(storeRoot_);
    // The new state is in place whatever the flush answered; keep what depends on it in step.
    retainSettledManifest(envelope);
    retireStaleOutsideChange(envelope);
    return synced;
}

HistoryResult<void> Store::writeIntent(const Intent& intent) {
    auto bytes = encode(intent.toJSON());
    if (!bytes) return std::unexpected(bytes.error());
    if (static_cast<std::int64_t>(bytes->size()) > intentByteLimit) {
        return refuse(Kind::oversizedState);
    }
    return atomicWrite(platform::asBytes(*bytes), intentPath_);
}

HistoryResult<std::string> Store::writeFreshIntent(IntentKind kind,
                                                   const std::string& sourceManifestID,
                                                   const std::string& targetManifestID,
                                                   const Envelope& source, const Envelope& target) {
    Intent intent;
    intent.intentID = freshHistoryUUID();
    intent.binding = binding_;
    intent.kind = kind;
    intent.sourceManifestID = sourceManifestID;
    intent.targetManifestID = targetManifestID;
    intent.source = candidate(source);
    intent.target = candidate(target);
    if (auto written = writeIntent(intent); !written) return std::unexpected(written.error());
    return std::move(intent.intentID);
}

HistoryResult<Store::Intent> Store::readIntent() {
    auto bytes = readPrivateFile(intentPath_, intentByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto object = parseObjectWithin(*bytes, kIntentKeys);
    if (!object) return refuse(Kind::malformedState);
    auto intent = Intent::fromJSON(*object);
    if (!intent || intent->version != schemaVersion || !(intent->binding == binding_) ||
        !DeckHistoryTimeline::validOpaque(intent->intentID) ||
        !DeckHistoryTimeline::validHexDigest(intent->sourceManifestID) ||
        !DeckHistoryTimeline::validHexDigest(intent->targetManifestID) ||
        intent->sourceManifestID == intent->targetManifestID) {
        return refuse(Kind::malformedState);
    }
    if (auto ok = validate(intent->source); !ok) return std::unexpected(ok.error());
    if (auto ok = validate(intent->target); !ok) return std::unexpected(ok.error());
    if (intent->source.envelope.manifestID != intent->sourceManifestID ||
        intent->target.envelope.manifestID != intent->targetManifestID) {
        return refuse(Kind::malformedState);
    }
    return std::move(*intent);
}

DeckTransactionHistoryPublicState Store::publicState(const Envelope& envelope,
                                                     DeckTransactionHistoryStatus status) {
    DeckTransactionHistoryPublicState state;
    state.status = status;
    if (envelope.status == EnvelopeStatus::active && envelope.timeline) {
        if (auto timeline = DeckHistoryTimeline::fromSnapshot(*envelope.timeline)) {
            state.timeline = timeline->state();
            return state;
        }
    }
    state.disabledManifestID = envelope.manifestID;
    return state;
}

}  // namespace dudodozo
