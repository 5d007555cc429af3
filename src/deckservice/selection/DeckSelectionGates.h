// The gates of deck selection the application delegate keeps (deck selection and transition
// gates): the deck context authority with its epoch and its pending, active and draining
// contexts, the realm tickets of the active deck, and the small gates every asynchronous
// completion of an opening consults.
//
// Not built yet: the selection attempt stages, flush refusals, recovery copies and the deck
// list. The authority holds its contexts; nothing hands contexts out yet, so no deck context is
// ever active and every gate answers "nothing current".
//
// Main thread only (the delegate's state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/DeckContext.h"
#include "model/DeckRealmTicket.h"

namespace dudodozo {

// The epoch and the pending, active and draining deck contexts of the window.
struct DeckContextAuthority {
    std::int64_t epoch = 0;
    std::optional<DeckContext> pending;
    std::optional<DeckContext> active;
    std::vector<DeckContext> draining;

    // True while `context` is the active context of the current epoch.
    bool ownsActive(const DeckContext& context) const {
        return active && *active == context && context.epoch == epoch;
    }
};

// The page realm tickets of the active deck.
struct DeckRealmAuthority {
    std::optional<DeckRealmTicket> current;
};

// Gate of page realm loads: the load generation in flight.
struct DeckRealmLoadGate {
    std::int64_t generation = 0;
};

// The deck selection attempt under way, by its number.
struct DeckSelectionAttempt {
    std::int64_t id = 0;
    std::string slug;
    bool operator==(const DeckSelectionAttempt&) const = default;
};

struct DeckSelectionAttemptGate {
    std::optional<DeckSelectionAttempt> attempt;
    std::int64_t nextID = 1;
};

// Decides whether a deck may be recovered: the decks whose recovery was refused this session.
struct DeckRecoveryGate {
    std::vector<std::string> refused;
};

// Restores keyboard focus once a deck opened: the attempt it waits for.
struct DeckCompletionFocusGate {
    std::optional<std::int64_t> attemptID;
};

// One measured span of a deck opening.
namespace DeckOpenTiming {
struct Span {
    std::string name;
    std::int64_t startedNanos = 0;
    bool operator==(const Span&) const = default;
};
}  // namespace DeckOpenTiming

// The line that explains blocked web resources of a deck.
struct DudodozoWebResourcesLine {
    std::string text;
};

}  // namespace dudodozo
