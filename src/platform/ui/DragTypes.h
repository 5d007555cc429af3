// Drag operations and what a drag destination is told about a drag in progress.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace dudodozo::platform::ui {

class Pasteboard;

// AppKit's operation bits.
enum class DragOperation : unsigned {
    none = 0,
    copy = 1,
    link = 2,
    generic = 4,
    privateOperation = 8,
    move = 16,
    deleteOperation = 32,
    every = ~0u,
};
constexpr DragOperation operator|(DragOperation a, DragOperation b) {
    return static_cast<DragOperation>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr DragOperation operator&(DragOperation a, DragOperation b) {
    return static_cast<DragOperation>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}

struct DraggingInfo {
    // The dragged data.
    Pasteboard* pasteboard = nullptr;
    // Where the pointer is, in the destination window's coordinates.
    Point draggingLocation;
    // What the source allows.
    DragOperation draggingSourceOperationMask = DragOperation::every;
    // Set by a destination's dragging session for tests and backends.
    int draggingSequenceNumber = 0;
};

}  // namespace dudodozo::platform::ui
