// What the application delegate keeps of the history, check-in and past-versions interface:
// the undo ledger, history directions, the past versions panel and git menu tickets.
//
// Not built yet: undo and redo commands from the window, outside-change handling, check-ins and
// the past versions panel. These values only hold their initial state.
//
// Main thread only (the delegate's state).
#pragma once

#include <cstdint>
#include <string>

#include "store/git/service/NativeDeckHistoryWalk.h"

namespace dudodozo {

// Which side (the deck or private marks) the next Undo or Redo acts on.
struct DudodozoUndoLedger {
    enum class Side { deck, privateMarks };
    Side next = Side::deck;
    std::string lastDeckEntryID;
};

// The past versions panel (its window is not built).
struct DudodozoGitVersionsPanel {
    bool isOpen = false;
};

// A git menu action under way: check-in, automatic check-in or revert.
struct GitMenuMutationTicket {
    std::int64_t generation = 0;
    std::string operation;
    bool operator==(const GitMenuMutationTicket&) const = default;
};

}  // namespace dudodozo
