#include "platform/ui/Popover.h"

#include "platform/ui/Application.h"

namespace dudodozo::platform::ui {
namespace {
constexpr double kArrowGap = 10;
}

Popover::Popover() = default;

Popover::~Popover() {
    if (monitor_) Application::shared().removeMonitor(monitor_);
    if (window_ && shown_) window_->orderOut();
}

void Popover::setContentSize(Size size) {
    contentSize_ = size;
    if (window_) window_->setContentSize(size);
}

void Popover::show(const Rect& rect, View& view, RectEdge edge) {
    Window* parent = view.window();
    if (!parent) return;
    std::shared_ptr<View> content =
        contentViewController ? contentViewController->view() : contentView;
    if (!content) return;
    if (contentSize_.width <= 0 || contentSize_.height <= 0) {
        Size preferred =
            contentViewController ? contentViewController->preferredContentSize() : Size{};
        contentSize_ = preferred.width > 0 ? preferred : content->frame().size;
        if (contentSize_.width <= 0 || contentSize_.height <= 0)
            contentSize_ = content->fittingSize();
    }
    if (popoverWillShow) popoverWillShow(*this);
    if (!window_)
        window_ = std::make_shared<Panel>(Rect{0, 0, contentSize_.width, contentSize_.height},
                                          StyleMask::borderless);
    window_->setContentSize(contentSize_);
    window_->setLevel(WindowLevel::popUpMenu);
    window_->setIgnoresMouseEvents(ignoresMouse_);
    window_->setAppearance(parent->effectiveAppearance());
    window_->setContentView(content);
    if (contentViewController) contentViewController->viewWillAppear();

    // The anchor in screen coordinates, and the side of it the popover takes on screen.
    Rect anchor = parent->convertRectToScreen(view.convertTo(rect, nullptr));
    bool flipped = view.isFlipped();
    Size s = window_->frame().size;
    Point origin;
    switch (edge) {
        case RectEdge::minX:
            origin = {anchor.minX() - kArrowGap - s.width, anchor.midY() - s.height / 2};
            break;
        case RectEdge::maxX:
            origin = {anchor.maxX() + kArrowGap, anchor.midY() - s.height / 2};
            break;
        case RectEdge::minY:
        case RectEdge::maxY: {
            bool above = (edge == RectEdge::maxY) != flipped;
            origin = {anchor.midX() - s.width / 2,
                      above ? anchor.maxY() + kArrowGap : anchor.minY() - kArrowGap - s.height};
            break;
        }
    }
    window_->setFrameOrigin(origin);
    RectEdge side = edge;
    if (edge == RectEdge::minY || edge == RectEdge::maxY)
        side = (edge == RectEdge::maxY) != flipped ? RectEdge::maxY : RectEdge::minY;
    window_->setPopoverAnchor(Window::PopoverAnchor{parent, view.convertTo(rect, nullptr), side});
    positioningView_ = &view;
    shown_ = true;
    window_->orderFront();
    if (contentViewController) contentViewController->viewDidAppear();

    if (behavior != Behavior::applicationDefined && !monitor_) {
        std::weak_ptr<Popover> weak = weak_from_this();
        Window* own = window_.get();
        auto mask = eventMask(Event::Type::leftMouseDown) | eventMask(Event::Type::rightMouseDown) |
                    eventMask(Event::Type::keyDown);
        monitor_ = Application::shared().addLocalMonitorForEvents(
            mask, [weak, own, parent](const Event& e) -> std::optional<Event> {
                auto self = weak.lock();
                if (!self || !self->shown_) return e;
                if (e.type == Event::Type::keyDown) {
                    if (e.keyCode == KeyCode::escape && e.window == own) {
                        self->close();
                        return std::nullopt;
                    }
                    return e;
                }
                bool inside = e.window == own;
                bool closes = self->behavior == Behavior::transient
                                  ? !inside
                                  : (!inside && e.window != parent);
                if (closes) self->close();
                return e;
            });
    }
}

void Popover::close() {
    if (!shown_) return;
    if (popoverShouldClose && !popoverShouldClose(*this)) return;
    auto keep = weak_from_this().lock();
    shown_ = false;
    if (contentViewController) contentViewController->viewWillDisappear();
    if (window_) {
        window_->orderOut();
        window_->setPopoverAnchor(std::nullopt);
    }
    if (monitor_) {
        Application::shared().removeMonitor(monitor_);
        monitor_ = 0;
    }
    if (contentViewController) contentViewController->viewDidDisappear();
    positioningView_ = nullptr;
    if (popoverDidClose) popoverDidClose(*this);
}

}  // namespace dudodozo::platform::ui
