// LayoutPass: the bridge between the view tree and the LayoutEngine (internal to the layer).
//
// Variables: each item the constraints name, and every view between it and the root, gets four:
// left and top relative to its superview (or a guide's owning view) in layout space (origin at
// the top left, y down, whatever the views' flipping), width and height; relative positions keep
// the tableau's rows local to their branch of the tree. The root is fixed to its frame size (a
// window's content view) or left free for a fitting size. Views that translate their autoresizing
// mask are tied to their superview by that mask; others add their intrinsic size with hugging (<=)
// and compression resistance (>=) at their priorities.
#pragma once

#include <unordered_map>

#include "platform/ui/Geometry.h"
#include "platform/ui/LayoutConstraint.h"

namespace dudodozo::platform::ui {

class View;
class Window;

class LayoutPass {
  public:
    // Solves the constraints of the window's tree; answers each placed item's rectangle relative
    // to its superview's (or owning view's) top left, y down.
    static std::unordered_map<const LayoutItem*, Rect> solveWindow(Window& window);
    // The smallest size the constraints inside `view` allow.
    static Size fittingSize(View& view);
    // Applies the solution to the subviews and guides of `view` (View::layout's default).
    static void applyToSubviews(View& view);
};

}  // namespace dudodozo::platform::ui
