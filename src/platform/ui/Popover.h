// Popover: content shown beside a view in a window of its own, as NSPopover.
//
// show() places the popover's window against an edge of a rectangle of the positioning view
// (AppKit's edges in that view's coordinates: maxY is the top of an unflipped view, the bottom
// of a flipped one), centred on it, with a 10-point arrow gap. A transient popover closes on a
// press outside it or on Escape; a semitransient one on a press in another window of the
// application; an application-defined one only when told. A hint bubble that clicks fall
// through is a popover whose window ignores mouse events (setIgnoresMouseEvents).
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {

class Popover : public std::enable_shared_from_this<Popover> {
  public:
    enum class Behavior { applicationDefined, transient, semitransient };

    Popover();
    ~Popover();

    std::shared_ptr<ViewController> contentViewController;
    // Content without a controller (used when contentViewController is unset).
    std::shared_ptr<View> contentView;
    Size contentSize() const { return contentSize_; }
    void setContentSize(Size size);
    Behavior behavior = Behavior::applicationDefined;
    bool animates = true;
    void setIgnoresMouseEvents(bool value) { ignoresMouse_ = value; }

    // Shows the popover against `edge` of `rect` (in `view`'s coordinates). The view must be in
    // a window.
    void show(const Rect& rect, View& view, RectEdge edge);
    void close();
    void performClose() { close(); }
    bool isShown() const { return shown_; }
    Window* window() const { return window_.get(); }
    View* positioningView() const { return positioningView_; }
    // Where the popover's window sits, in screen coordinates.
    Rect frame() const { return window_ ? window_->frame() : Rect{}; }

    std::function<void(Popover&)> popoverWillShow;
    std::function<void(Popover&)> popoverDidClose;
    std::function<bool(Popover&)> popoverShouldClose;

  private:
    std::shared_ptr<Panel> window_;
    Size contentSize_;
    bool shown_ = false;
    bool ignoresMouse_ = false;
    View* positioningView_ = nullptr;
    int monitor_ = 0;
};

}  // namespace dudodozo::platform::ui
