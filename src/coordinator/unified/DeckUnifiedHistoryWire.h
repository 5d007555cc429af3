// DeckUnifiedHistoryWire: the one gate between a deck's transaction history and the pages. It
// turns the history store's public state into the undo and redo capability that leaves the native
// side only when that state is coherent, and turns an undo or redo command a page posts into a
// history command request only when its shape and identifiers are exact.
//
// DeckUnifiedHistoryCapability is that capability: responses carry it under "recentHistoryState"
// (its page dictionary, always seven keys) and writer projections copy its fields.
//
// Pure functions and plain values; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/Json.h"
#include "store/history/DeckHistoryTimeline.h"
#include "store/txhistory/DeckTransactionHistoryStore.h"

namespace dudodozo {

struct DeckUnifiedHistoryCapability {
    std::string status;
    std::string revisionID;  // empty while the history is inactive
    bool canUndo = false;
    bool canRedo = false;
    std::optional<std::string> undoTopEntryID;
    std::optional<std::string> redoTopEntryID;
    bool undoFloorTruncated = false;

    // The seven keys pages read; an absent top entry is null, never left out.
    platform::Json dictionary() const;
    // The record's encoding: the top entries are left out when absent.
    platform::Json toJSON() const;
    // Requires the five other keys with their types and reads the top entries when present; no
    // further check.
    static std::optional<DeckUnifiedHistoryCapability> fromJSON(const platform::Json& value);

    bool operator==(const DeckUnifiedHistoryCapability&) const = default;
};

// No texts: callers map each case to their own refusal.
enum class DeckUnifiedHistoryWireFailure {
    invalidPublicState,
    invalidCommandShape,
    invalidCommandIdentity,
    invalidCurrentManifest,
};

namespace DeckUnifiedHistoryWire {

// uninitialized, disabled and failed.
bool inactive(DeckTransactionHistoryStatus status);

// The capability of a public state. An inactive status without a timeline gives the empty
// capability; a timeline needs an active status, opaque identifiers and flags that agree with the
// top entries. Anything else is invalidPublicState.
std::expected<DeckUnifiedHistoryCapability, DeckUnifiedHistoryWireFailure> capability(
    const DeckTransactionHistoryPublicState& state);

// The request of a page command whose body has exactly "revisionID", "topEntryID" and
// "mutationID" (invalidCommandShape), each a timeline identifier (invalidCommandIdentity), against
// a current manifest that is a digest (invalidCurrentManifest); checked in that order.
std::expected<DeckHistoryCommandRequest, DeckUnifiedHistoryWireFailure> command(
    DeckHistoryDirection direction, const platform::Json& body,
    const std::string& currentManifestID);

}  // namespace DeckUnifiedHistoryWire
}  // namespace dudodozo
