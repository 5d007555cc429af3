// Recording a deck write: prepare (blobs, timeline step, intent), settle and abandon.
#include <algorithm>
#include <map>

#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;

HistoryResult<std::vector<DeckHistoryPathChange>> Store::changes(
    const DeckTransactionManagedManifest& before, const DeckTransactionManagedManifest& after) {
    if (before.paths.size() != after.paths.size()) return refuse(Kind::invalidManagedManifest);
    std::vector<DeckHistoryPathChange> result;
    for (std::size_t i = 0; i < before.paths.size(); ++i) {
        if (before.paths[i].relativePath != after.paths[i].relativePath) {
            return refuse(Kind::invalidManagedManifest);
        }
        if (before.paths[i].state == after.paths[i].state) continue;
        auto change = DeckHistoryPathChange::create(before.paths[i].relativePath,
                                                    before.paths[i].state, after.paths[i].state);
        if (!change) return refuse(change.error());
        result.push_back(std::move(*change));
    }
    return result;
}

HistoryResult<DeckTransactionPreparedAppend> Store::recordStep(
    const DeckTransactionManagedManifest& before, const DeckTransactionManagedManifest& after,
    const std::string& entryID, const std::string& interactionID, DeckHistoryTransactionKind kind,
    const std::optional<std::string>& coalescingKey, bool allowCoalescing) {
    auto envelope = loadActiveEnvelope(before.manifestID);
    if (!envelope) return std::unexpected(envelope.error());
    auto timeline = this->timeline(*envelope);
    if (!timeline) return std::unexpected(timeline.error());
    auto stepChanges = changes(before, after);
    if (!stepChanges) return std::unexpected(stepChanges.error());
    auto entry = DeckHistoryTimelineEntry::create(entryID, interactionID, kind, coalescingKey,
                                                  before.manifestID, after.manifestID,
                                                  std::move(*stepChanges));
    if (!entry) return refuse(entry.error());
    bool coalesce = allowCoalescing && !sendSealed(*timeline);
    auto appended = timeline->append(*entry, coalesce);
    if (!appended) return refuse(appended.error());
    auto trimmed = timeline->trimToReachableBlobBytes(maximumReachableBlobBytes_);
    if (!trimmed) return refuse(trimmed.error());
    auto intentID = writeFreshIntent(IntentKind::append, before.manifestID, after.manifestID,
                                     *envelope, activeEnvelope(*timeline));
    if (!intentID) return std::unexpected(intentID.error());
    return DeckTransactionPreparedAppend{std::move(*intentID), before.manifestID, after.manifestID,
                                         DeckHistoryAppendResult{appended->outcome, *trimmed}};
}

HistoryResult<std::vector<DeckTransactionReplayPath>> Store::sortedManagedChanges(
    const std::vector<DeckTransactionReplayPath>& changeList) const {
    if (changeList.empty()) return refuse(Kind::staleState);
    std::vector<DeckTransactionReplayPath> sorted = changeList;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return historyPathLess(a.relativePath, b.relativePath);
    });
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0 && historyPathEqual(sorted[i - 1].relativePath, sorted[i].relativePath)) {
            return refuse(Kind::staleState);
        }
        if (std::find(binding_.managedPaths.begin(), binding_.managedPaths.end(),
                      sorted[i].relativePath) == binding_.managedPaths.end()) {
            return refuse(Kind::staleState);
        }
    }
    return sorted;
}

HistoryResult<DeckHistoryPathState> Store::storedPathState(
    const DeckTransactionReplayPathState& state) {
    if (state.isAbsent()) return DeckHistoryPathState::absent();
    const auto& data = *state.data;
    if (static_cast<std::int64_t>(data.size()) > maximumFileBytes_) {
        return refuse(Kind::oversizedState);
    }
    std::string digest = sha256Hex(data);
    if (auto stored = storeBlob(data, digest); !stored) return std::unexpected(stored.error());
    auto reference = DeckHistoryBlobReference::create(
        digest, static_cast<std::int64_t>(data.size()), state.permissions);
    if (!reference) return refuse(reference.error());
    return DeckHistoryPathState::blob(std::move(*reference));
}

HistoryResult<DeckTransactionPreparedWrite> Store::prepareWrite(
    const std::vector<DeckTransactionReplayPath>& changeList, const std::string& entryID,
    const std::string& interactionID, DeckHistoryTransactionKind kind,
    const std::optional<std::string>& coalescingKey, bool allowCoalescing, bool unrecorded) {
    auto sorted = sortedManagedChanges(changeList);
    if (!sorted) return std::unexpected(sorted.error());
    if (exists(intentPath_)) return refuse(Kind::staleState);

    auto before = captureManagedManifest(false, std::nullopt);
    if (!before) return std::unexpected(before.error());
    std::map<std::string, DeckHistoryPathState> index;
    for (const auto& path : before->paths)
        index.insert_or_assign(path.relativePath, path.state);

    std::vector<DeckTransactionReplayPath> targets;
    for (const auto& change : *sorted) {
        auto state = storedPathState(change.state);
        if (!state) return std::unexpected(state.error());
        auto known = index.find(change.relativePath);
        if (known != index.end() && known->second == *state) continue;
        index.insert_or_assign(change.relativePath, *state);
        targets.push_back(change);
    }
    if (targets.empty()) return refuse(Kind::invalidManagedManifest);

    {
        auto root = openBoundDeckRoot();
        if (!root) return std::unexpected(root.error());
        for (const auto& target : targets) {
            auto found =
                std::find_if(before->paths.begin(), before->paths.end(),
                             [&](const auto& p) { return p.relativePath == target.relativePath; });
            if (found == before->paths.end()) return refuse(Kind::invalidManagedManifest);
            if (!found->state.isBlob()) continue;
            // The replaced content is stored here, and only here, before the intent names it.
            auto reread = readManagedPath(target.relativePath, root->get(), true);
            if (!reread) return std::unexpected(reread.error());
            if (!(*reread == found->state)) return refuse(Kind::staleState);
        }
        if (auto ok = verifyBoundDeckRoot(root->get()); !ok) return std::unexpected(ok.error());
    }

    std::vector<DeckTransactionManagedPath> afterPaths;
    for (const auto& path : binding_.managedPaths)
        afterPaths.push_back({path, index.at(path)});
    auto after = manifest(std::move(afterPaths));

    if (unrecorded) {
        std::set<std::string> written;
        for (const auto& target : targets)
            written.insert(target.relativePath);
        auto append = prepareUnrecordedCandidates(*before, after, written);
        if (!append) return std::unexpected(append.error());
        return DeckTransactionPreparedWrite{std::move(*append), std::move(targets)};
    }

    if (auto ok = validate(*before, false); !ok) return std::unexpected(ok.error());
    if (auto ok = validate(after, false); !ok) return std::unexpected(ok.error());
    auto stepChanges = changes(*before, after);
    if (!stepChanges) return std::unexpected(stepChanges.error());
    for (const auto& change : *stepChanges) {
        for (const auto* state : {&change.before(), &change.after()}) {
            if (!state->isBlob()) continue;
            if (auto ok = verifyBlob(state->reference()); !ok) return std::unexpected(ok.error());
        }
    }
    if (before->manifestID == after.manifestID || exists(intentPath_)) {
        return refuse(Kind::invalidManagedManifest);
    }
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    if (current->manifestID != before->manifestID) return refuse(Kind::staleState);
    auto append =
        recordStep(*before, after, entryID, interactionID, kind, coalescingKey, allowCoalescing);
    if (!append) return std::unexpected(append.error());
    return DeckTransactionPreparedWrite{std::move(*append), std::move(targets)};
}

HistoryResult<DeckTransactionPreparedAppend> Store::prepareAppend(
    const DeckTransactionManagedManifest& before, const DeckTransactionManagedManifest& after,
    const std::string& entryID, const std::string& interactionID, DeckHistoryTransactionKind kind,
    const std::optional<std::string>& coalescingKey, bool allowCoalescing) {
    if (auto ok = validate(before, true); !ok) return std::unexpected(ok.error());
    if (auto ok = validate(after, true); !ok) return std::unexpected(ok.error());
    if (before.manifestID == after.manifestID || exists(intentPath_)) {
        return refuse(Kind::invalidManagedManifest);
    }
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    if (current->manifestID != before.manifestID) return refuse(Kind::staleState);
    return recordStep(before, after, entryID, interactionID, kind, coalescingKey, allowCoalescing);
}

HistoryResult<DeckTransactionHistoryPublicState> Store::recordAppliedChange(
    const DeckTransactionManagedManifest& before, const std::string& entryID,
    const std::string& interactionID, DeckHistoryTransactionKind kind,
    const std::optional<std::string>& coalescingKey, bool allowCoalescing) {
    auto after = captureManagedManifest(true, std::nullopt);
    if (!after) return std::unexpected(after.error());
    if (auto ok = validate(before, true); !ok) return std::unexpected(ok.error());
    if (auto ok = validate(*after, true); !ok) return std::unexpected(ok.error());
    if (before.manifestID == after->manifestID || exists(intentPath_)) {
        return refuse(Kind::invalidManagedManifest);
    }
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    if (current->manifestID != before.manifestID && current->manifestID != after->manifestID) {
        return refuse(Kind::staleState);
    }
    auto append =
        recordStep(before, *after, entryID, interactionID, kind, coalescingKey, allowCoalescing);
    if (!append) return std::unexpected(append.error());
    auto installed = settleIntent(append->intentID, before.manifestID, after->manifestID);
    if (!installed) return std::unexpected(installed.error());
    return publicState(*installed, installed->manifestID == after->manifestID
                                       ? DeckTransactionHistoryStatus::recorded
                                       : DeckTransactionHistoryStatus::current);
}

HistoryResult<Store::Envelope> Store::settleIntent(const std::string& intentID,
                                                   const std::string& expectedSource,
                                                   const std::string& expectedTarget) {
    auto intent = readIntent();
    if (!intent) return std::unexpected(intent.error());
    if (intent->intentID != intentID || intent->sourceManifestID != expectedSource ||
        intent->targetManifestID != expectedTarget) {
        return refuse(Kind::staleState);
    }
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    auto chosen = candidateForManifest(*intent, current->manifestID);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) {
        if (auto disabled = disable(current->manifestID, *intent); !disabled) {
            return std::unexpected(disabled.error());
        }
        return refuse(Kind::staleState);
    }
    if (auto ok = installSettled((*chosen)->envelope, *intent); !ok) {
        return std::unexpected(ok.error());
    }
    collectGarbageAfterInstall();
    return (*chosen)->envelope;
}

HistoryResult<const Store::Candidate*> Store::candidateForManifest(const Intent& intent,
                                                                   const std::string& manifestID) {
    const Candidate* chosen = nullptr;
    if (manifestID == intent.sourceManifestID) {
        chosen = &intent.source;
    } else if (manifestID == intent.targetManifestID) {
        chosen = &intent.target;
    } else {
        return nullptr;
    }
    if (auto ok = validate(*chosen); !ok) return std::unexpected(ok.error());
    if (chosen->envelope.manifestID != manifestID) return refuse(Kind::malformedState);
    return chosen;
}

HistoryResult<DeckTransactionHistoryPublicState> Store::settleAppend(
    const DeckTransactionPreparedAppend& append) {
    auto installed = settleIntent(append.intentID, append.beforeManifestID, append.afterManifestID);
    if (!installed) return std::unexpected(installed.error());
    return publicState(*installed, installed->manifestID == append.afterManifestID
                                       ? DeckTransactionHistoryStatus::recorded
                                       : DeckTransactionHistoryStatus::current);
}

HistoryResult<void> Store::abandon(const std::string& intentID) {
    auto intent = readIntent();
    if (!intent) return std::unexpected(intent.error());
    if (intent->intentID != intentID) return refuse(Kind::staleState);
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    if (current->manifestID != intent->sourceManifestID) return refuse(Kind::staleState);
    if (auto ok = installSettled(intent->source.envelope, *intent); !ok) return ok;
    collectGarbageAfterInstall();
    return {};
}

HistoryResult<DeckTransactionPreparedAppend> Store::prepareUnrecordedCandidates(
    const DeckTransactionManagedManifest& before, const DeckTransactionManagedManifest& after,
    const std::set<std::string>& paths) {
    if (auto ok = validate(before, false); !ok) return std::unexpected(ok.error());
    if (auto ok = validate(after, false); !ok) return std::unexpected(ok.error());
    auto stepChanges = changes(before, after);
    if (!stepChanges) return std::unexpected(stepChanges.error());
    if (stepChanges->empty() || before.manifestID == after.manifestID) {
        return refuse(Kind::invalidManagedManifest);
    }
    for (const auto& change : *stepChanges) {
        if (!paths.contains(change.relativePath())) return refuse(Kind::invalidManagedManifest);
    }
    if (exists(intentPath_)) return refuse(Kind::invalidManagedManifest);
    for (const auto& change : *stepChanges) {
        for (const auto* state : {&change.before(), &change.after()}) {
            if (!state->isBlob()) continue;
            if (auto ok = verifyBlob(state->reference()); !ok) return std::unexpected(ok.error());
        }
    }
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    if (current->manifestID != before.manifestID) return refuse(Kind::staleState);
    auto envelope = loadActiveEnvelope(before.manifestID);
    if (!envelope) return std::unexpected(envelope.error());
    auto timeline = this->timeline(*envelope);
    if (!timeline) return std::unexpected(timeline.error());
    auto snapshot = timeline->snapshot();
    auto nodes = timelineNodes(snapshot, *current);
    if (!nodes) return std::unexpected(nodes.error());
    TimelineNode live;
    for (const auto& path : after.paths) {
        if (paths.contains(path.relativePath)) live.insert_or_assign(path.relativePath, path.state);
    }
    auto rebased = rebasedSnapshot(snapshot, *nodes, live, {});
    if (!rebased) return std::unexpected(rebased.error());
    auto rebasedTimeline = timelineFromSnapshot(rebased->snapshot);
    if (!rebasedTimeline) return std::unexpected(rebasedTimeline.error());
    if (rebasedTimeline->currentManifestID() != after.manifestID) {
        return refuse(Kind::malformedState);
    }
    Envelope target = activeEnvelope(*rebasedTimeline);
    if (auto ok = requireReachableBlobBytesWithinLimit(target); !ok) {
        return std::unexpected(ok.error());
    }
    auto intentID = writeFreshIntent(IntentKind::append, before.manifestID, after.manifestID,
                                     *envelope, target);
    if (!intentID) return std::unexpected(intentID.error());
    return DeckTransactionPreparedAppend{
        std::move(*intentID), before.manifestID, after.manifestID,
        DeckHistoryAppendResult{DeckHistoryAppendOutcome::unrecorded, rebasedTimeline->state()}};
}

}  // namespace dudodozo
