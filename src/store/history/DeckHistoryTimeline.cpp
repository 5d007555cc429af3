// The timeline value: creation, state, append with coalescing, and the two retention bounds.
#include "store/history/DeckHistoryTimeline.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "platform/Text.h"

namespace dudodozo {

using F = DeckHistoryTimelineFailure;

namespace {

std::string pathKey(const std::string& path) {
    for (char c : path) {
        if (static_cast<unsigned char>(c) >= 0x80) return platform::Text::nfc(path);
    }
    return path;
}

}  // namespace

TimelineResult<DeckHistoryTimeline> DeckHistoryTimeline::create(std::string initialManifestID,
                                                                std::int64_t maximumEntries) {
    if (!validHexDigest(initialManifestID)) return std::unexpected(F::invalidManifest);
    if (maximumEntries <= 0) return std::unexpected(F::invalidEntry);
    DeckHistoryTimeline timeline;
    timeline.maximumEntries_ = maximumEntries;
    timeline.revisionID_ = freshHistoryUUID();
    timeline.floorManifestID_ = std::move(initialManifestID);
    return timeline;
}

const std::string& DeckHistoryTimeline::currentManifestID() const {
    if (cursor_ == 0) return floorManifestID_;
    return entries_[static_cast<std::size_t>(cursor_ - 1)].afterManifestID();
}

DeckHistoryTimelineState DeckHistoryTimeline::state() const {
    DeckHistoryTimelineState state;
    state.revisionID = revisionID_;
    state.currentManifestID = currentManifestID();
    auto count = static_cast<std::int64_t>(entries_.size());
    state.canUndo = cursor_ > 0;
    state.canRedo = cursor_ < count;
    if (state.canUndo) {
        state.undoTopEntryID = entries_[static_cast<std::size_t>(cursor_ - 1)].entryID();
    }
    if (state.canRedo) state.redoTopEntryID = entries_[static_cast<std::size_t>(cursor_)].entryID();
    state.undoFloorTruncated = undoFloorTruncated_;
    return state;
}

TimelineResult<void> DeckHistoryTimeline::validate(const DeckHistoryTimelineEntry& entry) {
    if (!validOpaque(entry.entryID()) || !validOpaque(entry.interactionID()) ||
        (entry.coalescingKey() && !validOpaque(*entry.coalescingKey())) ||
        !validHexDigest(entry.beforeManifestID()) || !validHexDigest(entry.afterManifestID()) ||
        entry.beforeManifestID() == entry.afterManifestID() || entry.changes().empty()) {
        return std::unexpected(F::invalidEntry);
    }
    std::vector<std::string> keys;
    keys.reserve(entry.changes().size());
    for (const auto& change : entry.changes())
        keys.push_back(pathKey(change.relativePath()));
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        return std::unexpected(F::duplicatePath);
    }
    for (const auto& change : entry.changes()) {
        if (!validRelativePath(change.relativePath()) || !validPathState(change.before()) ||
            !validPathState(change.after()) || change.before() == change.after()) {
            return std::unexpected(F::invalidEntry);
        }
    }
    return {};
}

TimelineResult<std::int64_t> DeckHistoryTimeline::reachableBlobByteCount(
    const std::vector<DeckHistoryTimelineEntry>& entries) {
    std::unordered_map<std::string, std::int64_t> counts;
    std::int64_t total = 0;
    auto visit = [&](const DeckHistoryPathState& state) -> TimelineResult<void> {
        if (state.isAbsent()) return {};
        const auto& reference = state.reference();
        auto [it, inserted] = counts.emplace(reference.sha256(), reference.byteCount());
        if (!inserted) {
            if (it->second != reference.byteCount()) return std::unexpected(F::invalidBlob);
            return {};
        }
        if (reference.byteCount() < 0 ||
            total > std::numeric_limits<std::int64_t>::max() - reference.byteCount()) {
            return std::unexpected(F::invalidBlob);
        }
        total += reference.byteCount();
        return {};
    };
    for (const auto& entry : entries) {
        for (const auto& change : entry.changes()) {
            if (auto ok = visit(change.before()); !ok) return std::unexpected(ok.error());
            if (auto ok = visit(change.after()); !ok) return std::unexpected(ok.error());
        }
    }
    return total;
}

TimelineResult<std::int64_t> DeckHistoryTimeline::reachableBlobByteCount() const {
    return reachableBlobByteCount(entries_);
}

TimelineResult<std::optional<DeckHistoryTimelineEntry>> DeckHistoryTimeline::coalesced(
    const DeckHistoryTimelineEntry& previous, const DeckHistoryTimelineEntry& next) {
    if (previous.afterManifestID() != next.beforeManifestID()) {
        return std::unexpected(F::coalescingMismatch);
    }
    // Keyed by canonical path; insertion order kept so the later stable sort is deterministic.
    std::vector<DeckHistoryPathChange> table = previous.changes();
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < table.size(); ++i)
        index[pathKey(table[i].relativePath())] = i;
    std::vector<bool> removed(table.size(), false);
    for (const auto& change : next.changes()) {
        auto key = pathKey(change.relativePath());
        auto found = index.find(key);
        if (found == index.end() || removed[found->second]) {
            if (found != index.end()) {
                // A path that cancelled out earlier and changes again starts a fresh change.
                index.erase(found);
            }
            index[key] = table.size();
            table.push_back(change);
            removed.push_back(false);
            continue;
        }
        auto& existing = table[found->second];
        if (!(existing.after() == change.before())) return std::unexpected(F::coalescingMismatch);
        if (existing.before() == change.after()) {
            removed[found->second] = true;
            continue;
        }
        auto merged = DeckHistoryPathChange::create(existing.relativePath(), existing.before(),
                                                    change.after());
        if (!merged) return std::unexpected(merged.error());
        existing = std::move(*merged);
    }
    std::vector<DeckHistoryPathChange> remaining;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!removed[i]) remaining.push_back(std::move(table[i]));
    }
    std::stable_sort(remaining.begin(), remaining.end(), [](const auto& a, const auto& b) {
        return historyPathLess(a.relativePath(), b.relativePath());
    });
    if (previous.beforeManifestID() == next.afterManifestID()) {
        if (remaining.empty()) return std::optional<DeckHistoryTimelineEntry>();
        return std::unexpected(F::coalescingMismatch);
    }
    if (remaining.empty()) return std::unexpected(F::coalescingMismatch);
    auto entry = DeckHistoryTimelineEntry::create(
        previous.entryID(), previous.interactionID(), previous.kind(), previous.coalescingKey(),
        previous.beforeManifestID(), next.afterManifestID(), std::move(remaining));
    if (!entry) return std::unexpected(entry.error());
    return std::optional<DeckHistoryTimelineEntry>(std::move(*entry));
}

TimelineResult<DeckHistoryAppendResult> DeckHistoryTimeline::append(
    const DeckHistoryTimelineEntry& entry, bool allowCoalescing) {
    if (auto ok = validate(entry); !ok) return std::unexpected(ok.error());
    if (entry.beforeManifestID() != currentManifestID()) {
        return std::unexpected(F::manifestMismatch);
    }
    for (const auto& held : entries_) {
        if (held.entryID() == entry.entryID()) return std::unexpected(F::duplicateEntry);
    }
    std::vector<DeckHistoryTimelineEntry> below(entries_.begin(), entries_.begin() + cursor_);
    below.push_back(entry);
    if (auto count = reachableBlobByteCount(below); !count) {
        return std::unexpected(count.error());
    }
    below.pop_back();

    // Work on a copy so that a failed merge leaves this timeline untouched.
    DeckHistoryTimeline next = *this;
    bool atTip = next.cursor_ == static_cast<std::int64_t>(next.entries_.size());
    if (!atTip) next.entries_ = std::move(below);

    DeckHistoryAppendOutcome outcome = DeckHistoryAppendOutcome::appended;
    bool coalesce = false;
    if (allowCoalescing && atTip && !next.entries_.empty()) {
        const auto& top = next.entries_.back();
        coalesce = top.coalescingKey() && entry.coalescingKey() &&
                   *top.coalescingKey() == *entry.coalescingKey() &&
                   top.interactionID() == entry.interactionID() && top.kind() == entry.kind();
    }
    if (coalesce) {
        auto merged = coalesced(next.entries_.back(), entry);
        if (!merged) return std::unexpected(merged.error());
        next.entries_.pop_back();
        next.cursor_ -= 1;
        if (*merged) {
            next.entries_.push_back(std::move(**merged));
            next.cursor_ = static_cast<std::int64_t>(next.entries_.size());
            outcome = DeckHistoryAppendOutcome::coalesced;
        } else {
            outcome = DeckHistoryAppendOutcome::coalescedToNoop;
        }
    } else {
        next.entries_.push_back(entry);
        next.cursor_ = static_cast<std::int64_t>(next.entries_.size());
    }

    bool dropped = false;
    while (static_cast<std::int64_t>(next.entries_.size()) > next.maximumEntries_) {
        next.floorManifestID_ = next.entries_.front().afterManifestID();
        next.entries_.erase(next.entries_.begin());
        next.cursor_ = std::max<std::int64_t>(0, next.cursor_ - 1);
        dropped = true;
    }
    if (dropped) next.undoFloorTruncated_ = true;
    next.revisionID_ = freshHistoryUUID();
    *this = std::move(next);
    return DeckHistoryAppendResult{outcome, state()};
}

TimelineResult<DeckHistoryTimelineState> DeckHistoryTimeline::trimToReachableBlobBytes(
    std::int64_t maximumBytes) {
    if (maximumBytes < 0) return std::unexpected(F::invalidBlob);
    if (cursor_ != static_cast<std::int64_t>(entries_.size())) {
        return std::unexpected(F::retentionRequiresTip);
    }
    auto count = reachableBlobByteCount();
    if (!count) return std::unexpected(count.error());
    DeckHistoryTimeline next = *this;
    bool removed = false;
    while (*count > maximumBytes && !next.entries_.empty()) {
        next.floorManifestID_ = next.entries_.front().afterManifestID();
        next.entries_.erase(next.entries_.begin());
        next.cursor_ -= 1;
        next.undoFloorTruncated_ = true;
        removed = true;
        count = next.reachableBlobByteCount();
        if (!count) return std::unexpected(count.error());
    }
    if (removed) next.revisionID_ = freshHistoryUUID();
    *this = std::move(next);
    return state();
}

}  // namespace dudodozo
