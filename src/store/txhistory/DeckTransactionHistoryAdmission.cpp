// Admitting absent authored paths (new assets, the editable feedback file) into the managed
// path list, rewriting every manifest of the timeline over the new list.
#include <algorithm>

#include "store/txhistory/DeckTransactionHistoryInternal.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
using Status = DeckTransactionHistoryStatus;

namespace {

std::vector<std::string> sortedCopy(std::vector<std::string> paths) {
    std::stable_sort(paths.begin(), paths.end(), historyPathLess);
    return paths;
}

}  // namespace

HistoryResult<void> Store::validateAbsentAdmissions(
    const std::vector<std::string>& admitting, const std::vector<std::string>& protectedPaths) {
    auto invalid = [] { return refuse(Kind::invalidManagedManifest); };
    auto managed = [&](const std::string& path) {
        return std::find(binding_.managedPaths.begin(), binding_.managedPaths.end(), path) !=
               binding_.managedPaths.end();
    };
    if (admitting.empty()) return invalid();
    auto sorted = sortedCopy(admitting);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (historyPathEqual(sorted[i - 1], sorted[i])) return invalid();
    }
    for (const auto& path : admitting) {
        auto first = asciiLowercase(firstPathPiece(path));
        if (!DeckHistoryTimeline::validRelativePath(path) || first == ".git" ||
            !admissibleExtra(path) ||
            (path != DeckTransactionManagedAuthority::editableFeedbackPath &&
             first.starts_with(".dudodozo")) ||
            managed(path)) {
            return invalid();
        }
    }
    auto protectedSorted = sortedCopy(protectedPaths);
    for (std::size_t i = 0; i < protectedSorted.size(); ++i) {
        const auto& path = protectedSorted[i];
        if ((i > 0 && historyPathEqual(protectedSorted[i - 1], path)) || !validManagedPath(path) ||
            !admissibleExtra(path) || !managed(path)) {
            return invalid();
        }
    }
    if (exists(intentPath_)) return invalid();
    return {};
}

HistoryResult<void> Store::proveAbsentAdmissions(const std::vector<std::string>& admitting) {
    auto root = openBoundDeckRoot();
    if (!root) return std::unexpected(root.error());
    for (const auto& path : admitting) {
        auto state = readManagedPath(path, root->get(), false);
        if (!state) return std::unexpected(state.error());
        if (!state->isAbsent()) return refuse(Failure::unsafeManagedPath(path));
    }
    return verifyBoundDeckRoot(root->get());
}

HistoryResult<Store::ExpandedPaths> Store::expandedManagedPaths(
    const std::vector<std::string>& admitting, const DeckTransactionManagedManifest& current,
    const DeckHistoryTimelineSnapshot& snapshot, const std::set<std::string>& protectedPaths) {
    std::map<std::string, DeckHistoryPathState> states;
    for (const auto& path : current.paths)
        states.insert_or_assign(path.relativePath, path.state);
    std::set<std::string> referenced;
    for (const auto& entry : snapshot.entries) {
        for (const auto& change : entry.changes())
            referenced.insert(change.relativePath());
    }
    ExpandedPaths expanded;
    for (const auto& path : binding_.managedPaths) {
        auto state = states.find(path);
        bool absentNow = state != states.end() && state->second.isAbsent();
        if (path.starts_with("assets/") && absentNow && !referenced.contains(path) &&
            !protectedPaths.contains(path)) {
            expanded.dropped.insert(path);
            continue;
        }
        expanded.paths.push_back(path);
    }
    expanded.paths.insert(expanded.paths.end(), admitting.begin(), admitting.end());
    std::stable_sort(expanded.paths.begin(), expanded.paths.end(), historyPathLess);
    if (expanded.paths.size() > static_cast<std::size_t>(defaultMaximumManagedPaths)) {
        return refuse(Kind::invalidManagedManifest);
    }
    return expanded;
}

HistoryResult<std::vector<std::string>> Store::previewManagedPaths(
    const std::vector<std::string>& admittingAbsentAuthoredPaths,
    const std::vector<std::string>& preservingExistingPaths) {
    auto admitting = sortedCopy(admittingAbsentAuthoredPaths);
    if (auto ok = validateAbsentAdmissions(admitting, preservingExistingPaths); !ok) {
        return std::unexpected(ok.error());
    }
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    auto envelope = loadActiveEnvelope(current->manifestID);
    if (!envelope) return std::unexpected(envelope.error());
    if (auto ok = proveAbsentAdmissions(admitting); !ok) return std::unexpected(ok.error());
    auto timeline = this->timeline(*envelope);
    if (!timeline) return std::unexpected(timeline.error());
    auto expanded = expandedManagedPaths(
        admitting, *current, timeline->snapshot(),
        std::set<std::string>(preservingExistingPaths.begin(), preservingExistingPaths.end()));
    if (!expanded) return std::unexpected(expanded.error());
    return std::move(expanded->paths);
}

HistoryResult<DeckTransactionHistoryPublicState> Store::admitAbsentAuthoredPaths(
    const std::vector<std::string>& admittingAbsentAuthoredPaths,
    const std::vector<std::string>& preservingExistingPaths) {
    auto admitting = sortedCopy(admittingAbsentAuthoredPaths);
    if (auto ok = validateAbsentAdmissions(admitting, preservingExistingPaths); !ok) {
        return std::unexpected(ok.error());
    }
    auto current = captureManagedManifest(false, std::nullopt);
    if (!current) return std::unexpected(current.error());
    auto envelope = loadActiveEnvelope(current->manifestID);
    if (!envelope) return std::unexpected(envelope.error());
    auto timeline = this->timeline(*envelope);
    if (!timeline) return std::unexpected(timeline.error());
    auto snapshot = timeline->snapshot();
    auto expanded = expandedManagedPaths(
        admitting, *current, snapshot,
        std::set<std::string>(preservingExistingPaths.begin(), preservingExistingPaths.end()));
    if (!expanded) return std::unexpected(expanded.error());
    if (auto ok = proveAbsentAdmissions(admitting); !ok) return std::unexpected(ok.error());

    auto nodes = timelineNodes(snapshot, *current);
    if (!nodes) return std::unexpected(nodes.error());
    std::vector<std::string> nodeIDs;
    for (auto& node : *nodes) {
        for (const auto& path : expanded->dropped) {
            auto found = node.find(path);
            if (found == node.end() || !found->second.isAbsent()) {
                return refuse(Kind::malformedState);
            }
            node.erase(found);
        }
        for (const auto& path : admitting) {
            node.insert_or_assign(path, DeckHistoryPathState::absent());
        }
        std::vector<DeckTransactionManagedPath> paths;
        for (const auto& path : expanded->paths) {
            auto found = node.find(path);
            if (found == node.end()) return refuse(Kind::malformedState);
            paths.push_back({path, found->second});
        }
        nodeIDs.push_back(manifest(std::move(paths)).manifestID);
    }
    DeckHistoryTimelineSnapshot rebuilt;
    rebuilt.version = DeckHistoryTimelineSnapshot::currentVersion;
    rebuilt.maximumEntries = snapshot.maximumEntries;
    rebuilt.revisionID = freshHistoryUUID();
    rebuilt.floorManifestID = nodeIDs[0];
    rebuilt.cursor = snapshot.cursor;
    rebuilt.undoFloorTruncated = snapshot.undoFloorTruncated;
    for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
        const auto& entry = snapshot.entries[i];
        auto next = DeckHistoryTimelineEntry::create(entry.entryID(), entry.interactionID(),
                                                     entry.kind(), entry.coalescingKey(),
                                                     nodeIDs[i], nodeIDs[i + 1], entry.changes());
        if (!next) return refuse(next.error());
        rebuilt.entries.push_back(std::move(*next));
    }
    auto rebuiltTimeline = DeckHistoryTimeline::fromSnapshot(rebuilt);
    if (!rebuiltTimeline) return refuse(rebuiltTimeline.error());
    if (rebuiltTimeline->currentManifestID() !=
        nodeIDs[static_cast<std::size_t>(snapshot.cursor)]) {
        return refuse(Kind::malformedState);
    }

    const DeckBinding old = binding_;
    binding_.managedPaths = expanded->paths;
    Envelope next = activeEnvelope(*rebuiltTimeline);
    auto finish = [&]() -> HistoryResult<void> {
        auto recaptured = captureManagedManifest(false, std::nullopt);
        if (!recaptured) return std::unexpected(recaptured.error());
        if (recaptured->manifestID != next.manifestID) return refuse(Kind::malformedState);
        if (auto ok = install(next, false); !ok) return ok;
        collectGarbageAfterInstall();
        return {};
    };
    if (auto done = finish(); !done) {
        auto persisted = loadEnvelope();
        if (persisted && persisted->manifestID == next.manifestID) {
            return publicState(*persisted, Status::current);
        }
        if (!(rawPersistedBinding() == std::optional<DeckBinding>(binding_))) binding_ = old;
        return std::unexpected(done.error());
    }
    return DeckTransactionHistoryPublicState{Status::current, rebuiltTimeline->state(),
                                             std::nullopt};
}

}  // namespace dudodozo
