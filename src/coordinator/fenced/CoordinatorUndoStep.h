// CoordinatorUndoStep: the notice the history write path gives after it appended a step to a
// deck's unified history or merged it into the previous one, and the process-wide observer that
// receives it (the application installs one at launch that re-queues the step to the main
// thread).
//
// Thread safety: the observer may be set and read from any thread; it is called on the
// coordinator's queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace dudodozo {

struct CoordinatorUndoStep {
    std::string deckPath;
    std::string entryID;
    bool extended = false;  // merged into the previous entry
    // The body's non-empty "gesture", otherwise the operation's name.
    std::string gesture;
    // The gesture's product label; empty when the operation could not be classified.
    std::string label;
    std::vector<std::string> slideIDs;  // each once, in first-seen order
    bool operator==(const CoordinatorUndoStep&) const = default;
};

namespace CoordinatorCore {

using UndoStepObserver = std::function<void(const CoordinatorUndoStep&)>;
// Installs (or, with an empty function, removes) the process's observer.
void setOnUnifiedHistoryStep(UndoStepObserver observer);
// The installed observer, or an empty function.
UndoStepObserver onUnifiedHistoryStep();

// The step of a write that landed as operation with body: the body's non-empty "gesture" (else
// the operation), the classified gesture's label (empty when it does not classify), and the slides
// it names ("deleteIDs", then each agent operation's "slideID" and "slideIDs"), each once, at most
// 64.
CoordinatorUndoStep undoStep(const std::string& deckPath, const std::string& entryID,
                             const std::string& operation, const platform::Json& body,
                             bool extended);

}  // namespace CoordinatorCore
}  // namespace dudodozo
