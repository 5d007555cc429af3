// The timeline's undo and redo commands, replay receipts, snapshot and rebuild.
#include <algorithm>
#include <unordered_set>

#include "store/history/DeckHistoryTimeline.h"

namespace dudodozo {

using F = DeckHistoryTimelineFailure;

namespace {

struct CommandTarget {
    const DeckHistoryTimelineEntry* entry = nullptr;
    std::string targetManifestID;
    std::vector<DeckHistoryPathChange> changes;
};

// The entry an undo (below the cursor) or redo (at the cursor) applies to, with its target and
// changes oriented from the current manifest to the target.
std::optional<CommandTarget> commandTarget(const std::vector<DeckHistoryTimelineEntry>& entries,
                                           std::int64_t cursor, DeckHistoryDirection direction) {
    auto count = static_cast<std::int64_t>(entries.size());
    CommandTarget target;
    if (direction == DeckHistoryDirection::undo) {
        if (cursor <= 0 || cursor > count) return std::nullopt;
        target.entry = &entries[static_cast<std::size_t>(cursor - 1)];
        target.targetManifestID = target.entry->beforeManifestID();
        for (const auto& change : target.entry->changes()) {
            target.changes.push_back(change.reversed());
        }
    } else {
        if (cursor < 0 || cursor >= count) return std::nullopt;
        target.entry = &entries[static_cast<std::size_t>(cursor)];
        target.targetManifestID = target.entry->afterManifestID();
        target.changes = target.entry->changes();
    }
    return target;
}

const std::string& manifestAt(const DeckHistoryTimelineSnapshot& snapshot, std::int64_t cursor) {
    if (cursor <= 0) return snapshot.floorManifestID;
    return snapshot.entries[static_cast<std::size_t>(cursor - 1)].afterManifestID();
}

}  // namespace

bool DeckHistoryTimeline::validRequest(const DeckHistoryCommandRequest& request) {
    return validOpaque(request.expectedRevisionID) && validOpaque(request.expectedTopEntryID) &&
           validOpaque(request.commandID) && validHexDigest(request.currentManifestID);
}

TimelineResult<DeckHistoryCommandPreparation> DeckHistoryTimeline::prepare(
    const DeckHistoryCommandRequest& request) const {
    if (!validRequest(request)) return std::unexpected(F::invalidIdentifier);
    for (auto it = replays_.rbegin(); it != replays_.rend(); ++it) {
        if (it->plan.request.commandID != request.commandID) continue;
        const auto& asked = it->plan.request;
        bool live = it->cursorAfter == cursor_ && it->result.revisionID == revisionID_ &&
                    it->result.targetManifestID == currentManifestID();
        if (asked.direction == request.direction &&
            asked.expectedRevisionID == request.expectedRevisionID &&
            asked.expectedTopEntryID == request.expectedTopEntryID &&
            request.currentManifestID == currentManifestID() && live) {
            DeckHistoryCommandResult result = it->result;
            result.replayed = true;
            return DeckHistoryCommandPreparation{std::move(result)};
        }
        return std::unexpected(F::commandReuse);
    }
    if (request.expectedRevisionID != revisionID_) return std::unexpected(F::staleRevision);
    if (request.currentManifestID != currentManifestID()) {
        return std::unexpected(F::manifestMismatch);
    }
    auto target = commandTarget(entries_, cursor_, request.direction);
    if (!target) return std::unexpected(F::emptyDirection);
    if (request.expectedTopEntryID != target->entry->entryID()) {
        return std::unexpected(F::staleTopEntry);
    }
    DeckHistoryCommandPlan plan;
    plan.planID = freshHistoryUUID();
    plan.request = request;
    plan.entryID = target->entry->entryID();
    plan.sourceRevisionID = revisionID_;
    plan.sourceCursor = cursor_;
    plan.sourceManifestID = currentManifestID();
    plan.targetManifestID = std::move(target->targetManifestID);
    plan.changes = std::move(target->changes);
    return DeckHistoryCommandPreparation{std::move(plan)};
}

TimelineResult<DeckHistoryCommandResult> DeckHistoryTimeline::settle(
    const DeckHistoryCommandPlan& plan, const std::string& appliedManifestID) {
    if (!validHexDigest(appliedManifestID) || appliedManifestID != plan.targetManifestID) {
        return std::unexpected(F::manifestMismatch);
    }
    for (auto it = replays_.rbegin(); it != replays_.rend(); ++it) {
        if (it->plan.request.commandID != plan.request.commandID) continue;
        bool live = it->cursorAfter == cursor_ && it->result.revisionID == revisionID_ &&
                    it->result.targetManifestID == currentManifestID();
        if (it->plan == plan && live) {
            DeckHistoryCommandResult result = it->result;
            result.replayed = true;
            return result;
        }
        return std::unexpected(F::commandReuse);
    }
    const auto& request = plan.request;
    if (!validOpaque(plan.planID) || !validRequest(request) ||
        request.expectedRevisionID != plan.sourceRevisionID ||
        request.currentManifestID != plan.sourceManifestID ||
        plan.sourceRevisionID != revisionID_ || plan.sourceCursor != cursor_ ||
        currentManifestID() != plan.sourceManifestID) {
        return std::unexpected(F::stalePlan);
    }
    auto target = commandTarget(entries_, cursor_, request.direction);
    if (!target) return std::unexpected(F::stalePlan);
    if (target->entry->entryID() != plan.entryID ||
        target->entry->entryID() != request.expectedTopEntryID ||
        target->targetManifestID != plan.targetManifestID || target->changes != plan.changes) {
        return std::unexpected(F::stalePlan);
    }
    std::int64_t previousCursor = cursor_;
    cursor_ += request.direction == DeckHistoryDirection::undo ? -1 : 1;
    if (currentManifestID() != appliedManifestID) {
        cursor_ = previousCursor;
        return std::unexpected(F::stalePlan);
    }
    revisionID_ = freshHistoryUUID();
    auto after = state();
    DeckHistoryCommandResult result;
    result.commandID = request.commandID;
    result.direction = request.direction;
    result.entryID = plan.entryID;
    result.sourceManifestID = plan.sourceManifestID;
    result.targetManifestID = plan.targetManifestID;
    result.changes = plan.changes;
    result.revisionID = revisionID_;
    result.canUndo = after.canUndo;
    result.canRedo = after.canRedo;
    result.undoTopEntryID = after.undoTopEntryID;
    result.redoTopEntryID = after.redoTopEntryID;
    result.undoFloorTruncated = after.undoFloorTruncated;
    result.replayed = false;
    replays_.push_back(DeckHistoryReplayReceipt{plan, cursor_, result});
    if (static_cast<std::int64_t>(replays_.size()) > replayLimit) {
        replays_.erase(replays_.begin(), replays_.end() - replayLimit);
    }
    return result;
}

DeckHistoryTimelineSnapshot DeckHistoryTimeline::snapshot() const {
    DeckHistoryTimelineSnapshot snapshot;
    snapshot.version = DeckHistoryTimelineSnapshot::currentVersion;
    snapshot.maximumEntries = maximumEntries_;
    snapshot.revisionID = revisionID_;
    snapshot.floorManifestID = floorManifestID_;
    snapshot.entries = entries_;
    snapshot.cursor = cursor_;
    snapshot.undoFloorTruncated = undoFloorTruncated_;
    for (auto it = replays_.rbegin(); it != replays_.rend(); ++it) {
        if (it->cursorAfter == cursor_ && it->result.revisionID == revisionID_ &&
            it->result.targetManifestID == currentManifestID()) {
            snapshot.replayReceipts.push_back(*it);
            break;
        }
    }
    return snapshot;
}

bool DeckHistoryTimeline::validReplay(const DeckHistoryReplayReceipt& receipt,
                                      std::int64_t maximumEntries) {
    const auto& plan = receipt.plan;
    const auto& request = plan.request;
    const auto& result = receipt.result;
    if (!validOpaque(plan.planID) || !validRequest(request)) return false;
    if (!validOpaque(plan.entryID) || !validOpaque(plan.sourceRevisionID)) return false;
    if (!validHexDigest(plan.sourceManifestID) || !validHexDigest(plan.targetManifestID) ||
        plan.sourceManifestID == plan.targetManifestID) {
        return false;
    }
    auto within = [&](std::int64_t n) { return n >= 0 && n <= maximumEntries; };
    if (!within(plan.sourceCursor) || !within(receipt.cursorAfter)) return false;
    std::int64_t step = request.direction == DeckHistoryDirection::redo ? 1 : -1;
    if (receipt.cursorAfter != plan.sourceCursor + step) return false;
    if (request.expectedRevisionID != plan.sourceRevisionID ||
        request.expectedTopEntryID != plan.entryID ||
        request.currentManifestID != plan.sourceManifestID) {
        return false;
    }
    if (plan.changes.empty()) return false;
    for (const auto& change : plan.changes) {
        if (!validRelativePath(change.relativePath()) || !validPathState(change.before()) ||
            !validPathState(change.after()) || change.before() == change.after()) {
            return false;
        }
    }
    if (result.commandID != request.commandID || result.direction != request.direction ||
        result.entryID != plan.entryID || result.sourceManifestID != plan.sourceManifestID ||
        result.targetManifestID != plan.targetManifestID || result.changes != plan.changes) {
        return false;
    }
    if (!validOpaque(result.revisionID) || result.revisionID == plan.sourceRevisionID) {
        return false;
    }
    if (result.canUndo != (receipt.cursorAfter >= 1)) return false;
    if (result.replayed) return false;
    if (result.undoTopEntryID && !validOpaque(*result.undoTopEntryID)) return false;
    if (result.redoTopEntryID && !validOpaque(*result.redoTopEntryID)) return false;
    return true;
}

bool DeckHistoryTimeline::validCurrentReplay(const DeckHistoryReplayReceipt& receipt,
                                             const DeckHistoryTimelineSnapshot& snapshot) {
    const auto& plan = receipt.plan;
    const auto& result = receipt.result;
    auto count = static_cast<std::int64_t>(snapshot.entries.size());
    auto cursor = snapshot.cursor;
    if (cursor < 0 || cursor > count) return false;
    if (receipt.cursorAfter != cursor || result.revisionID != snapshot.revisionID ||
        result.targetManifestID != manifestAt(snapshot, cursor)) {
        return false;
    }
    std::optional<std::string> undoTop;
    std::optional<std::string> redoTop;
    if (cursor > 0) undoTop = snapshot.entries[static_cast<std::size_t>(cursor - 1)].entryID();
    if (cursor < count) redoTop = snapshot.entries[static_cast<std::size_t>(cursor)].entryID();
    if (result.canUndo != (cursor > 0) || result.canRedo != (cursor < count) ||
        result.undoTopEntryID != undoTop || result.redoTopEntryID != redoTop ||
        result.undoFloorTruncated != snapshot.undoFloorTruncated) {
        return false;
    }
    const DeckHistoryTimelineEntry* entry = nullptr;
    std::string expectedSource;
    if (plan.request.direction == DeckHistoryDirection::redo) {
        if (plan.sourceCursor < 0 || plan.sourceCursor >= count ||
            receipt.cursorAfter != plan.sourceCursor + 1) {
            return false;
        }
        entry = &snapshot.entries[static_cast<std::size_t>(plan.sourceCursor)];
        expectedSource = manifestAt(snapshot, plan.sourceCursor);
    } else {
        if (plan.sourceCursor < 1 || plan.sourceCursor > count ||
            receipt.cursorAfter != plan.sourceCursor - 1) {
            return false;
        }
        entry = &snapshot.entries[static_cast<std::size_t>(plan.sourceCursor - 1)];
        expectedSource = entry->afterManifestID();
    }
    auto target = commandTarget(snapshot.entries, plan.sourceCursor, plan.request.direction);
    if (!target || target->entry != entry) return false;
    return plan.entryID == entry->entryID() && plan.sourceManifestID == expectedSource &&
           plan.targetManifestID == target->targetManifestID && plan.changes == target->changes;
}

TimelineResult<DeckHistoryTimeline> DeckHistoryTimeline::fromSnapshot(
    const DeckHistoryTimelineSnapshot& snapshot) {
    auto invalid = std::unexpected(F::invalidSnapshot);
    if (snapshot.version != DeckHistoryTimelineSnapshot::currentVersion ||
        snapshot.maximumEntries <= 0) {
        return invalid;
    }
    auto count = static_cast<std::int64_t>(snapshot.entries.size());
    if (count > snapshot.maximumEntries || snapshot.cursor < 0 || snapshot.cursor > count) {
        return invalid;
    }
    if (!validOpaque(snapshot.revisionID) || !validHexDigest(snapshot.floorManifestID)) {
        return invalid;
    }
    if (snapshot.replayReceipts.size() > 1) return invalid;
    std::string running = snapshot.floorManifestID;
    std::unordered_set<std::string> ids;
    for (const auto& entry : snapshot.entries) {
        if (!validate(entry)) return invalid;
        if (entry.beforeManifestID() != running) return invalid;
        if (!ids.insert(entry.entryID()).second) return invalid;
        running = entry.afterManifestID();
    }
    if (!reachableBlobByteCount(snapshot.entries)) return invalid;
    std::unordered_set<std::string> commands;
    for (const auto& receipt : snapshot.replayReceipts) {
        if (!validReplay(receipt, snapshot.maximumEntries) ||
            !validCurrentReplay(receipt, snapshot)) {
            return invalid;
        }
        if (!commands.insert(receipt.plan.request.commandID).second) return invalid;
    }
    DeckHistoryTimeline timeline;
    timeline.maximumEntries_ = snapshot.maximumEntries;
    timeline.revisionID_ = snapshot.revisionID;
    timeline.floorManifestID_ = snapshot.floorManifestID;
    timeline.entries_ = snapshot.entries;
    timeline.cursor_ = snapshot.cursor;
    timeline.undoFloorTruncated_ = snapshot.undoFloorTruncated;
    timeline.replays_ = snapshot.replayReceipts;
    return timeline;
}

}  // namespace dudodozo
