// The preview of a change made to a deck outside the application, which the deck's history keeps
// as an undoable step: the current slides that differ from the deck as it was before it.
//
// REQUIRES: the engine's thread. Writes nothing.
#pragma once

#include <string>

#include "store/source/CoordinatorResponse.h"

namespace dudodozo::CoordinatorCore {

class Engine;

// 200 with "receiptID", "currentChangedPositions" (1-based) and "currentChangedSlideIDs"; the
// lock and fence refusals; or 409 "outside-change-unavailable" for anything else.
CoordinatorResponse previewOutsideChange(Engine& engine, const std::string& deckPath,
                                         const std::string& receiptID);

}  // namespace dudodozo::CoordinatorCore
