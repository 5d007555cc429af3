#include "coordinator/unified/DeckUnifiedHistorySession.h"

#include <fcntl.h>

#include "platform/Fs.h"

namespace dudodozo {

namespace {

using Failure = DeckUnifiedHistorySessionFailure;

std::unexpected<DeckUnifiedHistoryError> stateUnavailable() {
    return std::unexpected(DeckUnifiedHistoryError(Failure::stateUnavailable()));
}

template <class T>
UnifiedHistoryResult<T> passOn(HistoryResult<T> result) {
    if (!result) return std::unexpected(DeckUnifiedHistoryError(std::move(result.error())));
    return std::move(*result);
}

}  // namespace

UnifiedHistoryResult<DeckUnifiedHistorySession> DeckUnifiedHistorySession::open(
    const std::string& deckPath, const std::vector<std::string>& presenterNotePaths,
    const std::optional<std::string>& privateBase,
    const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement) {
    auto root = DeckSourceSnapshot::canonicalRootFor(deckPath);
    if (!root) return std::unexpected(Failure::sourceUnavailable(root.error().description()));
    auto source = DeckSourceSnapshot::capture(*root);
    if (!source) return std::unexpected(Failure::sourceUnavailable(source.error().description()));
    auto authority =
        DeckTransactionManagedAuthority::create(source->name, presenterNotePaths, {}, {});
    if (!authority) return std::unexpected(authority.error());
    auto store = DeckTransactionHistoryStore::open(
        *root, authority->paths(), privateBase, maximumEntries, maximumFileBytes,
        maximumReachableBlobBytes, /*createPrivateHierarchy=*/true);
    if (!store) return std::unexpected(DeckUnifiedHistoryError::from(store.error()));
    DeckUnifiedHistorySession session(std::move(*source), std::move(*authority), std::move(*store));
    // The store reports a missing history that an interrupted operation expects as failed; the
    // session tells it apart, so that it is never silently started again.
    if (expectedSettlement && !platform::fs::statAt(AT_FDCWD, session.store_.statePath()) &&
        !platform::fs::statAt(AT_FDCWD, session.store_.intentPath())) {
        return stateUnavailable();
    }
    auto recovered = session.store_.recover(openingClaim(session.source_), expectedSettlement);
    if (!recovered)
        return std::unexpected(Failure::sourceUnavailable(recovered.error().description()));
    if (recovered->status == DeckTransactionHistoryStatus::uninitialized) {
        if (expectedSettlement) return stateUnavailable();
        auto reset = session.store_.resetFromCurrent(openingClaim(session.source_));
        if (!reset) return std::unexpected(DeckUnifiedHistoryError(std::move(reset.error())));
        session.state_ = std::move(*reset);
    } else {
        session.state_ = std::move(*recovered);
    }
    return session;
}

std::vector<std::string> DeckUnifiedHistorySession::managedAuthoredPaths() const {
    return store_.binding().managedPaths;
}

UnifiedHistoryResult<void> DeckUnifiedHistorySession::requireIdle() const {
    if (pendingIntentID_) return stateUnavailable();
    return {};
}

UnifiedHistoryResult<DeckTransactionHistoryPublicState> DeckUnifiedHistorySession::refresh(
    const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement) {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    state_ = store_.recover(expectedSettlement);
    return state_;
}

UnifiedHistoryResult<DeckUnifiedHistoryCapability> DeckUnifiedHistorySession::capability() {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    state_ = store_.recover(std::nullopt);
    auto capability = DeckUnifiedHistoryWire::capability(state_);
    if (!capability) return std::unexpected(capability.error());
    return *capability;
}

UnifiedHistoryResult<DeckUnifiedHistoryCapability>
DeckUnifiedHistorySession::restartDisabledHistory() {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    if (state_.status != DeckTransactionHistoryStatus::disabled) return stateUnavailable();
    auto restarted = passOn(store_.restartDisabledHistory(openingClaim(source_)));
    if (!restarted) return std::unexpected(restarted.error());
    state_ = std::move(*restarted);
    auto capability = DeckUnifiedHistoryWire::capability(state_);
    if (!capability) return std::unexpected(capability.error());
    return *capability;
}

UnifiedHistoryResult<DeckTransactionManagedManifest>
DeckUnifiedHistorySession::captureManagedManifest() {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    return passOn(store_.captureManagedManifest());
}

UnifiedHistoryResult<std::vector<std::string>> DeckUnifiedHistorySession::previewManagedPaths(
    const std::vector<std::string>& admitting, const std::vector<std::string>& preserving) {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    return passOn(store_.previewManagedPaths(admitting, preserving));
}

UnifiedHistoryResult<DeckTransactionHistoryPublicState>
DeckUnifiedHistorySession::admitAbsentAuthoredPaths(const std::vector<std::string>& admitting,
                                                    const std::vector<std::string>& preserving) {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    auto admitted = passOn(store_.admitAbsentAuthoredPaths(admitting, preserving));
    if (admitted) state_ = *admitted;
    return admitted;
}

UnifiedHistoryResult<std::optional<DeckHistoryTimelineEntry>>
DeckUnifiedHistorySession::undoTopEntry() {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    return passOn(store_.undoTopEntry());
}

UnifiedHistoryResult<bool> DeckUnifiedHistorySession::sealSendStep(const std::string& entryID) {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    return passOn(store_.sealSendStep(entryID));
}

bool DeckUnifiedHistorySession::isSendSealed(const std::string& entryID) {
    return store_.isSendSealed(entryID);
}

UnifiedHistoryResult<DeckTransactionPreparedWrite> DeckUnifiedHistorySession::prepareWrite(
    const std::vector<DeckTransactionReplayPath>& changes, const std::string& entryID,
    const DeckHistoryGesture& gesture, bool unrecorded) {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    auto prepared = passOn(store_.prepareWrite(changes, entryID, gesture.interactionID,
                                               gesture.kind, gesture.coalescingKey,
                                               gesture.coalescingKey.has_value(), unrecorded));
    if (prepared) pendingIntentID_ = prepared->append.intentID;
    return prepared;
}

UnifiedHistoryResult<DeckTransactionHistoryPublicState> DeckUnifiedHistorySession::settleWrite(
    const DeckTransactionPreparedWrite& prepared) {
    if (!pendingIntentID_ || *pendingIntentID_ != prepared.append.intentID)
        return stateUnavailable();
    auto settled = passOn(store_.settleAppend(prepared.append));
    if (!settled) return settled;
    state_ = *settled;
    pendingIntentID_.reset();
    return settled;
}

UnifiedHistoryResult<DeckTransactionPreparedCommand> DeckUnifiedHistorySession::prepareCommand(
    const DeckHistoryCommandRequest& request) {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    auto prepared = passOn(store_.prepareCommand(request));
    if (prepared) pendingIntentID_ = prepared->intentID;
    return prepared;
}

UnifiedHistoryResult<DeckTransactionHistoryPublicState> DeckUnifiedHistorySession::settleCommand(
    const DeckTransactionPreparedCommand& prepared) {
    if (prepared.intentID) {
        if (!pendingIntentID_ || *pendingIntentID_ != *prepared.intentID) return stateUnavailable();
        auto settled = passOn(store_.settleCommand(prepared));
        if (!settled) return settled;
        state_ = *settled;
        pendingIntentID_.reset();
        return settled;
    }
    if (!prepared.replayed || pendingIntentID_) return stateUnavailable();
    state_ = store_.recover(std::nullopt);
    return state_;
}

UnifiedHistoryResult<DeckTransactionPreparedFreshBoundary>
DeckUnifiedHistorySession::prepareFreshBoundary(
    const std::vector<DeckTransactionReplayPath>& changes) {
    if (auto idle = requireIdle(); !idle) return std::unexpected(idle.error());
    auto prepared = passOn(store_.prepareFreshBoundary(changes));
    if (prepared) pendingIntentID_ = prepared->intentID;
    return prepared;
}

UnifiedHistoryResult<DeckTransactionHistoryPublicState>
DeckUnifiedHistorySession::settleFreshBoundary(const DeckTransactionPreparedFreshBoundary& prepared,
                                               bool writerAccepted) {
    if (pendingIntentID_ != prepared.intentID) return stateUnavailable();
    auto settled = passOn(store_.settleFreshBoundary(prepared, writerAccepted));
    if (!settled) return settled;
    state_ = *settled;
    pendingIntentID_.reset();
    return settled;
}

UnifiedHistoryResult<void> DeckUnifiedHistorySession::abandon(const std::string& intentID) {
    if (!pendingIntentID_ || *pendingIntentID_ != intentID) return stateUnavailable();
    if (auto abandoned = store_.abandon(intentID); !abandoned)
        return std::unexpected(DeckUnifiedHistoryError(std::move(abandoned.error())));
    pendingIntentID_.reset();
    state_ = store_.recover(std::nullopt);
    return {};
}

// ---- Static reads ----------------------------------------------------------------------------

DeckTransactionOpeningSourceClaim DeckUnifiedHistorySession::openingClaim(
    const DeckSourceSnapshot& source) {
    const DeckSourceClaim claim = source.claim();
    return DeckTransactionOpeningSourceClaim{
        source.canonicalRoot, source.name,
        source.rootDevice,    source.rootInode,
        source.device,        source.inode,
        claim.sha256,         static_cast<std::int64_t>(source.data.size()),
        source.permissions};
}

UnifiedHistoryResult<DeckTransactionHistoryStore> DeckUnifiedHistorySession::openExisting(
    const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
    const std::optional<std::string>& privateBase) {
    auto authority =
        DeckTransactionManagedAuthority::create(source.name, presenterNotePaths, {}, {});
    if (!authority) return std::unexpected(authority.error());
    auto store = DeckTransactionHistoryStore::open(
        source.canonicalRoot, authority->paths(), privateBase, maximumEntries, maximumFileBytes,
        maximumReachableBlobBytes, /*createPrivateHierarchy=*/false);
    if (!store) return std::unexpected(DeckUnifiedHistoryError::from(store.error()));
    return std::move(*store);
}

UnifiedHistoryResult<DeckTransactionHistoryStore> DeckUnifiedHistorySession::existingStore(
    const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
    const std::optional<std::string>& privateBase) {
    return openExisting(source, presenterNotePaths, privateBase);
}

UnifiedHistoryResult<std::optional<DeckTransactionHistoricalSettlement>>
DeckUnifiedHistorySession::readHistoricalSettlement(
    const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
    const DeckTransactionSettlementExpectation& expectation,
    const std::optional<std::string>& privateBase) {
    auto store = openExisting(source, presenterNotePaths, privateBase);
    if (!store) return std::unexpected(store.error());
    return passOn(store->historicalSettlement(expectation));
}

UnifiedHistoryResult<DeckUnifiedHistoryCapability> DeckUnifiedHistorySession::readCurrentCapability(
    const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
    const std::optional<std::string>& privateBase) {
    auto store = openExisting(source, presenterNotePaths, privateBase);
    if (!store) return std::unexpected(store.error());
    auto state = passOn(store->readCurrentStateOnly(openingClaim(source)));
    if (!state) return std::unexpected(state.error());
    auto capability = DeckUnifiedHistoryWire::capability(*state);
    if (!capability) return std::unexpected(capability.error());
    return *capability;
}

std::optional<DeckTransactionOutsideChangeReceipt> DeckUnifiedHistorySession::outsideChangeReceipt(
    const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
    const std::optional<std::string>& privateBase) {
    auto store = openExisting(source, presenterNotePaths, privateBase);
    if (!store) return std::nullopt;
    return store->outsideChangeReceipt();
}

std::optional<DeckTransactionOutsideChangeBefore>
DeckUnifiedHistorySession::outsideChangeSourceBefore(
    const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
    const std::string& receiptID, const std::optional<std::string>& privateBase) {
    auto store = openExisting(source, presenterNotePaths, privateBase);
    if (!store) return std::nullopt;
    return store->outsideChangeBefore(receiptID, source.name);
}

bool DeckUnifiedHistorySession::acknowledgeOutsideChange(
    const DeckSourceSnapshot& source, const std::vector<std::string>& presenterNotePaths,
    const std::string& receiptID, const std::optional<std::string>& privateBase) {
    auto store = openExisting(source, presenterNotePaths, privateBase);
    return store && store->acknowledgeOutsideChange(receiptID);
}

}  // namespace dudodozo
