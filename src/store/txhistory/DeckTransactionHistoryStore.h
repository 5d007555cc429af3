// DeckTransactionHistoryStore: the private undo history of one deck, kept outside the deck
// folder under the profile state root: content-addressed copies of every managed file state
// (blobs), a state file holding the timeline, a crash-safe prepared intent for every change, a
// ledger of settled intents, receipts of changes made outside the application, archives of
// feedback source conflicts, and bounded retention of old states.
//
// Every change is two-phase: prepare writes the pending intent (naming the state before and the
// state after), the caller lands the files in the deck, settle installs the state the deck really
// matches. A crash anywhere in between is resolved by recover(), which settles to the source or
// the target, or disables the history when the deck matches neither. At most one intent is
// pending per deck.
//
// Thread safety: none. An instance is made for one operation of its caller on the coordinator's
// serial queue and dropped; it takes no lock and starts no thread. Nothing guards the private
// folder against a second process. Instances are movable, not copyable.
//
// Failures are DeckTransactionHistoryFailure values; nothing throws. Files are written only
// through platform::fs, in an order that keeps every crash recoverable: blobs first, the intent
// last on prepare; the state file, then the ledger, then the intent's removal on settle.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Fs.h"
#include "platform/Json.h"
#include "store/history/DeckHistoryTimeline.h"
#include "store/history/DeckPathContainment.h"
#include "store/txhistory/DeckTransactionManagedManifest.h"

namespace dudodozo {

// ---- Failures and public state ---------------------------------------------------------------

struct DeckTransactionHistoryFailure {
    enum class Kind {
        unsafeManagedPath,  // payload: the path
        missingBlob,        // payload: the digest
        persistence,        // payload: a system error text or a fixed message
        privateRootIntersectsDeck,
        unsafePrivateRoot,
        unsafeDeckRoot,
        invalidManagedManifest,
        malformedState,
        oversizedState,
        staleState,
        disabled,
        // A refusal of the timeline (a stale undo, say), passed on unchanged in timelineFailure.
        timeline,
    };
    Kind kind = Kind::malformedState;
    std::string payload;
    std::optional<DeckHistoryTimelineFailure> timelineFailure;

    static DeckTransactionHistoryFailure unsafeManagedPath(std::string path);
    static DeckTransactionHistoryFailure missingBlob(std::string digest);
    static DeckTransactionHistoryFailure persistence(std::string text);
    // persistence with the strerror text of a platform error (its message when it has no errno).
    static DeckTransactionHistoryFailure persistence(const platform::Error& error);
    static DeckTransactionHistoryFailure of(Kind kind) { return {kind, {}, {}}; }
    static DeckTransactionHistoryFailure timelineRefusal(DeckHistoryTimelineFailure failure) {
        return {Kind::timeline, {}, failure};
    }

    std::string description() const;
    bool operator==(const DeckTransactionHistoryFailure&) const = default;
};

template <class T>
using HistoryResult = std::expected<T, DeckTransactionHistoryFailure>;

// Opening a store can also fail with the platform's own error when a folder of the private
// hierarchy cannot be created.
using DeckTransactionHistoryOpenFailure =
    std::variant<DeckTransactionHistoryFailure, platform::Error>;
std::string describe(const DeckTransactionHistoryOpenFailure& failure);

enum class DeckTransactionHistoryStatus {
    uninitialized,
    current,
    recovered,
    recorded,
    prepared,
    replayed,
    disabled,
    failed,
};
std::string_view toString(DeckTransactionHistoryStatus status);
std::optional<DeckTransactionHistoryStatus> parseDeckTransactionHistoryStatus(
    std::string_view text);

struct DeckTransactionHistoryPublicState {
    DeckTransactionHistoryStatus status = DeckTransactionHistoryStatus::failed;
    // Present while history is active.
    std::optional<DeckHistoryTimelineState> timeline;
    // The state file's manifest when no timeline can be reported.
    std::optional<std::string> disabledManifestID;

    bool operator==(const DeckTransactionHistoryPublicState&) const = default;
};

// ---- Records passed in and out ---------------------------------------------------------------

// The identity and digest of the deck's selected source as read when the deck was opened.
struct DeckTransactionOpeningSourceClaim {
    std::string canonicalRoot;
    std::string relativePath;
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string sha256;
    std::int64_t byteCount = 0;
    std::uint16_t permissions = 0;

    bool operator==(const DeckTransactionOpeningSourceClaim&) const = default;
};

// The identity of an intent a caller prepared and expects to find settled.
struct DeckTransactionSettlementExpectation {
    std::string intentID;
    std::string sourceManifestID;
    std::string targetManifestID;

    // An opaque intent identifier and two different hex-digest manifests.
    bool wellFormed() const;
    bool operator==(const DeckTransactionSettlementExpectation&) const = default;
};

// The proof, from the ledger, of how an intent was settled.
struct DeckTransactionHistoricalSettlement {
    std::string intentID;
    std::string sourceManifestID;
    std::string targetManifestID;
    std::string settledEnvelopeSHA256;

    bool operator==(const DeckTransactionHistoricalSettlement&) const = default;
};

// What one deck path must hold when a write or replay lands: exactly these bytes and permission
// bits, or no entry at all.
struct DeckTransactionReplayPathState {
    std::optional<platform::Bytes> data;  // nullopt: absent
    std::uint16_t permissions = 0;

    static DeckTransactionReplayPathState file(platform::Bytes data, std::uint16_t permissions) {
        return {std::move(data), permissions};
    }
    static DeckTransactionReplayPathState absent() { return {}; }
    bool isAbsent() const { return !data.has_value(); }
    bool operator==(const DeckTransactionReplayPathState& other) const {
        if (isAbsent() || other.isAbsent()) return isAbsent() == other.isAbsent();
        return *data == *other.data && permissions == other.permissions;
    }
};

struct DeckTransactionReplayPath {
    std::string relativePath;
    DeckTransactionReplayPathState state;
    bool operator==(const DeckTransactionReplayPath&) const = default;
};

struct DeckTransactionPreparedAppend {
    std::string intentID;
    std::string beforeManifestID;
    std::string afterManifestID;
    DeckHistoryAppendResult appendResult;
    bool operator==(const DeckTransactionPreparedAppend&) const = default;
};

struct DeckTransactionPreparedWrite {
    DeckTransactionPreparedAppend append;
    // Sorted by path; only paths whose state really changes, each with its complete content.
    std::vector<DeckTransactionReplayPath> targets;
    bool operator==(const DeckTransactionPreparedWrite&) const = default;
};

struct DeckTransactionPreparedCommand {
    // Absent for a replayed command: nothing was written and nothing is to land.
    std::optional<std::string> intentID;
    DeckHistoryCommandResult result;
    std::vector<DeckTransactionReplayPath> targets;
    bool replayed = false;

    // The intent to abandon when planning or landing fails; present with intentID.
    std::optional<DeckTransactionSettlementExpectation> settlementExpectation() const;
    bool operator==(const DeckTransactionPreparedCommand&) const = default;
};

struct DeckTransactionPreparedFreshBoundary {
    // Absent when no path had to change and nothing was written.
    std::optional<std::string> intentID;
    std::string sourceManifestID;
    std::string targetManifestID;
    std::vector<DeckTransactionReplayPath> targets;
    bool operator==(const DeckTransactionPreparedFreshBoundary&) const = default;
};

// What the interface is told about one change made outside the application.
struct DeckTransactionOutsideChangeReceipt {
    std::string receiptID;
    std::optional<std::string> entryID;
    std::string detectedAt;
    std::optional<std::string> manifestID;
    std::optional<bool> rebind;

    platform::Json toJSON() const;
    bool operator==(const DeckTransactionOutsideChangeReceipt&) const = default;
};

// What one path held before the outside change of a receipt.
struct DeckTransactionOutsideChangeBefore {
    enum class Kind { file, unchanged, absent };
    Kind kind = Kind::unchanged;
    platform::Bytes bytes;  // for file
    bool operator==(const DeckTransactionOutsideChangeBefore&) const = default;
};

// ---- The store -------------------------------------------------------------------------------

// canonical and pathsIntersect come from DeckPathContainment, shared with the recent history.
class DeckTransactionHistoryStore : public DeckPathContainment {
  public:
    // ---- Constants ----
    static constexpr std::int64_t schemaVersion = 3;
    static constexpr std::int64_t defaultMaximumEntries = 32;
    static constexpr std::int64_t defaultMaximumManagedPaths = 2048;
    static constexpr std::int64_t defaultMaximumFileBytes = 64 * platform::kMiB;
    static constexpr std::int64_t defaultMaximumReachableBlobBytes = 256 * platform::kMiB;
    static constexpr std::int64_t stateByteLimit = 4 * platform::kMiB;
    static constexpr std::int64_t intentByteLimit = 16 * platform::kMiB;
    static constexpr std::int64_t opaqueRetentionByteLimit = 64 * platform::kMiB;
    static constexpr std::int64_t maximumSettledIntentReceipts = 64;
    static constexpr std::int64_t settledIntentByteLimit = 65536;
    static constexpr std::int64_t maximumRetiredStates = 4;
    static constexpr std::int64_t sendSealByteLimit = 4096;
    static constexpr std::int64_t outsideChangeByteLimit = 65536;
    static constexpr std::int64_t conflictByteLimit = 64 * platform::kMiB;
    static constexpr std::int64_t maximumConflictArchives = 32;

    // ---- Records ----

    // The identity of the deck root and the sorted managed path list.
    struct DeckBinding {
        std::string canonicalPathSHA256;
        std::uint64_t rootDevice = 0;
        std::uint64_t rootInode = 0;
        std::vector<std::string> managedPaths;

        platform::Json toJSON() const;
        static JsonDecoded<DeckBinding> fromJSON(const platform::Json& value);
        bool operator==(const DeckBinding&) const = default;
    };

    // The status of an open file as fstat reports it; equal stamps mean the file need not be
    // read again. In memory only.
    struct FileStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint32_t mode = 0;
        std::uint32_t owner = 0;
        std::uint64_t links = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;

        static FileStamp of(const platform::fs::FileStatus& status);
        bool operator==(const FileStamp&) const = default;
    };

    struct ManagedCacheEntry {
        FileStamp stamp;
        DeckHistoryBlobReference reference;
    };

    struct RetiredCacheEntry {
        FileStamp stamp;
        std::set<std::string> reachableDigests;
    };

    enum class EnvelopeStatus { active, disabled };

    // The content of state.json.
    struct Envelope {
        std::int64_t version = schemaVersion;
        DeckBinding binding;
        EnvelopeStatus status = EnvelopeStatus::active;
        std::string manifestID;
        // Present exactly when active.
        std::optional<DeckHistoryTimelineSnapshot> timeline;

        platform::Json toJSON() const;
        static JsonDecoded<Envelope> fromJSON(const platform::Json& value);
        bool operator==(const Envelope&) const = default;
    };

    struct Candidate {
        std::string sha256;  // of the envelope's canonical encoding
        Envelope envelope;

        platform::Json toJSON() const;
        static JsonDecoded<Candidate> fromJSON(const platform::Json& value);
        bool operator==(const Candidate&) const = default;
    };

    enum class IntentKind { append, command, freshBoundary };

    // The content of prepared-intent.json.
    struct Intent {
        std::int64_t version = schemaVersion;
        std::string intentID;
        DeckBinding binding;
        IntentKind kind = IntentKind::append;
        std::string sourceManifestID;
        std::string targetManifestID;
        Candidate source;
        Candidate target;

        platform::Json toJSON() const;
        static JsonDecoded<Intent> fromJSON(const platform::Json& value);
        bool operator==(const Intent&) const = default;
    };

    enum class SettledIntentResolution { source, target, disabledThird };

    struct SettledIntentReceipt {
        std::string intentID;
        std::string sourceManifestID;
        std::string targetManifestID;
        std::string resolvedManifestID;
        SettledIntentResolution resolution = SettledIntentResolution::source;
        std::string settledEnvelopeSHA256;

        platform::Json toJSON() const;
        bool operator==(const SettledIntentReceipt&) const = default;
    };

    struct SettledIntentLedger {
        std::int64_t version = schemaVersion;
        std::vector<SettledIntentReceipt> receipts;
    };

    struct RebasedSnapshot {
        DeckHistoryTimelineSnapshot snapshot;
        DeckTransactionManagedManifest current;
    };

    // A node of a timeline: every managed path's state after some number of entries.
    using TimelineNode = std::map<std::string, DeckHistoryPathState>;

    struct PendingManagedRebind {
        std::string stateSHA256;
        DeckBinding persistedBinding;
        bool operator==(const PendingManagedRebind&) const = default;
    };

    // ---- Paths (no instance) ----

    // The private base under the profile state parent (RecentHistoryStore::profileStateParent:
    // DUDODOZO_PROFILE_STATE_ROOT when set and not empty, else the bundle's
    // DudodozoProfileStateRoot, else the user's application-support folder followed by
    // "/Dudodozo"), followed by "/deck-transaction-history-v3", in canonical form.
    static std::string defaultPrivateBase(const std::map<std::string, std::string>& environment,
                                          const std::string& home);
    // The managed-path rule of persisted paths: a history relative path, no ".git" first piece,
    // no private ".dudodozo" first piece except the editable feedback file.
    static bool validManagedPath(std::string_view path);

    // ---- Construction ----

    // Binds a store to the deck folder at deckPath with the authority's managed paths.
    // On success the store, its private folders existing (created when createPrivateHierarchy).
    // On failure: oversizedState (bounds, no or too many paths), invalidManagedManifest,
    // privateRootIntersectsDeck, unsafeDeckRoot, unsafePrivateRoot, malformedState (a persisted
    // binding of another deck), or the platform's error of a folder that cannot be created.
    static std::expected<DeckTransactionHistoryStore, DeckTransactionHistoryOpenFailure> open(
        const std::string& deckPath, const std::vector<std::string>& managedAuthoredPaths,
        const std::optional<std::string>& privateBase = std::nullopt,
        std::int64_t maximumEntries = defaultMaximumEntries,
        std::int64_t maximumFileBytes = defaultMaximumFileBytes,
        std::int64_t maximumReachableBlobBytes = defaultMaximumReachableBlobBytes,
        bool createPrivateHierarchy = true);

    DeckTransactionHistoryStore(DeckTransactionHistoryStore&&) = default;
    DeckTransactionHistoryStore& operator=(DeckTransactionHistoryStore&&) = default;
    DeckTransactionHistoryStore(const DeckTransactionHistoryStore&) = delete;
    DeckTransactionHistoryStore& operator=(const DeckTransactionHistoryStore&) = delete;

    const std::string& canonicalDeckRoot() const { return canonicalDeckRoot_; }
    const DeckBinding& binding() const { return binding_; }
    const std::optional<PendingManagedRebind>& pendingManagedRebind() const {
        return pendingManagedRebind_;
    }
    const std::string& privateBase() const { return privateBase_; }
    const std::string& storeRoot() const { return storeRoot_; }
    const std::string& blobRoot() const { return blobRoot_; }
    const std::string& statePath() const { return statePath_; }
    const std::string& intentPath() const { return intentPath_; }
    const std::string& settledIntentPath() const { return settledIntentPath_; }
    std::int64_t maximumEntries() const { return maximumEntries_; }
    std::int64_t maximumFileBytes() const { return maximumFileBytes_; }
    std::int64_t maximumReachableBlobBytes() const { return maximumReachableBlobBytes_; }
    // True after a garbage collection stopped before it finished; the next one starts over.
    bool cleanupDeferred() const { return cleanupDeferred_; }

    // ---- Writes (two-phase) ----

    // Prepares a content write: stores the new and the replaced contents as blobs, appends or
    // coalesces a timeline step (or, when unrecorded, keeps the written paths at their new
    // contents in every state of the history), and writes the pending intent last. The caller
    // lands the targets and then calls settleAppend, or abandon when nothing landed.
    // REQUIRES: no intent pending (the caller holds at most one).
    // On success the intent's receipt and the targets to land, sorted, each a real change.
    // On failure nothing is pending: staleState (bad change list, an intent pending, the deck
    // changed), invalidManagedManifest (nothing changes), oversizedState (a file over
    // maximumFileBytes), disabled, or a failure of the timeline (Kind::timeline).
    HistoryResult<DeckTransactionPreparedWrite> prepareWrite(
        const std::vector<DeckTransactionReplayPath>& changes, const std::string& entryID,
        const std::string& interactionID, DeckHistoryTransactionKind kind,
        const std::optional<std::string>& coalescingKey, bool allowCoalescing, bool unrecorded);

    // As prepareWrite, given the manifests before and after (their blobs must be stored).
    HistoryResult<DeckTransactionPreparedAppend> prepareAppend(
        const DeckTransactionManagedManifest& before, const DeckTransactionManagedManifest& after,
        const std::string& entryID, const std::string& interactionID,
        DeckHistoryTransactionKind kind, const std::optional<std::string>& coalescingKey,
        bool allowCoalescing);

    // Records a change already applied to the deck and settles it at once.
    // On success status recorded when the deck holds the change, else current.
    HistoryResult<DeckTransactionHistoryPublicState> recordAppliedChange(
        const DeckTransactionManagedManifest& before, const std::string& entryID,
        const std::string& interactionID, DeckHistoryTransactionKind kind,
        const std::optional<std::string>& coalescingKey, bool allowCoalescing);

    // Installs the candidate the deck matches and records the settlement in the ledger.
    // On success status recorded when the write landed, current when it did not.
    // On failure staleState (another intent, or the deck at neither candidate: the history is
    // then disabled), malformedState, or a failure of the files.
    HistoryResult<DeckTransactionHistoryPublicState> settleAppend(
        const DeckTransactionPreparedAppend& append);

    // Gives up a prepared write whose writer did not land: installs the source again.
    // On failure staleState (another intent, or the writer already landed: settle instead).
    HistoryResult<void> abandon(const std::string& intentID);

    // ---- Recovery ----

    // Brings the history to a settled state by what the deck holds: settles a pending intent to
    // its source or target, records an outside change, or disables the history. With an
    // expectation, answers recovered only when the pending intent or the ledger proves that
    // settlement. Never fails: a failure answers status failed, without timeline.
    // Status uninitialized: no history yet; the caller starts one with resetFromCurrent.
    DeckTransactionHistoryPublicState recover(
        const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement =
            std::nullopt);
    // As above at a deck opening, proving the opening source first; failures are returned.
    HistoryResult<DeckTransactionHistoryPublicState> recover(
        const DeckTransactionOpeningSourceClaim& openingSource,
        const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement);

    // ---- Undo and redo ----

    // Plans an undo or redo and writes its intent, or recognises a command already carried out
    // (replayed, no intent, nothing to land). The targets hold the contents read back from blobs.
    // On failure nothing is pending: staleState (an intent pending, the deck changed), disabled,
    // oversizedState, a blob failure, or the timeline's refusal (Kind::timeline: staleRevision,
    // staleTopEntry, emptyDirection, commandReuse, ...).
    HistoryResult<DeckTransactionPreparedCommand> prepareCommand(
        const DeckHistoryCommandRequest& request);
    // Settles a planned command as settleAppend does (status current); a replayed one is checked
    // against the state and answers status replayed, writing nothing.
    HistoryResult<DeckTransactionHistoryPublicState> settleCommand(
        const DeckTransactionPreparedCommand& command);
    // The entry an undo would revert next, or nullopt at the bottom of the history.
    HistoryResult<std::optional<DeckHistoryTimelineEntry>> undoTopEntry();

    // ---- Send seal ----

    // Seals the top undo entry against coalescing and undo. True when the seal was written;
    // false for another entry, a fresh history or a write that failed. Fails only as
    // undoTopEntry fails.
    HistoryResult<bool> sealSendStep(const std::string& entryID);
    // True when the seal names exactly this entry. A damaged seal counts as none.
    bool isSendSealed(const std::string& entryID);

    // ---- Fresh boundaries, reset, disabling ----

    // Prepares a wholesale replacement of managed contents that starts a new, empty timeline at
    // the written state. With nothing to change, answers no intent and equal manifests.
    // On failure staleState (bad change list, an intent pending, the state not at the deck),
    // oversizedState.
    HistoryResult<DeckTransactionPreparedFreshBoundary> prepareFreshBoundary(
        const std::vector<DeckTransactionReplayPath>& changes);
    // Settles a fresh boundary: accepted and landed, the new empty history (status current), the
    // old state retired; refused by the writer, abandoned and recovered.
    // On failure staleState (the deck did not change, or changed to something else: the history
    // is then disabled), malformedState.
    HistoryResult<DeckTransactionHistoryPublicState> settleFreshBoundary(
        const DeckTransactionPreparedFreshBoundary& boundary, bool writerAccepted);
    // Starts a new, empty history at the current deck, widening the managed paths by the editable
    // feedback file and the photo-story metadata files found in the deck.
    // On failure staleState (an intent pending), invalidManagedManifest (more than 2048 paths),
    // or a failure of the capture; the binding is then as it was.
    HistoryResult<DeckTransactionHistoryPublicState> resetFromCurrent(
        const std::optional<DeckTransactionOpeningSourceClaim>& openingSource = std::nullopt);
    // Re-anchors a disabled history at the deck, when the deck is still where it stopped.
    // On failure staleState (an intent pending, not disabled, the deck changed since).
    HistoryResult<DeckTransactionHistoryPublicState> restartDisabledHistory(
        const DeckTransactionOpeningSourceClaim& openingSource);
    // The current state without recovering or repairing anything.
    // On failure disabled, or staleState (anything pending or changing between two reads).
    HistoryResult<DeckTransactionHistoryPublicState> readCurrentStateOnly(
        const std::optional<DeckTransactionOpeningSourceClaim>& openingSource);

    // ---- Outside changes ----

    // The receipt of the change made outside, while its step is the top undo entry (or it
    // reports a rebind); nullopt otherwise or on any failure.
    std::optional<DeckTransactionOutsideChangeReceipt> outsideChangeReceipt();
    // What a path held before the current receipt's change: its bytes, absent, or unchanged
    // (the step does not touch it). nullopt for another receipt or on any failure.
    std::optional<DeckTransactionOutsideChangeBefore> outsideChangeBefore(
        const std::string& receiptID, const std::string& relativePath);
    // Removes the receipt when it is this one. True when it was removed.
    bool acknowledgeOutsideChange(const std::string& receiptID);

    // ---- Admitting absent authored paths ----

    // The managed path list an admission would produce; changes nothing.
    HistoryResult<std::vector<std::string>> previewManagedPaths(
        const std::vector<std::string>& admittingAbsentAuthoredPaths,
        const std::vector<std::string>& preservingExistingPaths);
    // Adds assets or the editable feedback file, absent now and in every recorded state, to the
    // managed paths, and drops managed assets that are absent and named by no step (unless
    // preserved). Every manifest of the timeline is rewritten over the new list.
    // On success status current. On failure invalidManagedManifest (a path that may not be
    // admitted or preserved, an intent pending, more than 2048 paths), unsafeManagedPath (a path
    // to admit exists), staleState, malformedState; the binding is then as it was, unless the
    // new state is already installed.
    HistoryResult<DeckTransactionHistoryPublicState> admitAbsentAuthoredPaths(
        const std::vector<std::string>& admittingAbsentAuthoredPaths,
        const std::vector<std::string>& preservingExistingPaths);

    // ---- Historical settlements (read-only) ----

    // The ledger's proof that the expected intent settled to its target; nullopt when none (or
    // the expectation is ill-formed). Fails when the state or the ledger cannot be loaded.
    HistoryResult<std::optional<DeckTransactionHistoricalSettlement>> historicalSettlement(
        const DeckTransactionSettlementExpectation& expectation);
    // Whether the ledger proves that the expected intent settled to its source.
    HistoryResult<bool> hasHistoricalSourceSettlement(
        const DeckTransactionSettlementExpectation& expectation);
    // Whether a pending private-feedback operation may be recovered normally: its intent is
    // pending with the deck at one of its candidates, or no intent is pending, the deck is at
    // its target and the ledger proves that settlement.
    HistoryResult<bool> permitsPendingFeedbackRecovery(
        const DeckTransactionSettlementExpectation& expectation,
        const DeckTransactionOpeningSourceClaim& openingSource);

    // ---- Feedback source conflicts and retained values ----

    // Succeeds when the history settled the intent to its source while the deck holds its
    // target (and the history is still at the source or disabled at the target); staleState
    // otherwise.
    HistoryResult<void> requireSourceConflict(
        const DeckTransactionSettlementExpectation& expectation,
        const DeckTransactionOpeningSourceClaim& openingSource);
    // Archives the history's files, pins every blob, disables the history at the target; answers
    // the archive reference "<key>:<file digest>". Idempotent for the same inputs.
    // On failure staleState (no conflict), oversizedState (bounds), malformedState (an existing
    // archive for other inputs).
    HistoryResult<std::string> archiveSourceConflict(
        const DeckTransactionSettlementExpectation& expectation, platform::ByteView operation,
        platform::ByteView certificate, platform::ByteView cleanupClaim,
        const DeckTransactionOpeningSourceClaim& openingSource);
    // Answers the archived operation bytes of a valid archive reference.
    // On failure malformedState (reference, file or inputs do not match), staleState (the
    // history moved on), or a failure of the blob checks.
    HistoryResult<platform::Bytes> validateSourceConflictArchive(
        const std::string& key, const std::string& operationSHA256,
        const std::string& certificateSHA256, platform::ByteView cleanupClaim,
        const DeckTransactionOpeningSourceClaim& openingSource);
    // Every value of the editable feedback file that the history can still restore, each once.
    // On failure staleState (blobs are pinned, or the history changed while read),
    // malformedState, oversizedState (more than 64 MiB), or a blob failure.
    HistoryResult<std::vector<platform::Bytes>> retainedFeedbackValueBytes();

    // ======== Internal operations ========
    // Public so that the store's own files and its tests reach them; callers outside the store
    // use the operations above.

    // Bound deck root.
    HistoryResult<platform::fs::UniqueFd> openBoundDeckRoot() const;
    HistoryResult<void> verifyBoundDeckRoot(int descriptor) const;
    std::optional<DeckBinding> rawPersistedBinding();
    HistoryResult<void> validate(const DeckTransactionManagedManifest& manifest, bool requireBlobs);

    // Private files and folders.
    std::expected<void, DeckTransactionHistoryOpenFailure> ensurePrivateHierarchy() const;
    HistoryResult<void> requirePrivateDirectory(const std::string& path) const;
    HistoryResult<void> syncDirectory(const std::string& path) const;
    HistoryResult<platform::Bytes> readPrivateFile(const std::string& path,
                                                   std::int64_t limit) const;
    static HistoryResult<platform::Bytes> readAll(int descriptor, std::int64_t expectedSize,
                                                  std::int64_t limit);
    static bool writeAll(platform::ByteView bytes, int descriptor);
    HistoryResult<void> atomicWrite(platform::ByteView bytes, const std::string& path) const;

    // State envelope and intents.
    HistoryResult<Envelope> loadEnvelope();
    std::optional<Envelope> persistedEnvelope();
    HistoryResult<Envelope> loadActiveEnvelope(const std::string& expectedManifestID);
    HistoryResult<DeckHistoryTimeline> timeline(const Envelope& envelope);
    HistoryResult<void> validate(const Envelope& envelope);
    HistoryResult<void> validate(const Candidate& candidate);
    HistoryResult<void> install(const Envelope& envelope, bool removingIntent);
    HistoryResult<void> writeIntent(const Intent& intent);
    HistoryResult<Intent> readIntent();
    static DeckTransactionHistoryPublicState publicState(const Envelope& envelope,
                                                         DeckTransactionHistoryStatus status);
    static Candidate candidate(const Envelope& envelope);

    // Blobs.
    HistoryResult<void> storeBlob(platform::ByteView bytes, const std::string& digest);
    HistoryResult<void> verifyBlob(const DeckHistoryBlobReference& reference);
    HistoryResult<platform::Bytes> readBlob(const DeckHistoryBlobReference& reference,
                                            bool ignoreExecutable);
    HistoryResult<void> verifyReachableBlobs(const Envelope& envelope);
    static std::set<std::string> reachableDigests(const Envelope& envelope);
    const std::map<std::string, FileStamp>& verifiedBlobStamps() const {
        return verifiedBlobStamps_;
    }

    // Opening source.
    HistoryResult<void> validateOpeningSource(const DeckTransactionOpeningSourceClaim& claim);
    HistoryResult<std::optional<std::string>> selectedSourceName() const;

    // Managed files and manifests.
    static DeckTransactionManagedManifest manifest(std::vector<DeckTransactionManagedPath> paths);
    HistoryResult<DeckHistoryPathState> readManagedPath(const std::string& relativePath,
                                                        int rootDescriptor, bool persistBlob);
    HistoryResult<DeckTransactionManagedManifest> captureManagedManifest(
        bool persistBlobs, const std::optional<DeckTransactionOpeningSourceClaim>& openingSource);
    HistoryResult<DeckTransactionManagedManifest> captureManagedManifest();

    // Recording.
    static HistoryResult<std::vector<DeckHistoryPathChange>> changes(
        const DeckTransactionManagedManifest& before, const DeckTransactionManagedManifest& after);
    // The intent's candidate for the deck's manifest (its source or its target), validated.
    // nullptr when the deck holds neither.
    HistoryResult<const Candidate*> candidateForManifest(const Intent& intent,
                                                         const std::string& manifestID);
    HistoryResult<Envelope> settleIntent(const std::string& intentID,
                                         const std::string& expectedSource,
                                         const std::string& expectedTarget);
    HistoryResult<DeckTransactionPreparedAppend> prepareUnrecordedCandidates(
        const DeckTransactionManagedManifest& before, const DeckTransactionManagedManifest& after,
        const std::set<std::string>& paths);

    // Recovery and the ledger.
    HistoryResult<DeckTransactionHistoryPublicState> recoverThrowing(
        const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement,
        const std::optional<DeckTransactionOpeningSourceClaim>& openingSource);
    HistoryResult<void> installSettled(const Envelope& envelope, const Intent& intent);
    HistoryResult<std::optional<SettledIntentReceipt>> settledIntentReceipt(
        const DeckTransactionSettlementExpectation& expectation, const Envelope& envelope);
    HistoryResult<DeckTransactionHistoryPublicState> settledBeforeLaterChange(
        const DeckTransactionSettlementExpectation& expectation, const Envelope& envelope);
    bool resolveOrphanIntent(const Envelope& old,
                             const std::optional<DeckTransactionOpeningSourceClaim>& openingSource);
    HistoryResult<SettledIntentLedger> loadSettledIntentLedger();
    HistoryResult<std::string> settledIntentLedgerData(const SettledIntentReceipt& appending);

    // Commands.
    HistoryResult<std::vector<DeckTransactionReplayPath>> replayTargets(
        const std::vector<DeckHistoryPathChange>& changes);
    std::optional<std::string> sendSealEntryID();
    bool sendSealed(const DeckHistoryTimeline& timeline);

    // Boundaries.
    HistoryResult<DeckTransactionHistoryPublicState> disable(
        const std::string& manifestID, const std::optional<Intent>& resolving);
    HistoryResult<void> retainInvalidatedEnvelope(const Envelope& envelope);

    // Retention.
    HistoryResult<void> garbageCollect();
    HistoryResult<std::vector<std::string>> retiredStateNamesNewestFirst();
    HistoryResult<std::set<std::string>> retiredReachableDigests(const std::string& name);
    HistoryResult<std::set<std::string>> quarantineRetiredState(const std::string& name);
    HistoryResult<std::set<std::string>> loadOpaqueRetainedDigests();
    HistoryResult<void> writeOpaqueRetainedDigests(const std::set<std::string>& digests);

    // Settled manifest and rebasing.
    HistoryResult<std::optional<DeckTransactionManagedManifest>> loadSettledManifest(
        const std::vector<std::string>& paths, bool verify);
    void retainSettledManifest(const Envelope& envelope);
    static HistoryResult<std::vector<TimelineNode>> timelineNodes(
        const DeckHistoryTimelineSnapshot& snapshot, const DeckTransactionManagedManifest& current);
    HistoryResult<RebasedSnapshot> rebasedSnapshot(const DeckHistoryTimelineSnapshot& snapshot,
                                                   const std::vector<TimelineNode>& nodes,
                                                   const TimelineNode& live,
                                                   const std::set<std::string>& dropped);

    // Outside changes.
    std::optional<DeckTransactionHistoryPublicState> recordOutsideChange(
        const Envelope& envelope, const DeckTransactionManagedManifest& current,
        const std::optional<DeckTransactionOpeningSourceClaim>& openingSource);
    HistoryResult<std::optional<std::string>> appendOutsideChange(
        DeckHistoryTimeline& timeline, const DeckTransactionManagedManifest& before,
        const DeckTransactionManagedManifest& after);
    void writeOutsideChangeReceipt(const std::optional<std::string>& entryID,
                                   const std::string& manifestID, bool rebind);
    std::optional<DeckTransactionOutsideChangeReceipt> storedOutsideChangeReceipt();
    static bool outsideChangeReceiptIsCurrent(const DeckTransactionOutsideChangeReceipt& receipt,
                                              const Envelope& envelope);
    void retireStaleOutsideChange(const Envelope& envelope);

    // Admission.
    HistoryResult<void> validateAbsentAdmissions(const std::vector<std::string>& admitting,
                                                 const std::vector<std::string>& protectedPaths);
    HistoryResult<void> proveAbsentAdmissions(const std::vector<std::string>& admitting);
    struct ExpandedPaths {
        std::vector<std::string> paths;
        std::set<std::string> dropped;
    };
    HistoryResult<ExpandedPaths> expandedManagedPaths(const std::vector<std::string>& admitting,
                                                      const DeckTransactionManagedManifest& current,
                                                      const DeckHistoryTimelineSnapshot& snapshot,
                                                      const std::set<std::string>& protectedPaths);

    // Managed binding changes.
    HistoryResult<void> adoptPersistedManagedSuperset(
        const std::vector<std::string>& baselinePaths);
    std::optional<DeckTransactionHistoryPublicState> rebindNotesLanguages(
        const Envelope& old, const std::optional<DeckTransactionOpeningSourceClaim>& openingSource);
    HistoryResult<DeckTransactionHistoryPublicState> recoverManagedBindingChange(
        const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement,
        const std::optional<DeckTransactionOpeningSourceClaim>& openingSource);

    // Historical settlements and conflicts.
    HistoryResult<std::optional<DeckTransactionHistoricalSettlement>> historicalSettlement(
        const DeckTransactionSettlementExpectation& expectation,
        SettledIntentResolution resolution);
    HistoryResult<void> verifyConflictBlobs(const std::vector<std::string>& digests);

  private:
    DeckTransactionHistoryStore() = default;

    // True when the path's status can be taken or fails for another reason than its absence.
    static bool exists(const std::string& path);
    // The blob of a state already installed: collection failures no longer fail the caller.
    void collectGarbageAfterInstall();
    std::optional<std::string> stateFileSHA256() const;
    std::string retiredStatePath(const Envelope& envelope) const;

    // Recording a step in the timeline, shared by the three prepares.
    HistoryResult<DeckTransactionPreparedAppend> recordStep(
        const DeckTransactionManagedManifest& before, const DeckTransactionManagedManifest& after,
        const std::string& entryID, const std::string& interactionID,
        DeckHistoryTransactionKind kind, const std::optional<std::string>& coalescingKey,
        bool allowCoalescing);
    // The change list of a write or boundary, sorted by path. Refuses, as stale, an empty list,
    // a path named twice and a path the binding does not manage.
    HistoryResult<std::vector<DeckTransactionReplayPath>> sortedManagedChanges(
        const std::vector<DeckTransactionReplayPath>& changeList) const;
    // The path state a replayed file will have, its bytes stored first as a blob. Refuses, as
    // oversized, bytes over the file limit.
    HistoryResult<DeckHistoryPathState> storedPathState(
        const DeckTransactionReplayPathState& state);
    HistoryResult<DeckHistoryTimeline> timelineFromSnapshot(
        const DeckHistoryTimelineSnapshot& snapshot) const;
    Envelope activeEnvelope(const DeckHistoryTimeline& timeline) const;
    Envelope disabledEnvelope(const std::string& manifestID) const;
    // Refuses, as oversized, a target whose timeline reaches more blob bytes than the store keeps.
    HistoryResult<void> requireReachableBlobBytesWithinLimit(const Envelope& target) const;
    // Writes a new prepared intent under the current binding. On success answers its intentID.
    HistoryResult<std::string> writeFreshIntent(IntentKind kind,
                                                const std::string& sourceManifestID,
                                                const std::string& targetManifestID,
                                                const Envelope& source, const Envelope& target);
    HistoryResult<void> writeInvalidation(const std::string& manifestID, const std::string& reason);

    std::string canonicalDeckRoot_;
    DeckBinding binding_;
    std::optional<PendingManagedRebind> pendingManagedRebind_;
    std::string privateBase_;
    std::string storeRoot_;
    std::string blobRoot_;
    std::string statePath_;
    std::string intentPath_;
    std::string settledIntentPath_;
    std::int64_t maximumEntries_ = defaultMaximumEntries;
    std::int64_t maximumFileBytes_ = defaultMaximumFileBytes;
    std::int64_t maximumReachableBlobBytes_ = defaultMaximumReachableBlobBytes;
    std::map<std::string, FileStamp> verifiedBlobStamps_;
    std::map<std::string, ManagedCacheEntry> managedPathCache_;
    std::map<std::string, RetiredCacheEntry> retiredStateCache_;
    bool cleanupDeferred_ = false;
};

}  // namespace dudodozo
