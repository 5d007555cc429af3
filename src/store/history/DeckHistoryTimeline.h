// DeckHistoryTimeline: the undo/redo timeline of one deck, and the immutable records it speaks in.
//
// A timeline is an ordered list of undoable steps (entries) over a floor manifest, a cursor that
// separates the steps that can be undone from those that can be redone, a revision identifier
// that changes whenever the timeline changes, and the replay receipts of settled undo and redo
// commands. Each step is the change of the deck's managed files from one manifest to the next.
// Appending coalesces the steps of one gesture; two retention bounds (entries, reachable blob
// bytes) drop the oldest steps. Undo and redo run in two phases: prepare answers a plan (or the
// result of the same command settled before) without changing the timeline; settle moves the
// cursor at the manifest the deck reached and keeps a replay receipt.
//
// Every record and the timeline are plain values: copied, never shared, no input or output, no
// locks. Use a value from one thread at a time. Failures are DeckHistoryTimelineFailure values
// returned before anything changes: a failed operation leaves the timeline as it was.
//
// The records can be built only through their checking constructors (create) or by reading JSON
// (fromJSON), which checks types but not the record rules: the timeline re-checks whatever it
// rebuilds from a snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Json.h"

namespace dudodozo {

// ---- Failures --------------------------------------------------------------------------------

enum class DeckHistoryTimelineFailure {
    invalidIdentifier,
    invalidManifest,
    invalidPath,
    invalidBlob,
    invalidEntry,
    duplicatePath,
    duplicateEntry,
    manifestMismatch,
    coalescingMismatch,
    invalidSnapshot,
    retentionRequiresTip,
    staleRevision,
    staleTopEntry,
    emptyDirection,
    commandReuse,
    stalePlan,
};

// The fixed lower-case message of a failure ("history identifier is invalid").
std::string_view description(DeckHistoryTimelineFailure failure);

template <class T>
using TimelineResult = std::expected<T, DeckHistoryTimelineFailure>;

// A JSON reading error: the reader's own text, never a timeline failure.
template <class T>
using JsonDecoded = std::expected<T, std::string>;

// ---- Enumerations with raw values ------------------------------------------------------------

enum class DeckHistoryTransactionKind {
    slideEdit,
    presenterEdit,
    reviewEdit,
    order,
    hidden,
    duplicate,
    insert,
    image,
    annotation,
    restore,
    other,
};
std::string_view toString(DeckHistoryTransactionKind kind);
// The case whose raw value equals text exactly (case-sensitive), or nullopt.
std::optional<DeckHistoryTransactionKind> parseDeckHistoryTransactionKind(std::string_view text);

enum class DeckHistoryDirection { undo, redo };
std::string_view toString(DeckHistoryDirection direction);
std::optional<DeckHistoryDirection> parseDeckHistoryDirection(std::string_view text);

enum class DeckHistoryAppendOutcome { appended, coalesced, coalescedToNoop, unrecorded };
std::string_view toString(DeckHistoryAppendOutcome outcome);
std::optional<DeckHistoryAppendOutcome> parseDeckHistoryAppendOutcome(std::string_view text);

// ---- Path order ------------------------------------------------------------------------------

// Relative paths are equal, and ordered, by Unicode canonical equivalence: compared as the scalar
// values of their NFC forms, which for ASCII paths is plain byte order.
bool historyPathLess(std::string_view a, std::string_view b);
bool historyPathEqual(std::string_view a, std::string_view b);

// ---- Records ---------------------------------------------------------------------------------

// The content of one managed file: its SHA-256 (hex digest), length and permission bits.
class DeckHistoryBlobReference {
  public:
    static constexpr std::uint16_t defaultPermissions = 0600;

    // On success the reference. On failure invalidBlob: a digest that is not 64 lower-case
    // hexadecimal digits, a negative byte count, or permissions of 01000 or more.
    static TimelineResult<DeckHistoryBlobReference> create(
        std::string sha256, std::int64_t byteCount, std::uint16_t permissions = defaultPermissions);

    const std::string& sha256() const { return sha256_; }
    std::int64_t byteCount() const { return byteCount_; }
    std::uint16_t permissions() const { return permissions_; }

    // The blob rules applied by create.
    bool valid() const;

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryBlobReference> fromJSON(const platform::Json& value);

    bool operator==(const DeckHistoryBlobReference&) const = default;

  private:
    DeckHistoryBlobReference() = default;
    std::string sha256_;
    std::int64_t byteCount_ = 0;
    std::uint16_t permissions_ = defaultPermissions;
};

// The state of one managed path: a regular file with a blob's content, or absent.
class DeckHistoryPathState {
  public:
    static DeckHistoryPathState absent() { return DeckHistoryPathState(); }
    static DeckHistoryPathState blob(DeckHistoryBlobReference reference) {
        return DeckHistoryPathState(std::move(reference));
    }

    bool isAbsent() const { return !blob_.has_value(); }
    bool isBlob() const { return blob_.has_value(); }
    // REQUIRES: isBlob().
    const DeckHistoryBlobReference& reference() const { return *blob_; }
    const std::optional<DeckHistoryBlobReference>& blobReference() const { return blob_; }

    // {"absent":{}} or {"blob":{"_0":{...}}}.
    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryPathState> fromJSON(const platform::Json& value);

    bool operator==(const DeckHistoryPathState&) const = default;

  private:
    DeckHistoryPathState() = default;
    explicit DeckHistoryPathState(DeckHistoryBlobReference reference)
        : blob_(std::move(reference)) {}
    std::optional<DeckHistoryBlobReference> blob_;
};

// How one path changes in one step; before differs from after.
class DeckHistoryPathChange {
  public:
    // On success the change. On failure, the first broken rule: invalidPath (the path),
    // invalidBlob (before, then after), invalidEntry (before equal to after).
    static TimelineResult<DeckHistoryPathChange> create(std::string relativePath,
                                                        DeckHistoryPathState before,
                                                        DeckHistoryPathState after);

    const std::string& relativePath() const { return relativePath_; }
    const DeckHistoryPathState& before() const { return before_; }
    const DeckHistoryPathState& after() const { return after_; }

    // The change that undoes this one. REQUIRES: a change built by create (always valid).
    DeckHistoryPathChange reversed() const;

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryPathChange> fromJSON(const platform::Json& value);

    bool operator==(const DeckHistoryPathChange&) const = default;

  private:
    DeckHistoryPathChange(std::string relativePath, DeckHistoryPathState before,
                          DeckHistoryPathState after)
        : relativePath_(std::move(relativePath)),
          before_(std::move(before)),
          after_(std::move(after)) {}
    std::string relativePath_;
    DeckHistoryPathState before_;
    DeckHistoryPathState after_;
};

// One undoable step: the change of the managed files from one manifest to the next.
class DeckHistoryTimelineEntry {
  public:
    // On success the entry, its changes sorted by path. On failure invalidEntry (an identifier,
    // manifest or change breaks its rule, the manifests are equal, no change) or duplicatePath
    // (two changes for one path, reported before the per-change checks).
    static TimelineResult<DeckHistoryTimelineEntry> create(
        std::string entryID, std::string interactionID, DeckHistoryTransactionKind kind,
        std::optional<std::string> coalescingKey, std::string beforeManifestID,
        std::string afterManifestID, std::vector<DeckHistoryPathChange> changes);

    const std::string& entryID() const { return entryID_; }
    const std::string& interactionID() const { return interactionID_; }
    DeckHistoryTransactionKind kind() const { return kind_; }
    const std::optional<std::string>& coalescingKey() const { return coalescingKey_; }
    const std::string& beforeManifestID() const { return beforeManifestID_; }
    const std::string& afterManifestID() const { return afterManifestID_; }
    const std::vector<DeckHistoryPathChange>& changes() const { return changes_; }

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryTimelineEntry> fromJSON(const platform::Json& value);

    bool operator==(const DeckHistoryTimelineEntry&) const = default;

  private:
    DeckHistoryTimelineEntry() = default;
    std::string entryID_;
    std::string interactionID_;
    DeckHistoryTransactionKind kind_ = DeckHistoryTransactionKind::other;
    std::optional<std::string> coalescingKey_;
    std::string beforeManifestID_;
    std::string afterManifestID_;
    std::vector<DeckHistoryPathChange> changes_;
};

// The outside view of a timeline at one moment.
struct DeckHistoryTimelineState {
    std::string revisionID;
    std::string currentManifestID;
    bool canUndo = false;
    bool canRedo = false;
    std::optional<std::string> undoTopEntryID;
    std::optional<std::string> redoTopEntryID;
    bool undoFloorTruncated = false;

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryTimelineState> fromJSON(const platform::Json& value);
    bool operator==(const DeckHistoryTimelineState&) const = default;
};

struct DeckHistoryAppendResult {
    DeckHistoryAppendOutcome outcome = DeckHistoryAppendOutcome::appended;
    DeckHistoryTimelineState state;

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryAppendResult> fromJSON(const platform::Json& value);
    bool operator==(const DeckHistoryAppendResult&) const = default;
};

// ---- Command records -------------------------------------------------------------------------
// Built without checks; the timeline checks them when it prepares, settles or rebuilds.

struct DeckHistoryCommandRequest {
    DeckHistoryDirection direction = DeckHistoryDirection::undo;
    std::string expectedRevisionID;
    std::string expectedTopEntryID;
    std::string commandID;
    std::string currentManifestID;

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryCommandRequest> fromJSON(const platform::Json& value);
    bool operator==(const DeckHistoryCommandRequest&) const = default;
};

struct DeckHistoryCommandPlan {
    std::string planID;
    DeckHistoryCommandRequest request;
    std::string entryID;
    std::string sourceRevisionID;
    std::int64_t sourceCursor = 0;
    std::string sourceManifestID;
    std::string targetManifestID;
    std::vector<DeckHistoryPathChange> changes;

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryCommandPlan> fromJSON(const platform::Json& value);
    bool operator==(const DeckHistoryCommandPlan&) const = default;
};

struct DeckHistoryCommandResult {
    std::string commandID;
    DeckHistoryDirection direction = DeckHistoryDirection::undo;
    std::string entryID;
    std::string sourceManifestID;
    std::string targetManifestID;
    std::vector<DeckHistoryPathChange> changes;
    std::string revisionID;
    bool canUndo = false;
    bool canRedo = false;
    std::optional<std::string> undoTopEntryID;
    std::optional<std::string> redoTopEntryID;
    bool undoFloorTruncated = false;
    bool replayed = false;

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryCommandResult> fromJSON(const platform::Json& value);
    bool operator==(const DeckHistoryCommandResult&) const = default;
};

// What preparing a command gives: a plan to apply and settle, or the result of the same command
// settled before (with replayed true), with nothing to apply.
struct DeckHistoryCommandPreparation {
    std::variant<DeckHistoryCommandPlan, DeckHistoryCommandResult> value;

    bool isPlanned() const { return value.index() == 0; }
    // REQUIRES: isPlanned() / !isPlanned().
    const DeckHistoryCommandPlan& plan() const { return std::get<0>(value); }
    const DeckHistoryCommandResult& replayedResult() const { return std::get<1>(value); }
    bool operator==(const DeckHistoryCommandPreparation&) const = default;
};

struct DeckHistoryReplayReceipt {
    DeckHistoryCommandPlan plan;
    std::int64_t cursorAfter = 0;
    DeckHistoryCommandResult result;

    platform::Json toJSON() const;
    static JsonDecoded<DeckHistoryReplayReceipt> fromJSON(const platform::Json& value);
    bool operator==(const DeckHistoryReplayReceipt&) const = default;
};

struct DeckHistoryTimelineSnapshot {
    static constexpr std::int64_t currentVersion = 3;

    std::int64_t version = currentVersion;
    std::int64_t maximumEntries = 0;
    std::string revisionID;
    std::string floorManifestID;
    std::vector<DeckHistoryTimelineEntry> entries;
    std::int64_t cursor = 0;
    bool undoFloorTruncated = false;
    std::vector<DeckHistoryReplayReceipt> replayReceipts;

    platform::Json toJSON() const;
    // Any version number reads; the timeline refuses all but 3 when it rebuilds.
    static JsonDecoded<DeckHistoryTimelineSnapshot> fromJSON(const platform::Json& value);
    bool operator==(const DeckHistoryTimelineSnapshot&) const = default;
};

// ---- The timeline ----------------------------------------------------------------------------

class DeckHistoryTimeline {
  public:
    static constexpr std::int64_t replayLimit = 32;

    // 1 to 128 bytes, each an ASCII letter or digit or one of "-", ".", "_", ":".
    static bool validOpaque(std::string_view text);
    // 1 to 4096 bytes; no leading or trailing "/", no backslash or NUL; no empty, "." or ".."
    // segment.
    static bool validRelativePath(std::string_view text);
    // absent, or a blob whose reference obeys the blob rules.
    static bool validPathState(const DeckHistoryPathState& state);
    // Exactly 64 lower-case hexadecimal digits.
    static bool validHexDigest(std::string_view text);

    // A new empty timeline at the deck's current manifest.
    // On failure invalidManifest (not a hex digest; tested first) or invalidEntry (bound <= 0).
    static TimelineResult<DeckHistoryTimeline> create(std::string initialManifestID,
                                                      std::int64_t maximumEntries);

    // Rebuilds a persisted timeline. On failure invalidSnapshot, whatever rule broke.
    static TimelineResult<DeckHistoryTimeline> fromSnapshot(
        const DeckHistoryTimelineSnapshot& snapshot);

    std::int64_t maximumEntries() const { return maximumEntries_; }
    const std::string& revisionID() const { return revisionID_; }
    const std::string& floorManifestID() const { return floorManifestID_; }
    const std::vector<DeckHistoryTimelineEntry>& entries() const { return entries_; }
    std::int64_t cursor() const { return cursor_; }
    bool undoFloorTruncated() const { return undoFloorTruncated_; }
    const std::vector<DeckHistoryReplayReceipt>& replays() const { return replays_; }

    // The floor when the cursor is 0, else the after manifest of the entry below the cursor.
    const std::string& currentManifestID() const;
    DeckHistoryTimelineState state() const;

    // Appends a step at the current manifest, dropping the redo steps, coalescing it into the
    // step on top when allowed and the two share key, interaction and kind, then keeping within
    // maximumEntries. A fresh revision is minted on every success.
    TimelineResult<DeckHistoryAppendResult> append(const DeckHistoryTimelineEntry& entry,
                                                   bool allowCoalescing);

    // The sum of the byte counts of the distinct digests all entries name.
    // On failure invalidBlob: one digest with two byte counts, or an overflowing sum.
    TimelineResult<std::int64_t> reachableBlobByteCount() const;

    // Drops the oldest steps until the reachable blob bytes fit maximumBytes.
    // On failure invalidBlob (negative bound, inconsistent counts) or retentionRequiresTip.
    TimelineResult<DeckHistoryTimelineState> trimToReachableBlobBytes(std::int64_t maximumBytes);

    // Plans an undo or redo, or answers the result of the same command settled before.
    // Never changes the timeline.
    TimelineResult<DeckHistoryCommandPreparation> prepare(
        const DeckHistoryCommandRequest& request) const;

    // Settles an applied plan at the manifest the deck reached: moves the cursor, mints a
    // revision and keeps a replay receipt; or replays the receipt of this very plan.
    TimelineResult<DeckHistoryCommandResult> settle(const DeckHistoryCommandPlan& plan,
                                                    const std::string& appliedManifestID);

    // The persisted form: every field, with at most the one live replay receipt.
    DeckHistoryTimelineSnapshot snapshot() const;

    // Internal checks, public for the store and for tests.
    static TimelineResult<void> validate(const DeckHistoryTimelineEntry& entry);
    static TimelineResult<std::int64_t> reachableBlobByteCount(
        const std::vector<DeckHistoryTimelineEntry>& entries);
    // The merged entry, or nullopt when the two cancel out.
    static TimelineResult<std::optional<DeckHistoryTimelineEntry>> coalesced(
        const DeckHistoryTimelineEntry& previous, const DeckHistoryTimelineEntry& next);
    static bool validRequest(const DeckHistoryCommandRequest& request);
    static bool validReplay(const DeckHistoryReplayReceipt& receipt, std::int64_t maximumEntries);
    static bool validCurrentReplay(const DeckHistoryReplayReceipt& receipt,
                                   const DeckHistoryTimelineSnapshot& snapshot);

    bool operator==(const DeckHistoryTimeline&) const = default;

  private:
    DeckHistoryTimeline() = default;

    std::int64_t maximumEntries_ = 0;
    std::string revisionID_;
    std::string floorManifestID_;
    std::vector<DeckHistoryTimelineEntry> entries_;
    std::int64_t cursor_ = 0;
    bool undoFloorTruncated_ = false;
    std::vector<DeckHistoryReplayReceipt> replays_;
};

// A fresh random version 4 UUID in lower-case text. Aborts the process when the system's
// generator refuses, as an allocation failure would: there is no weaker fallback.
std::string freshHistoryUUID();

}  // namespace dudodozo
