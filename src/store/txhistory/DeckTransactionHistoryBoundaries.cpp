// Fresh boundaries, reset from the current deck, restart and disabling of a history, retired
// copies of given-up states, and the read-only check of the current state.
#include <algorithm>
#include <map>

#include "model/CorvantWorkspace.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
using Status = DeckTransactionHistoryStatus;

std::string Store::retiredStatePath(const Envelope& envelope) const {
    return storeRoot_ + "/retired-state-" + candidate(envelope).sha256 + ".json";
}

HistoryResult<void> Store::retainInvalidatedEnvelope(const Envelope& envelope) {
    auto bytes = encode(envelope.toJSON());
    if (!bytes) return std::unexpected(bytes.error());
    // Named by its own digest: an existing copy already holds exactly these bytes.
    std::string path =
        storeRoot_ + "/retired-state-" + sha256Hex(platform::asBytes(*bytes)) + ".json";
    if (exists(path)) return {};
    return atomicWrite(platform::asBytes(*bytes), path);
}

HistoryResult<void> Store::writeInvalidation(const std::string& manifestID,
                                             const std::string& reason) {
    auto bytes = encode(
        Json{{"detectedAt", nowISO8601()}, {"observedManifestID", manifestID}, {"reason", reason}});
    if (!bytes) return std::unexpected(bytes.error());
    return atomicWrite(platform::asBytes(*bytes), storeRoot_ + "/invalidation.json");
}

HistoryResult<DeckTransactionHistoryPublicState> Store::disable(
    const std::string& manifestID, const std::optional<Intent>& resolving) {
    if (!DeckHistoryTimeline::validHexDigest(manifestID)) {
        return refuse(Kind::invalidManagedManifest);
    }
    if (resolving) {
        if (auto ok = retainInvalidatedEnvelope(resolving->source.envelope); !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = retainInvalidatedEnvelope(resolving->target.envelope); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (exists(statePath_)) {
        auto persisted = loadEnvelope();
        if (!persisted) return std::unexpected(persisted.error());
        if (auto ok = retainInvalidatedEnvelope(*persisted); !ok)
            return std::unexpected(ok.error());
    }
    if (auto ok = writeInvalidation(manifestID,
                                    resolving ? "pending-transaction-matched-neither-candidate"
                                              : "managed-manifest-changed-outside-timeline");
        !ok) {
        return std::unexpected(ok.error());
    }
    Envelope disabled = disabledEnvelope(manifestID);
    auto installed = resolving ? installSettled(disabled, *resolving) : install(disabled, true);
    if (!installed) return std::unexpected(installed.error());
    collectGarbageAfterInstall();
    return DeckTransactionHistoryPublicState{Status::disabled, std::nullopt, manifestID};
}

HistoryResult<DeckTransactionPreparedFreshBoundary> Store::prepareFreshBoundary(
    const std::vector<DeckTransactionReplayPath>& changeList) {
    auto sorted = sortedManagedChanges(changeList);
    if (!sorted) return std::unexpected(sorted.error());
    if (exists(intentPath_)) return refuse(Kind::staleState);
    auto current = captureManagedManifest(true, std::nullopt);
    if (!current) return std::unexpected(current.error());
    auto persisted = loadEnvelope();
    if (!persisted) return std::unexpected(persisted.error());
    if (persisted->manifestID != current->manifestID) return refuse(Kind::staleState);

    std::map<std::string, DeckHistoryPathState> index;
    for (const auto& path : current->paths)
        index.insert_or_assign(path.relativePath, path.state);
    std::vector<DeckTransactionReplayPath> targets;
    for (const auto& change : *sorted) {
        auto state = storedPathState(change.state);
        if (!state) return std::unexpected(state.error());
        if (index.at(change.relativePath) == *state) continue;
        index.insert_or_assign(change.relativePath, *state);
        targets.push_back(change);
    }
    if (targets.empty()) {
        return DeckTransactionPreparedFreshBoundary{
            std::nullopt, current->manifestID, current->manifestID, {}};
    }
    std::vector<DeckTransactionManagedPath> paths;
    for (const auto& path : binding_.managedPaths)
        paths.push_back({path, index.at(path)});
    auto target = manifest(std::move(paths));
    auto timeline = DeckHistoryTimeline::create(target.manifestID, maximumEntries_);
    if (!timeline) return refuse(timeline.error());
    auto intentID = writeFreshIntent(IntentKind::freshBoundary, current->manifestID,
                                     target.manifestID, *persisted, activeEnvelope(*timeline));
    if (!intentID) return std::unexpected(intentID.error());
    return DeckTransactionPreparedFreshBoundary{std::move(*intentID), current->manifestID,
                                                target.manifestID, std::move(targets)};
}

HistoryResult<DeckTransactionHistoryPublicState> Store::settleFreshBoundary(
    const DeckTransactionPreparedFreshBoundary& boundary, bool writerAccepted) {
    if (boundary.intentID && !writerAccepted) {
        if (auto ok = abandon(*boundary.intentID); !ok) return std::unexpected(ok.error());
        return recoverThrowing(std::nullopt, std::nullopt);
    }
    if (boundary.intentID) {
        auto intent = readIntent();
        if (!intent) return std::unexpected(intent.error());
        if (intent->kind != IntentKind::freshBoundary || intent->intentID != *boundary.intentID ||
            intent->sourceManifestID != boundary.sourceManifestID ||
            intent->targetManifestID != boundary.targetManifestID) {
            return refuse(Kind::staleState);
        }
        auto current = captureManagedManifest(false, std::nullopt);
        if (!current) return std::unexpected(current.error());
        if (current->manifestID == boundary.targetManifestID) {
            if (auto ok = retainInvalidatedEnvelope(intent->source.envelope); !ok) {
                return std::unexpected(ok.error());
            }
            auto installed = settleIntent(*boundary.intentID, boundary.sourceManifestID,
                                          boundary.targetManifestID);
            if (!installed) return std::unexpected(installed.error());
            return publicState(*installed, Status::current);
        }
        if (current->manifestID == boundary.sourceManifestID) return refuse(Kind::staleState);
        if (auto disabled = disable(current->manifestID, *intent); !disabled) {
            return std::unexpected(disabled.error());
        }
        return refuse(Kind::staleState);
    }
    if (boundary.sourceManifestID != boundary.targetManifestID) {
        return refuse(Kind::malformedState);
    }
    auto current = captureManagedManifest(true, std::nullopt);
    if (!current) return std::unexpected(current.error());
    if (current->manifestID != boundary.targetManifestID) return refuse(Kind::staleState);
    auto persisted = loadEnvelope();
    if (!persisted) return std::unexpected(persisted.error());
    if (persisted->manifestID != current->manifestID) return refuse(Kind::staleState);
    if (!writerAccepted) return publicState(*persisted, Status::current);
    if (auto ok = retainInvalidatedEnvelope(*persisted); !ok) return std::unexpected(ok.error());
    return resetFromCurrent(std::nullopt);
}

HistoryResult<DeckTransactionHistoryPublicState> Store::resetFromCurrent(
    const std::optional<DeckTransactionOpeningSourceClaim>& openingSource) {
    if (exists(intentPath_)) return refuse(Kind::staleState);
    const DeckBinding kept = binding_;
    auto restoring = [&](Failure failure) {
        binding_ = kept;
        return std::unexpected(std::move(failure));
    };
    auto managed = [&](std::string_view path) {
        return std::find(binding_.managedPaths.begin(), binding_.managedPaths.end(), path) !=
               binding_.managedPaths.end();
    };

    const std::string feedback(DeckTransactionManagedAuthority::editableFeedbackPath);
    if (!managed(feedback) &&
        binding_.managedPaths.size() <= static_cast<std::size_t>(defaultMaximumManagedPaths - 1)) {
        auto root = openBoundDeckRoot();
        if (!root) return restoring(root.error());
        auto state = readManagedPath(feedback, root->get(), false);
        if (state && state->isBlob() && verifyBoundDeckRoot(root->get())) {
            binding_.managedPaths.push_back(feedback);
            std::stable_sort(binding_.managedPaths.begin(), binding_.managedPaths.end(),
                             historyPathLess);
        }
    }

    std::vector<std::string> story;
    for (const auto& path : CorvantWorkspace::historyMetadataPaths()) {
        if (!managed(path)) story.push_back(path);
    }
    std::stable_sort(story.begin(), story.end(), historyPathLess);
    if (!story.empty()) {
        auto root = openBoundDeckRoot();
        if (!root) return restoring(root.error());
        std::vector<std::string> present;
        for (const auto& path : story) {
            auto state = readManagedPath(path, root->get(), false);
            if (!state) return restoring(state.error());
            if (state->isBlob()) present.push_back(path);
        }
        if (auto ok = verifyBoundDeckRoot(root->get()); !ok) return restoring(ok.error());
        if (binding_.managedPaths.size() + present.size() >
            static_cast<std::size_t>(defaultMaximumManagedPaths)) {
            return restoring(Failure::of(Kind::invalidManagedManifest));
        }
        binding_.managedPaths.insert(binding_.managedPaths.end(), present.begin(), present.end());
        std::stable_sort(binding_.managedPaths.begin(), binding_.managedPaths.end(),
                         historyPathLess);
    }

    auto current = captureManagedManifest(true, openingSource);
    if (!current) return restoring(current.error());
    // Past the capture, the widened binding stays only when the state file already holds it.
    auto afterCapture = [&](Failure failure) {
        if (!(rawPersistedBinding() == std::optional<DeckBinding>(binding_))) binding_ = kept;
        return std::unexpected(std::move(failure));
    };
    auto timeline = DeckHistoryTimeline::create(current->manifestID, maximumEntries_);
    if (!timeline) return afterCapture(Failure::timelineRefusal(timeline.error()));
    Envelope anchor = activeEnvelope(*timeline);
    if (auto ok = install(anchor, true); !ok) return afterCapture(ok.error());
    collectGarbageAfterInstall();
    return publicState(anchor, Status::current);
}

HistoryResult<DeckTransactionHistoryPublicState> Store::restartDisabledHistory(
    const DeckTransactionOpeningSourceClaim& openingSource) {
    if (exists(intentPath_)) return refuse(Kind::staleState);
    auto persisted = loadEnvelope();
    if (!persisted) return std::unexpected(persisted.error());
    auto current = captureManagedManifest(true, openingSource);
    if (!current) return std::unexpected(current.error());
    if (persisted->status != EnvelopeStatus::disabled ||
        persisted->manifestID != current->manifestID) {
        return refuse(Kind::staleState);
    }
    if (auto ok = retainInvalidatedEnvelope(*persisted); !ok) return std::unexpected(ok.error());
    return resetFromCurrent(openingSource);
}

HistoryResult<DeckTransactionHistoryPublicState> Store::readCurrentStateOnly(
    const std::optional<DeckTransactionOpeningSourceClaim>& openingSource) {
    if (pendingManagedRebind_ || exists(intentPath_)) return refuse(Kind::staleState);
    auto first = loadEnvelope();
    if (!first) return std::unexpected(first.error());
    if (first->status == EnvelopeStatus::disabled) return refuse(Kind::disabled);
    auto captured = captureManagedManifest(false, openingSource);
    if (!captured) return std::unexpected(captured.error());
    if (captured->manifestID != first->manifestID || pendingManagedRebind_ || exists(intentPath_)) {
        return refuse(Kind::staleState);
    }
    auto second = loadEnvelope();
    if (!second) return std::unexpected(second.error());
    if (!(*second == *first)) return refuse(Kind::staleState);
    auto again = captureManagedManifest(false, openingSource);
    if (!again) return std::unexpected(again.error());
    if (!(*again == *captured)) return refuse(Kind::staleState);
    return publicState(*first, Status::current);
}

}  // namespace dudodozo
