// The painter of the view tree (internal to the layer): see View.h for the order.
#pragma once

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {

// Paints `view` and its subtree; the context's space is the view's superview's.
void paintView(View& view, GraphicsContext& context, const RenderHooks& hooks);

// The outline of a rectangle with the layer's rounded corners.
BezierPath layerShape(const Rect& bounds, const Layer& layer);

}  // namespace dudodozo::platform::ui
