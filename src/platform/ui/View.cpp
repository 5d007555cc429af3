#include "platform/ui/View.h"

#include <algorithm>

#include "platform/ui/Application.h"
#include "platform/ui/DragTypes.h"
#include "platform/ui/Menu.h"
#include "platform/ui/TrackingArea.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {

std::string toString(AccessibilityRole role) {
    switch (role) {
        case AccessibilityRole::none:
            return "";
        case AccessibilityRole::unknown:
            return "AXUnknown";
        case AccessibilityRole::group:
            return "AXGroup";
        case AccessibilityRole::button:
            return "AXButton";
        case AccessibilityRole::checkBox:
            return "AXCheckBox";
        case AccessibilityRole::radioButton:
            return "AXRadioButton";
        case AccessibilityRole::popUpButton:
            return "AXPopUpButton";
        case AccessibilityRole::menuButton:
            return "AXMenuButton";
        case AccessibilityRole::staticText:
            return "AXStaticText";
        case AccessibilityRole::textField:
            return "AXTextField";
        case AccessibilityRole::textArea:
            return "AXTextArea";
        case AccessibilityRole::image:
            return "AXImage";
        case AccessibilityRole::scrollArea:
            return "AXScrollArea";
        case AccessibilityRole::scrollBar:
            return "AXScrollBar";
        case AccessibilityRole::splitGroup:
            return "AXSplitGroup";
        case AccessibilityRole::splitter:
            return "AXSplitter";
        case AccessibilityRole::window:
            return "AXWindow";
        case AccessibilityRole::sheet:
            return "AXSheet";
        case AccessibilityRole::menu:
            return "AXMenu";
        case AccessibilityRole::menuItem:
            return "AXMenuItem";
        case AccessibilityRole::toolbar:
            return "AXToolbar";
        case AccessibilityRole::list:
            return "AXList";
        case AccessibilityRole::row:
            return "AXRow";
        case AccessibilityRole::cell:
            return "AXCell";
        case AccessibilityRole::link:
            return "AXLink";
        case AccessibilityRole::slider:
            return "AXSlider";
        case AccessibilityRole::progressIndicator:
            return "AXProgressIndicator";
        case AccessibilityRole::tabGroup:
            return "AXTabGroup";
        case AccessibilityRole::popover:
            return "AXPopover";
    }
    return "";
}

View::View(Rect frame) : frame_(frame), bounds_{0, 0, frame.width(), frame.height()} {}

View::~View() {
    deactivateAll();
    for (auto& sub : subviews_) {
        sub->superview_ = nullptr;
        sub->setWindowRecursively(nullptr);
    }
    for (auto& g : guides_)
        g->owner_ = nullptr;
    if (nextKeyView_ && nextKeyView_->previousKeyView_ == this)
        nextKeyView_->previousKeyView_ = nullptr;
    if (previousKeyView_ && previousKeyView_->nextKeyView_ == this)
        previousKeyView_->nextKeyView_ = nullptr;
}

// ---- Geometry ----

void View::setFrame(const Rect& frame) {
    if (frame == frame_) return;
    Size oldSize = frame_.size;
    bool scaled = !nearlyEqual(bounds_.size.width, frame_.size.width) ||
                  !nearlyEqual(bounds_.size.height, frame_.size.height);
    frame_ = frame;
    if (oldSize != frame.size) {
        if (!scaled) {
            bounds_.size = frame.size;
        } else if (oldSize.width > 0 && oldSize.height > 0) {
            bounds_.size = {bounds_.size.width * frame.size.width / oldSize.width,
                            bounds_.size.height * frame.size.height / oldSize.height};
        }
        if (autoresizesSubviews_) resizeSubviews(oldSize);
    }
    noteGeometryChange();
}

void View::noteGeometryChange() {
    needsLayout_ = true;
    if (window_) {
        window_->needsDisplay_ = true;
        window_->noteFrameChange(this);
    }
}

void View::setBounds(const Rect& bounds) {
    if (bounds == bounds_) return;
    bounds_ = bounds;
    needsLayout_ = true;
    setNeedsDisplay(true);
}

void View::setBoundsOrigin(Point origin) {
    setBounds(Rect{origin, bounds_.size});
}

Rect View::visibleRect() const {
    Rect visible = bounds_;
    const View* child = this;
    for (const View* v = superview_; v; child = v, v = v->superview_) {
        if (!v->clips_ && !v->layer_.masksToBounds) continue;
        visible = visible.intersection(convert(v->bounds_, v));
    }
    (void)child;
    return visible;
}

namespace {

// The map from a view's bounds to its superview's coordinates.
AffineTransform toSuperview(const View& v) {
    Rect f = v.frame(), b = v.bounds();
    double sx = b.width() > 0 ? f.width() / b.width() : 1;
    double sy = b.height() > 0 ? f.height() / b.height() : 1;
    bool superFlipped = v.superview() ? v.superview()->isFlipped() : false;
    if (v.isFlipped() == superFlipped)
        return {sx, 0, 0, sy, f.minX() - b.minX() * sx, f.minY() - b.minY() * sy};
    return {sx, 0, 0, -sy, f.minX() - b.minX() * sx, f.maxY() + b.minY() * sy};
}

Rect mapRect(const AffineTransform& t, const Rect& r) {
    Point a = t.apply({r.minX(), r.minY()}), b = t.apply({r.maxX(), r.maxY()});
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}

}  // namespace

AffineTransform View::transformToWindow() const {
    AffineTransform t;
    for (const View* v = this; v; v = v->superview_)
        t = t.concatenating(toSuperview(*v));
    return t;
}

Point View::convert(Point point, const View* from) const {
    Point inWindow = from ? from->transformToWindow().apply(point) : point;
    return transformToWindow().inverted().apply(inWindow);
}

Point View::convertTo(Point point, const View* to) const {
    Point inWindow = transformToWindow().apply(point);
    return to ? to->transformToWindow().inverted().apply(inWindow) : inWindow;
}

Rect View::convert(const Rect& rect, const View* from) const {
    AffineTransform t = from ? from->transformToWindow() : AffineTransform{};
    return mapRect(t.concatenating(transformToWindow().inverted()), rect);
}

Rect View::convertTo(const Rect& rect, const View* to) const {
    AffineTransform t = transformToWindow();
    if (to) t = t.concatenating(to->transformToWindow().inverted());
    return mapRect(t, rect);
}

Point View::convertFromSuperview(Point point) const {
    return toSuperview(*this).inverted().apply(point);
}

bool View::mouseInRect(Point point, const Rect& rect) const {
    return rect.contains(point);
}

// ---- Tree ----

void View::addSubview(std::shared_ptr<View> view) {
    addSubview(std::move(view), Ordering::above, nullptr);
}

void View::addSubview(std::shared_ptr<View> view, Ordering ordering, const View* relativeTo) {
    if (!view || view.get() == this) return;
    Appearance before = view->effectiveAppearance();
    if (view->superview_ == this) {
        // Reordering among siblings.
        auto it = std::find(subviews_.begin(), subviews_.end(), view);
        subviews_.erase(it);
    } else {
        if (view->superview_) view->removeFromSuperview();
        view->viewWillMoveToSuperview(this);
        if (view->window_ != window_) view->viewWillMoveToWindow(window_);
    }
    auto pos = subviews_.end();
    if (relativeTo) {
        auto it = std::find_if(subviews_.begin(), subviews_.end(),
                               [&](const auto& s) { return s.get() == relativeTo; });
        if (it != subviews_.end()) pos = ordering == Ordering::above ? it + 1 : it;
    } else if (ordering == Ordering::below) {
        pos = subviews_.begin();
    }
    bool fresh = view->superview_ != this;
    subviews_.insert(pos, view);
    if (fresh) {
        view->superview_ = this;
        bool windowChanged = view->window_ != window_;
        view->setWindowRecursively(window_);
        view->viewDidMoveToSuperview();
        if (windowChanged) {
            std::vector<View*> stack{view.get()};
            while (!stack.empty()) {
                View* v = stack.back();
                stack.pop_back();
                v->viewDidMoveToWindow();
                for (auto& s : v->subviews_)
                    stack.push_back(s.get());
            }
        }
        didAddSubview(view.get());
    }
    if (view->effectiveAppearance() != before) view->propagateAppearanceChange();
    view->needsLayout_ = true;
    setNeedsLayout(true);
    if (window_) window_->constraintsDirty_ = true;
    setNeedsDisplay(true);
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) return;
    auto self = shared_from_this();  // alive through the hooks
    parent->willRemoveSubview(this);
    detachConstraintsLeaving();
    Window* oldWindow = window_;
    if (oldWindow) {
        viewWillMoveToWindow(nullptr);
        oldWindow->viewWillLeave(this);
    }
    viewWillMoveToSuperview(nullptr);
    auto& subs = parent->subviews_;
    subs.erase(std::find(subs.begin(), subs.end(), self));
    superview_ = nullptr;
    setWindowRecursively(nullptr);
    viewDidMoveToSuperview();
    if (oldWindow) {
        std::vector<View*> stack{this};
        while (!stack.empty()) {
            View* v = stack.back();
            stack.pop_back();
            v->viewDidMoveToWindow();
            for (auto& s : v->subviews_)
                stack.push_back(s.get());
        }
        oldWindow->constraintsDirty_ = true;
    }
    parent->setNeedsLayout(true);
    parent->setNeedsDisplay(true);
}

void View::replaceSubview(const View* old, std::shared_ptr<View> with) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [&](const auto& s) { return s.get() == old; });
    if (it == subviews_.end()) return;
    std::shared_ptr<View> keep = *it;
    View* after = it == subviews_.begin() ? nullptr : (it - 1)->get();
    keep->removeFromSuperview();
    if (after)
        addSubview(std::move(with), Ordering::above, after);
    else
        addSubview(std::move(with), Ordering::below, nullptr);
}

void View::setSubviews(std::vector<std::shared_ptr<View>> views) {
    auto current = subviews_;
    for (auto& v : current)
        if (std::find(views.begin(), views.end(), v) == views.end()) v->removeFromSuperview();
    for (auto& v : views)
        addSubview(v);
}

bool View::isDescendant(const View* of) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == of) return true;
    return false;
}

View* View::commonAncestor(const View* a, const View* b) {
    for (const View* x = a; x; x = x->superview_)
        if (b->isDescendant(x)) return const_cast<View*>(x);
    return nullptr;
}

void View::setWindowRecursively(Window* window) {
    std::vector<View*> stack{this};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        v->window_ = window;
        for (auto& s : v->subviews_)
            stack.push_back(s.get());
    }
}

void View::detachConstraintsLeaving() {
    // Constraints that tie this subtree to views outside it go, as AppKit removes them.
    std::vector<ConstraintRef> leaving;
    std::vector<View*> stack{this};
    auto inside = [this](LayoutItem* item) {
        if (!item) return true;
        View* v = item->layoutView();
        return v && v->isDescendant(this);
    };
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        auto collect = [&](LayoutItem& item) {
            for (const auto& c : item.itemConstraints())
                if (!inside(c->firstItem()) || !inside(c->secondItem())) leaving.push_back(c);
        };
        collect(*v);
        for (auto& g : v->guides_)
            collect(*g);
        for (auto& s : v->subviews_)
            stack.push_back(s.get());
    }
    LayoutConstraint::deactivate(leaving);
}

View* View::viewWithTag(int tag) {
    if (tag_ == tag) return this;
    for (auto& s : subviews_)
        if (View* v = s->viewWithTag(tag)) return v;
    return nullptr;
}

View* View::viewWithIdentifier(const std::string& identifier) {
    if (identifier_ == identifier || accessibilityIdentifier_ == identifier) return this;
    for (auto& s : subviews_)
        if (View* v = s->viewWithIdentifier(identifier)) return v;
    return nullptr;
}

// ---- Autoresizing ----

void View::resizeSubviews(Size oldSize) {
    for (auto& s : subviews_)
        if (s->tamic_) s->resize(oldSize);
}

namespace {

// Spreads `delta` over the flexible parts of one axis in proportion to their sizes.
void distribute(double delta, bool flexMin, bool flexSize, bool flexMax, double& minMargin,
                double& size, double& maxMargin) {
    int count = int(flexMin) + int(flexSize) + int(flexMax);
    if (count == 0 || delta == 0) return;
    double total = (flexMin ? minMargin : 0) + (flexSize ? size : 0) + (flexMax ? maxMargin : 0);
    auto share = [&](double part) { return total > 0 ? delta * part / total : delta / count; };
    double dMin = flexMin ? share(minMargin) : 0;
    double dSize = flexSize ? share(size) : 0;
    double dMax = flexMax ? share(maxMargin) : 0;
    minMargin += dMin;
    size += dSize;
    maxMargin += dMax;
}

}  // namespace

void View::resize(Size oldSuperviewSize) {
    if (!superview_ || autoresizingMask_ == AutoresizingMask::none) return;
    Rect sb = superview_->bounds_;
    using M = AutoresizingMask;
    // Margins in the superview's coordinates: minY is the top in a flipped superview.
    double left = frame_.minX() - sb.minX(), width = frame_.width();
    double right = oldSuperviewSize.width - left - width;
    double bottom = frame_.minY() - sb.minY(), height = frame_.height();
    double top = oldSuperviewSize.height - bottom - height;
    distribute(sb.width() - oldSuperviewSize.width, has(autoresizingMask_, M::minXMargin),
               has(autoresizingMask_, M::width), has(autoresizingMask_, M::maxXMargin), left, width,
               right);
    distribute(sb.height() - oldSuperviewSize.height, has(autoresizingMask_, M::minYMargin),
               has(autoresizingMask_, M::height), has(autoresizingMask_, M::maxYMargin), bottom,
               height, top);
    setFrame(
        Rect{sb.minX() + left, sb.minY() + bottom, std::max(0.0, width), std::max(0.0, height)});
}

// ---- Display ----

void View::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    if (hidden && window_) {
        // A hidden view gives up being first responder, as in AppKit.
        if (auto* fr = dynamic_cast<View*>(window_->firstResponder()); fr && fr->isDescendant(this))
            window_->makeFirstResponder(nullptr);
    }
    if (superview_) {
        superview_->setNeedsLayout(true);
        superview_->subviewVisibilityDidChange(this);
    }
    if (window_) window_->constraintsDirty_ = true;
    setNeedsDisplay(true);
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->hidden_) return true;
    return false;
}

void View::setAlphaValue(double alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    setNeedsDisplay(true);
}

void View::setNeedsDisplay(bool value) {
    needsDisplay_ = value;
    if (value && window_) window_->setViewsNeedDisplay(true);
}

// ---- Appearance ----

void View::setAppearance(std::optional<Appearance> appearance) {
    Appearance before = effectiveAppearance();
    appearance_ = appearance;
    if (effectiveAppearance() != before) propagateAppearanceChange();
}

Appearance View::effectiveAppearance() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->appearance_) return *v->appearance_;
    if (window_) return window_->effectiveAppearance();
    return Application::shared().effectiveAppearance();
}

void View::propagateAppearanceChange() {
    std::vector<View*> stack{this};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        {
            AppearanceScope scope(v->effectiveAppearance());
            v->viewDidChangeEffectiveAppearance();
        }
        v->setNeedsDisplay(true);
        for (auto it = v->subviews_.rbegin(); it != v->subviews_.rend(); ++it)
            stack.push_back(it->get());
    }
}

// ---- Layout flags ----

void View::setTranslatesAutoresizingMaskIntoConstraints(bool value) {
    if (tamic_ == value) return;
    tamic_ = value;
    if (window_) window_->constraintsDirty_ = true;
    setNeedsLayout(true);
}

void View::invalidateIntrinsicContentSize() {
    if (window_) window_->constraintsDirty_ = true;
    if (superview_) superview_->setNeedsLayout(true);
    setNeedsLayout(true);
}

LayoutPriority View::contentHuggingPriority(Orientation o) const {
    return hugging_[o == Orientation::horizontal ? 0 : 1];
}

void View::setContentHuggingPriority(LayoutPriority p, Orientation o) {
    hugging_[o == Orientation::horizontal ? 0 : 1] = p;
    invalidateIntrinsicContentSize();
}

LayoutPriority View::contentCompressionResistancePriority(Orientation o) const {
    return compression_[o == Orientation::horizontal ? 0 : 1];
}

void View::setContentCompressionResistancePriority(LayoutPriority p, Orientation o) {
    compression_[o == Orientation::horizontal ? 0 : 1] = p;
    invalidateIntrinsicContentSize();
}

void View::setNeedsLayout(bool value) {
    needsLayout_ = value;
    if (value && window_) window_->needsLayout_ = true;
}

void View::setNeedsUpdateConstraints(bool value) {
    needsUpdateConstraints_ = value;
    if (value && window_) {
        window_->constraintsDirty_ = true;
        window_->needsLayout_ = true;
    }
}

void View::layoutSubtreeIfNeeded() {
    if (window_) window_->layoutIfNeeded();
}

std::vector<ConstraintRef> View::constraints() const {
    return itemConstraints();
}

void View::addLayoutGuide(std::shared_ptr<LayoutGuide> guide) {
    guide->owner_ = this;
    guides_.push_back(std::move(guide));
}

void View::removeLayoutGuide(const LayoutGuide* guide) {
    auto it = std::find_if(guides_.begin(), guides_.end(),
                           [&](const auto& g) { return g.get() == guide; });
    if (it == guides_.end()) return;
    LayoutConstraint::deactivate((*it)->itemConstraints());
    (*it)->owner_ = nullptr;
    guides_.erase(it);
}

// ---- Events ----

View* View::hitTest(Point point) {
    if (hidden_ || !frame_.contains(point)) return nullptr;
    Point local = convertFromSuperview(point);
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (View* hit = (*it)->hitTest(local)) return hit;
    return this;
}

Responder* View::nextResponder() const {
    if (controller_) return controller_;
    if (superview_) return superview_;
    if (window_ && window_->contentView().get() == this) return window_;
    return Responder::nextResponder();
}

bool View::performKeyEquivalent(const Event& event) {
    auto subs = subviews_;  // a handler may change the tree
    for (auto& s : subs)
        if (!s->hidden_ && s->performKeyEquivalent(event)) return true;
    return false;
}

void View::rightMouseDown(const Event& event) {
    if (auto menu = menuForEvent(event); menu && window_) {
        window_->presentMenu(menu, event.locationInWindow, this);
        return;
    }
    Responder::rightMouseDown(event);
}

std::shared_ptr<Menu> View::menuForEvent(const Event&) {
    return menu_;
}

// ---- Key view loop ----

void View::setNextKeyView(View* view) {
    if (nextKeyView_ && nextKeyView_->previousKeyView_ == this)
        nextKeyView_->previousKeyView_ = nullptr;
    nextKeyView_ = view;
    if (view) view->previousKeyView_ = this;
}

bool View::canBecomeKeyView() const {
    return acceptsFirstResponder() && window_ && !isHiddenOrHasHiddenAncestor();
}

View* View::nextValidKeyView() const {
    for (View* v = nextKeyView_; v && v != this; v = v->nextKeyView_)
        if (v->canBecomeKeyView()) return v;
    return nullptr;
}

View* View::previousValidKeyView() const {
    for (View* v = previousKeyView_; v && v != this; v = v->previousKeyView_)
        if (v->canBecomeKeyView()) return v;
    return nullptr;
}

// ---- Tracking areas and cursor rectangles ----

void View::addTrackingArea(std::shared_ptr<TrackingArea> area) {
    trackingAreas_.push_back(std::move(area));
}

void View::removeTrackingArea(const TrackingArea* area) {
    std::erase_if(trackingAreas_, [&](const auto& a) { return a.get() == area; });
}

void View::addCursorRect(const Rect& rect, const Cursor& cursor) {
    cursorRects_.push_back({rect, static_cast<int>(cursor.kind())});
}

void View::discardCursorRects() {
    cursorRects_.clear();
}

DragOperation View::draggingEntered(const DraggingInfo&) {
    return DragOperation::none;
}

DragOperation View::draggingUpdated(const DraggingInfo& info) {
    return draggingEntered(info);
}

bool View::isAccessibilityElement() const {
    if (accessibilityElement_) return *accessibilityElement_ && !isHiddenOrHasHiddenAncestor();
    return role_ != AccessibilityRole::none && role_ != AccessibilityRole::group &&
           !isHiddenOrHasHiddenAncestor();
}

}  // namespace dudodozo::platform::ui

#include "platform/ui/LayoutPass.h"

namespace dudodozo::platform::ui {

void View::layout() {
    LayoutPass::applyToSubviews(*this);
    needsLayout_ = false;
}

Size View::fittingSize() {
    return LayoutPass::fittingSize(*this);
}

}  // namespace dudodozo::platform::ui
