// DeckUnifiedHistorySession: the short-lived handle through which one coordinator operation works
// with a deck's private transaction history. Opening binds the history to an exact snapshot of the
// deck's selected source and recovers any interrupted intent; afterwards the caller prepares and
// settles (or abandons) at most one intent at a time: a recorded write, an undo or redo command,
// or a fresh boundary. The session never writes deck files: it tells the history what is about to
// land and, after the caller landed it, that it landed.
//
// Static reads answer one question from an existing history without keeping a session; they open
// their own store handle and never create the history's folder.
//
// Thread safety: none. A session is made and dropped by one operation on the coordinator's serial
// queue; it takes no lock. Movable, not copyable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/unified/DeckUnifiedHistoryError.h"
#include "coordinator/unified/DeckUnifiedHistoryWire.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/history/DeckHistoryGestureClassifier.h"
#include "store/txhistory/DeckTransactionHistoryStore.h"

namespace dudodozo {

class DeckUnifiedHistorySession {
  public:
    static constexpr std::int64_t maximumEntries = 32;
    static constexpr std::int64_t maximumFileBytes = 67108864;
    static constexpr std::int64_t maximumReachableBlobBytes = 268435456;

    // Captures the deck's selected source (its failures: sourceUnavailable), opens the history
    // for the source and the presenter note paths, and recovers it (sourceUnavailable on failure).
    // A history that does not exist yet starts from the deck as it is, unless an interrupted
    // operation expects one (stateUnavailable). Authority and store failures pass unchanged.
    static UnifiedHistoryResult<DeckUnifiedHistorySession> open(
        const std::string& deckPath, const std::vector<std::string>& presenterNotePaths,
        const std::optional<std::string>& privateBase = std::nullopt,
        const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement =
            std::nullopt);

    DeckUnifiedHistorySession(DeckUnifiedHistorySession&&) = default;
    DeckUnifiedHistorySession& operator=(DeckUnifiedHistorySession&&) = default;
    DeckUnifiedHistorySession(const DeckUnifiedHistorySession&) = delete;
    DeckUnifiedHistorySession& operator=(const DeckUnifiedHistorySession&) = delete;

    const DeckSourceSnapshot& source() const { return source_; }
    const DeckTransactionManagedAuthority& baselineAuthority() const { return baseline_; }
    DeckTransactionHistoryStore& store() { return store_; }
    const DeckTransactionHistoryPublicState& state() const { return state_; }
    const std::optional<std::string>& pendingIntentID() const { return pendingIntentID_; }

    // The paths the history manages now: the baseline authority's, widened by the assets and the
    // editable feedback file the history has admitted.
    std::vector<std::string> managedAuthoredPaths() const;

    // Every operation below but isSendSealed and the settles and abandon requires that no intent
    // is pending (stateUnavailable otherwise, nothing touched). Store failures pass unchanged and
    // leave the session as it was.

    UnifiedHistoryResult<DeckTransactionHistoryPublicState> refresh(
        const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement =
            std::nullopt);
    // The capability of the recovered state (invalidPublicState when it is not coherent).
    UnifiedHistoryResult<DeckUnifiedHistoryCapability> capability();
    // Only for a disabled history.
    UnifiedHistoryResult<DeckUnifiedHistoryCapability> restartDisabledHistory();
    UnifiedHistoryResult<DeckTransactionManagedManifest> captureManagedManifest();
    UnifiedHistoryResult<std::vector<std::string>> previewManagedPaths(
        const std::vector<std::string>& admittingAbsentAuthoredPaths,
        const std::vector<std::string>& preservingExistingPaths);
    UnifiedHistoryResult<DeckTransactionHistoryPublicState> admitAbsentAuthoredPaths(
        const std::vector<std::string>& admittingAbsentAuthoredPaths,
        const std::vector<std::string>& preservingExistingPaths);
    UnifiedHistoryResult<std::optional<DeckHistoryTimelineEntry>> undoTopEntry();
    UnifiedHistoryResult<bool> sealSendStep(const std::string& entryID);
    bool isSendSealed(const std::string& entryID);

    // Intents. A prepare records the intent as pending; its settle (or abandon) clears it.
    UnifiedHistoryResult<DeckTransactionPreparedWrite> prepareWrite(
        const std::vector<DeckTransactionReplayPath>& changes, const std::string& entryID,
        const DeckHistoryGesture& gesture, bool unrecorded);
    UnifiedHistoryResult<DeckTransactionHistoryPublicState> settleWrite(
        const DeckTransactionPreparedWrite& prepared);
    UnifiedHistoryResult<DeckTransactionPreparedCommand> prepareCommand(
        const DeckHistoryCommandRequest& request);
    // A replayed command without an intent settles without the store: the state is re-read.
    UnifiedHistoryResult<DeckTransactionHistoryPublicState> settleCommand(
        const DeckTransactionPreparedCommand& prepared);
    UnifiedHistoryResult<DeckTransactionPreparedFreshBoundary> prepareFreshBoundary(
        const std::vector<DeckTransactionReplayPath>& changes);
    UnifiedHistoryResult<DeckTransactionHistoryPublicState> settleFreshBoundary(
        const DeckTransactionPreparedFreshBoundary& prepared, bool writerAccepted);
    // The state is re-read afterwards.
    UnifiedHistoryResult<void> abandon(const std::string& intentID);

    // ---- Static reads ----

    static DeckTransactionOpeningSourceClaim openingClaim(const DeckSourceSnapshot& source);
    static UnifiedHistoryResult<DeckTransactionHistoryStore> existingStore(
        const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
        const std::optional<std::string>& privateBase = std::nullopt);
    static UnifiedHistoryResult<std::optional<DeckTransactionHistoricalSettlement>>
    readHistoricalSettlement(const DeckSourceSnapshot& source,
                             const std::vector<std::string>& presenterNotePaths,
                             const DeckTransactionSettlementExpectation& expectation,
                             const std::optional<std::string>& privateBase = std::nullopt);
    // The state as it is, read without recovering or repairing anything.
    static UnifiedHistoryResult<DeckUnifiedHistoryCapability> readCurrentCapability(
        const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
        const std::optional<std::string>& privateBase = std::nullopt);
    // These three never fail: any failure answers none or false. The history is the one of the
    // source with these presenter note paths (the paths its managed authority holds).
    static std::optional<DeckTransactionOutsideChangeReceipt> outsideChangeReceipt(
        const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
        const std::optional<std::string>& privateBase = std::nullopt);
    static std::optional<DeckTransactionOutsideChangeBefore> outsideChangeSourceBefore(
        const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
        const std::string& receiptID, const std::optional<std::string>& privateBase = std::nullopt);
    static bool acknowledgeOutsideChange(
        const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
        const std::string& receiptID, const std::optional<std::string>& privateBase = std::nullopt);

  private:
    DeckUnifiedHistorySession(DeckSourceSnapshot source, DeckTransactionManagedAuthority baseline,
                              DeckTransactionHistoryStore store)
        : source_(std::move(source)), baseline_(std::move(baseline)), store_(std::move(store)) {}

    UnifiedHistoryResult<void> requireIdle() const;
    static UnifiedHistoryResult<DeckTransactionHistoryStore> openExisting(
        const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
        const std::optional<std::string>& privateBase);

    DeckSourceSnapshot source_;
    DeckTransactionManagedAuthority baseline_;
    DeckTransactionHistoryStore store_;
    DeckTransactionHistoryPublicState state_;
    std::optional<std::string> pendingIntentID_;
};

}  // namespace dudodozo
