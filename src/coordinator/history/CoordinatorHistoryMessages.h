// The fixed answers and texts of the unified-history write path: the user messages of its
// refusals, the "pending" answer of an operation that reached the deck but awaits recovery, the
// answer of one whose receipt could not be bound, the readoption refusal, the history command
// texts, the stale-command test, and the deck's record of a change made outside the application.
//
// Pure functions, except the two outside-change calls, which read the deck and its history.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "coordinator/unified/DeckUnifiedHistoryError.h"
#include "platform/Json.h"
#include "store/source/CoordinatorResponse.h"

namespace dudodozo::CoordinatorCore {

namespace HistoryMessages {
// The change cannot be prepared.
inline constexpr const char* prepare =
    "corvantis couldn\u2019t prepare this change for saving. Keep a copy of your changes and try "
    "a smaller change. If this repeats, ask your agent to check the deck files.";
inline constexpr const char* large =
    "This change is too large to save together. Keep a copy of your changes and ask your agent to "
    "reduce the deck\u2019s file sizes before trying again.";
inline constexpr const char* text =
    "This edit contains text corvantis cannot read. This edit was not saved; the current deck was "
    "kept. Ask your agent to check the affected deck files, then reload the deck.";
inline constexpr const char* script =
    "This deck has slide content that corvantis cannot safely edit in this window yet, such as an "
    "embedded script. This edit was not saved; the current deck was kept. Ask your agent to keep "
    "scripts outside the slide sections, then reload the deck.";
inline constexpr const char* hidden =
    "corvantis cannot safely read this deck\u2019s hidden-slide list. This edit was not saved; the "
    "current deck was kept. Ask your agent to use a simple list of slide IDs or page numbers, then "
    "reload the deck.";
inline constexpr const char* window =
    "corvantis couldn\u2019t confirm that the deck files were ready to change. Keep a copy of your "
    "changes, then use Reload to review the deck before trying again.";
inline constexpr const char* record =
    "corvantis couldn\u2019t record this change for recovery. Keep a copy of any unsaved changes, "
    "then quit and reopen corvantis before trying again. If this repeats, ask your agent to check "
    "the deck folder.";
}  // namespace HistoryMessages

// Status 200: the response plus "ok" true, "receiptID", "writer" "native", "source", "derived"
// and "history" "pending", "historyReason" "operation-recovery" and the recovery's failure;
// written paths without repeats, ascending.
CoordinatorResponse unifiedHistoryPendingResponse(const platform::Json& response,
                                                  const std::string& receiptID,
                                                  const std::string& detail,
                                                  const std::vector<std::string>& wrote);

// Status 503 "content-result-unconfirmed": the change reached the deck but its confirmation
// could not be recorded. Private keys and "agentTurnNotStarted" are left out.
CoordinatorResponse contentReceiptUnavailable(const platform::Json& body,
                                              const std::vector<std::string>& wrote,
                                              const std::string& detail);

// The readoption refusal body (status 409, nothing written).
CoordinatorResponse writerProjectionReadoptionFailure(const std::string& cause,
                                                      const std::string& detail);

// "A change just arrived. Press Undo again." (Redo).
std::string historyChangeArrivedMessage(bool undo);
// "corvantis could not prepare Undo for this step, and nothing changed." and, unless the
// application keeps undo only, " If it happens again, use Past Versions instead."
std::string historyPrepareFailedMessage(bool undo);
// "Undo stops at your Send of <label>." or "Undo stops at your Send.", and " Past Versions goes
// further back." unless undo only.
std::string sendBarrierMessage(const std::optional<std::string>& label);

// True for the errors that mean a page's command no longer matches the history: the timeline's
// stale revision, stale top entry, manifest mismatch, stale plan, empty direction and command
// reuse; the store's stale state; the session's state unavailable.
bool historyCommandStale(const DeckUnifiedHistoryError& error);

// The deck's presenter note paths from its language table, ascending without repeats; none when
// the table cannot be read or an entry names no file.
std::optional<std::vector<std::string>> deckNotePaths(const std::string& deckPath);

// The receipt identifier of the change the deck's history recorded as made outside the
// application while it is the top undo step; none otherwise or on any failure.
std::optional<std::string> recordedOutsideChange(const std::string& deckPath);
// Removes that record when it is the one named; true when it was removed.
bool acknowledgeOutsideChange(const std::string& deckPath, const std::string& receiptID);

}  // namespace dudodozo::CoordinatorCore
