// The unified-history write path of the coordinator core: every content change that names a
// history gesture becomes one undo step of the deck's private transaction history and lands
// behind a version 3 write-ahead record; undo and redo commands land the same way; every such
// write answers with the closed writer projection that live pages apply.
//
// - performUnifiedHistoryWrite: derive, open the history session, pin an exact predecessor for
//   every path, plan, prove the record fits and encodes, prepare the history intent, land.
// - performUnifiedHistoryCommand: an undo or redo, planned from the history's own targets.
// - landUnifiedHistoryOperation: the landing both share: record, source and derived movements
//   with certificates, live history, settlement, receipt, retirement.
// - unifiedWriterProjection and readoptWriterProjection: the projection of a write, and the full
//   projection of the deck as it is for a page that must adopt it again.
//
// Every entry answers a CoordinatorResponse and never throws. Before the record is published
// every failure abandons the prepared history intent and refuses; after it, nothing is rolled
// back: an unproven phase answers "pending" and crash recovery finishes or supersedes it.
// REQUIRES: the engine's thread; the writes run under the caller's runtime-sync read lock and
// content publication fence.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/fenced/CoordinatorNativeWebTurn.h"
#include "coordinator/fenced/CoordinatorWriteObservation.h"
#include "coordinator/unified/DeckUnifiedHistorySession.h"
#include "coordinator/unified/DeckUnifiedHistoryWriterPlan.h"
#include "coordinator/unified/DeckWriterProjection.h"
#include "platform/JsContext.h"
#include "platform/Json.h"
#include "store/source/CoordinatorDeckFiles.h"
#include "store/source/CoordinatorDerivedOutputs.h"

namespace dudodozo::CoordinatorCore {

// What a gestured content change hands to the unified-history write: the exact new state of every
// authored file it changes, and what lands.
struct UnifiedHistorySurgery {
    std::map<std::string, DeckUnifiedHistoryAuthoredState> states;
    platform::Json response = platform::Json::object();  // completed with the receipt's fields
    std::string effectiveOperation;                       // "edit", "state", "note", ...
    platform::Json effectiveBody = platform::Json::object();
    std::optional<DeckContentWALTurnBinding> turnBinding;  // the AI turn this change settles
    std::optional<NativeWebTurnStart> nativeWebTurnStart;
    bool requiresUnlockedCVNKeyFrames = false;
};

using PrecomputedDerived = std::pair<std::optional<DerivedPlan>, std::optional<DerivedFailure>>;

struct UnifiedHistoryWriteRequest {
    std::string deckPath;
    DeckHistoryGesture gesture;
    UnifiedHistorySurgery surgery;
    DeckFiles files;
    platform::JsContext* context = nullptr;
    std::string client;
    std::string claimedSlug;
    std::optional<CoordinatorWriteObservationSink> observation;
    std::optional<PrecomputedDerived> precomputedDerived;
    // New files the change creates that do not exist yet (pasted or attached pictures).
    std::vector<std::string> dynamicAbsentPaths;
    // One photo-story file whose state the caller saw, and the refusal code when it changed.
    struct CVNPredecessor {
        std::string path;
        FileStore::WritePrecondition claim;
        std::string conflict;
    };
    std::optional<CVNPredecessor> expectedCVNPredecessor;
    std::vector<std::string> newCVNAssets;
    std::map<std::string, FileStore::WritePrecondition> expectedCVNPastePredecessors;
    std::vector<std::string> retiringCVNPreviews;
};

CoordinatorResponse performUnifiedHistoryWrite(Engine& engine,
                                               const UnifiedHistoryWriteRequest& request);

// "recent-undo" (every other operation is a redo) with the page's command body.
CoordinatorResponse performUnifiedHistoryCommand(
    Engine& engine, const std::string& deckPath, const std::string& operation,
    const platform::Json& body, const DeckFiles& files, platform::JsContext& context,
    const std::string& client, const std::string& claimedSlug,
    const std::optional<CoordinatorWriteObservationSink>& observation);

// A restore of a previewed git version as one unified-history write.
CoordinatorResponse performGitVersionRestore(
    Engine& engine, const std::string& deckPath, const platform::Json& body,
    const std::optional<DeckHistoryGesture>& gesture, const DeckFiles& files,
    platform::JsContext& context, const std::string& client, const std::string& claimedSlug,
    const std::optional<CoordinatorWriteObservationSink>& observation);

using UnifiedHistoryPreparedIntent =
    std::variant<DeckTransactionPreparedWrite, DeckTransactionPreparedCommand>;

struct UnifiedLandingRequest {
    const std::string& deckPath;
    const DeckFiles& files;
    platform::JsContext& context;
    const UnifiedHistorySurgery& surgery;
    const std::string& finalDeck;
    const std::optional<DerivedFailure>& derivedFailure;
    const DeckUnifiedHistoryAuthoredPlan& writerPlan;
    DeckUnifiedHistorySession& session;
    const UnifiedHistoryPreparedIntent& preparedIntent;
    const std::string& receiptID;  // for a write, the new history entry's identifier
    const std::optional<CoordinatorWriteObservationSink>& observation;
};

CoordinatorResponse landUnifiedHistoryOperation(Engine& engine,
                                                const UnifiedLandingRequest& request);

// ---- Writer projection ------------------------------------------------------------------------

struct UnifiedProjectionRequest {
    const std::string& deckPath;
    const DeckFiles& files;  // the deck as captured before the operation
    const std::string& finalDeck;
    const std::vector<DeckTransactionReplayPath>& targets;
    const DeckTransactionHistoryPublicState& historyState;
    const DeckUnifiedHistoryCapability& capability;
    std::string transactionID;
    std::optional<std::string> replayMutationID;
    std::optional<DeckProjectionReplayDirection> replayDirection;
    std::string projectionSeed;
    bool fullSnapshot = false;
    std::optional<DeckProjectionOperationIdentity> operationIdentity;
    platform::JsContext& context;
};

// The projection as the JSON object a result carries under "writerProjection"; none when any
// part of it cannot be formed exactly (refusals of the records are logged).
std::optional<platform::Json> unifiedWriterProjection(Engine& engine,
                                                      const UnifiedProjectionRequest& request);

// The full projection of the deck's current disk and history state for the operation, under the
// runtime-sync lock and the content fence: 200 with it, or 409 with the readoption refusal.
CoordinatorResponse readoptWriterProjection(Engine& engine, const std::string& deckPath,
                                            const std::string& expectedDeckBindingID,
                                            const DeckProjectionOperationIdentity& operation);

// ---- Shared steps -----------------------------------------------------------------------------

// The exact precondition (with permissions) of every output path, pinned to the source's root,
// and a creation authority for every absent one; none when a path cannot be pinned, a predecessor
// is not exact with permissions, or an absent path lies in a folder where nothing may be created.
std::optional<std::pair<DeckUnifiedHistoryWriterPlan::Preconditions,
                        DeckUnifiedHistoryWriterPlan::Creations>>
unifiedHistoryPredecessors(Engine& engine, const std::string& deckPath, const DeckFiles& files,
                           const std::map<std::string, DeckUnifiedHistoryAuthoredState>& outputs);

// The refusal of a history error at a named stage, logged; "undo-history-unavailable" when the
// history store is switched off.
CoordinatorResponse unifiedHistoryRefusal(Engine& engine, const DeckUnifiedHistoryError& error,
                                          const std::string& stage, const std::string& publicError,
                                          int status);
// "timeline-stale-revision", "store-disabled", "session-source-unavailable", ... .
std::string unifiedHistoryFailureCause(const DeckUnifiedHistoryError& error);

// The session of the deck with the files' sorted note paths; refuses (sourceUnavailable) a
// session that sees another selected source than the files.
UnifiedHistoryResult<DeckUnifiedHistorySession> openUnifiedHistorySession(
    const std::string& deckPath, const DeckFiles& files,
    const std::optional<DeckTransactionSettlementExpectation>& expectedSettlement = std::nullopt);

// The deck's presenter-note paths without repeats, ascending.
std::vector<std::string> sortedNotePaths(const DeckFiles& files);

}  // namespace dudodozo::CoordinatorCore
