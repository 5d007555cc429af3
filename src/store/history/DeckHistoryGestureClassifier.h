// DeckHistoryGestureClassifier: names every content write that joins a deck's undo history as a
// history gesture (its kind, the interaction it belongs to, whether it may merge into the step on
// top, and the label of its Undo item), from the write's operation name and JSON body alone.
// Anything whose body does not have the exact shape of a known gesture is refused.
//
// Static operations only: pure functions of their arguments, safe on any thread at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"
#include "store/history/DeckHistoryTimeline.h"

namespace dudodozo {

// One named write. Equal when all five fields are equal.
struct DeckHistoryGesture {
    // The normalised operation ("edit", "state", "feedback", ...).
    std::string operation;
    DeckHistoryTransactionKind kind = DeckHistoryTransactionKind::other;
    // An opaque identifier of the user interaction that produced the write.
    std::string interactionID;
    // Present only for coalescible gestures, and then equal to interactionID.
    std::optional<std::string> coalescingKey;
    // The Undo and Redo name of the step ("Edit slide"); never empty.
    std::string productLabel;

    // True when both have a coalescing key, the kinds, interactions and keys are equal.
    bool canCoalesce(const DeckHistoryGesture& other) const;

    bool operator==(const DeckHistoryGesture&) const = default;
};

// Why a write is not a history gesture. Equal when case and payloads are equal.
struct DeckHistoryGestureFailure {
    enum class Kind {
        unsupportedOperation,  // operation
        commandOperation,      // operation
        missingGesture,        // operation
        mismatchedGesture,     // operation, gesture
        invalidShape,          // gesture
        invalidJSON,
        invalidInteractionID,
    };

    Kind kind = Kind::invalidJSON;
    std::string operation;
    std::string gesture;

    static DeckHistoryGestureFailure unsupportedOperation(std::string operation);
    static DeckHistoryGestureFailure commandOperation(std::string operation);
    static DeckHistoryGestureFailure missingGesture(std::string operation);
    static DeckHistoryGestureFailure mismatchedGesture(std::string operation, std::string gesture);
    static DeckHistoryGestureFailure invalidShape(std::string gesture);
    static DeckHistoryGestureFailure invalidJSON();
    static DeckHistoryGestureFailure invalidInteractionID();

    // The exact message ("history gesture payload shape is invalid: slide-edit").
    std::string description() const;

    bool operator==(const DeckHistoryGestureFailure&) const = default;
};

using DeckHistoryGestureResult = std::expected<DeckHistoryGesture, DeckHistoryGestureFailure>;

struct DeckHistoryGestureClassifier {
    // Classifies a write given its body as an object. The operation every caller uses.
    // On failure the first broken rule, in the fixed order: operation normalisation, command
    // refusal, dispatch, then per operation the gesture, the interaction identity, the shape.
    static DeckHistoryGestureResult classify(std::string_view rawOperation,
                                             const platform::Json& body);

    // As classify, with the body as JSON text; text that is not JSON, or whose top level is not
    // an object, is invalidJSON.
    static DeckHistoryGestureResult classifyJSON(std::string_view rawOperation,
                                                 std::string_view bodyJSON);
};

}  // namespace dudodozo
