#include "platform/ui/SplitView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/TrackingArea.h"

namespace dudodozo::platform::ui {

SplitView::SplitView(Rect frame) : View(frame) {
    setAccessibilityRole(AccessibilityRole::splitGroup);
}

void SplitView::setVertical(bool value) {
    vertical_ = value;
    adjustSubviews();
}

void SplitView::setDividerStyle(DividerStyle style) {
    style_ = style;
    adjustSubviews();
}

double SplitView::dividerThickness() const {
    switch (style_) {
        case DividerStyle::thin:
            return 1;
        case DividerStyle::paneSplitter:
            return 10;
        default:
            return 9;
    }
}

std::vector<View*> SplitView::arrangedSubviews() const {
    std::vector<View*> out;
    for (const auto& s : subviews())
        out.push_back(s.get());
    return out;
}

void SplitView::addArrangedSubview(std::shared_ptr<View> view) {
    addSubview(std::move(view));
    setNeedsLayout(true);
}

void SplitView::layout() {
    View::layout();
    auto subs = arrangedSubviews();
    double used = 0;
    for (View* v : subs)
        used += length(v);
    if (!subs.empty()) used += dividerThickness() * static_cast<double>(subs.size() - 1);
    // Panes that do not fill the split view are spread over it; others are only placed.
    if (!nearlyEqual(used, vertical_ ? bounds().width() : bounds().height()))
        adjustSubviews();
    else
        place();
}

void SplitView::insertArrangedSubview(std::shared_ptr<View> view, std::size_t index) {
    auto subs = arrangedSubviews();
    if (index >= subs.size())
        addSubview(std::move(view));
    else
        addSubview(std::move(view), Ordering::below, subs[index]);
    setNeedsLayout(true);
}

LayoutPriority SplitView::holdingPriority(std::size_t index) const {
    auto subs = arrangedSubviews();
    if (index >= subs.size()) return Priority::defaultLow;
    auto it = holding_.find(subs[index]);
    return it == holding_.end() ? Priority::defaultLow : it->second;
}

void SplitView::setHoldingPriority(LayoutPriority priority, std::size_t index) {
    auto subs = arrangedSubviews();
    if (index < subs.size()) holding_[subs[index]] = priority;
}

double SplitView::length(const View* v) const {
    if (isSubviewCollapsed(v)) return 0;
    return vertical_ ? v->frame().width() : v->frame().height();
}

void SplitView::setLength(View* v, double value) {
    Rect f = v->frame();
    if (vertical_)
        f.size.width = std::max(0.0, value);
    else
        f.size.height = std::max(0.0, value);
    v->setFrame(f);
}

bool SplitView::isSubviewCollapsed(const View* view) const {
    auto it = collapsed_.find(view);
    return it != collapsed_.end() && it->second;
}

void SplitView::place() {
    double at = 0;
    Rect b = bounds();
    auto subs = arrangedSubviews();
    for (View* v : subs) {
        double l = length(v);
        v->setHidden(isSubviewCollapsed(v));
        v->setFrame(vertical_ ? Rect{at, 0, l, b.height()} : Rect{0, at, b.width(), l});
        at += l + dividerThickness();
    }
    setNeedsDisplay(true);
    if (didResizeSubviews) didResizeSubviews(*this);
}

void SplitView::adjustSubviews() {
    auto subs = arrangedSubviews();
    if (subs.empty()) return;
    double total = vertical_ ? bounds().width() : bounds().height();
    double available = total - dividerThickness() * static_cast<double>(subs.size() - 1);
    double current = 0;
    for (View* v : subs)
        current += length(v);
    std::vector<View*> open;
    for (View* v : subs)
        if (!isSubviewCollapsed(v)) open.push_back(v);
    if (open.empty()) return place();
    for (View* v : open) {
        double share = current > 0 ? length(v) / current * available
                                   : available / static_cast<double>(open.size());
        setLength(v, share);
    }
    place();
}

void SplitView::resizeSubviews(Size oldSize) {
    auto subs = arrangedSubviews();
    double delta =
        vertical_ ? bounds().width() - oldSize.width : bounds().height() - oldSize.height;
    if (subs.empty() || delta == 0) {
        if (!subs.empty()) place();
        return;
    }
    // The panes holding least take the change.
    LayoutPriority lowest = Priority::required + 1;
    for (std::size_t i = 0; i < subs.size(); ++i)
        if (!isSubviewCollapsed(subs[i])) lowest = std::min(lowest, holdingPriority(i));
    std::vector<View*> takers;
    for (std::size_t i = 0; i < subs.size(); ++i)
        if (!isSubviewCollapsed(subs[i]) && holdingPriority(i) == lowest) takers.push_back(subs[i]);
    for (View* v : takers)
        setLength(v, length(v) + delta / static_cast<double>(takers.size()));
    place();
}

double SplitView::position(std::size_t dividerIndex) const {
    auto subs = arrangedSubviews();
    double at = 0;
    for (std::size_t i = 0; i <= dividerIndex && i < subs.size(); ++i)
        at += length(subs[i]) + (i < dividerIndex ? dividerThickness() : 0);
    return at;
}

Rect SplitView::dividerRect(std::size_t index) const {
    double p = position(index);
    Rect b = bounds();
    return vertical_ ? Rect{p, 0, dividerThickness(), b.height()}
                     : Rect{0, p, b.width(), dividerThickness()};
}

void SplitView::setPosition(double proposed, std::size_t index) {
    auto subs = arrangedSubviews();
    if (index + 1 >= subs.size()) return;
    View* a = subs[index];
    View* b = subs[index + 1];
    double start = position(index) - length(a);
    double end = position(index) + dividerThickness() + length(b);
    double minimum = start, maximum = end - dividerThickness();
    double p = proposed;
    double allowedMin =
        constrainMinCoordinate ? constrainMinCoordinate(*this, minimum, index) : minimum;
    double allowedMax =
        constrainMaxCoordinate ? constrainMaxCoordinate(*this, maximum, index) : maximum;
    allowedMin = std::max(allowedMin, minimum);
    allowedMax = std::min(allowedMax, maximum);
    // Collapsing: past half the minimum, a pane that may collapse does.
    if (canCollapseSubview && p < allowedMin && p < start + (allowedMin - start) / 2 &&
        canCollapseSubview(*this, a)) {
        collapsed_[a] = true;
        setLength(b, end - start - dividerThickness());
        place();
        return;
    }
    if (canCollapseSubview && p > allowedMax && p > allowedMax + (maximum - allowedMax) / 2 &&
        canCollapseSubview(*this, b)) {
        collapsed_[b] = true;
        setLength(a, end - start - dividerThickness());
        place();
        return;
    }
    p = std::clamp(p, allowedMin, std::max(allowedMin, allowedMax));
    collapsed_[a] = collapsed_[b] = false;
    setLength(a, p - start);
    setLength(b, end - p - dividerThickness());
    place();
}

std::optional<std::size_t> SplitView::dividerAt(Point local) const {
    auto subs = arrangedSubviews();
    for (std::size_t i = 0; i + 1 < subs.size(); ++i) {
        Rect r = dividerRect(i);
        // Thin dividers get a wider grip.
        double grow = std::max(0.0, (5 - r.width()) / 2);
        Rect grip =
            vertical_ ? r.insetBy(-grow, 0) : r.insetBy(0, -std::max(0.0, (5 - r.height()) / 2));
        if (grip.contains(local)) return i;
    }
    return std::nullopt;
}

View* SplitView::hitTest(Point point) {
    if (isHidden() || !frame().contains(point)) return nullptr;
    if (dividerAt(convertFromSuperview(point))) return this;
    return View::hitTest(point);
}

void SplitView::mouseDown(const Event& event) {
    Point p = convert(event.locationInWindow, nullptr);
    dragging_ = dividerAt(p);
    if (dragging_) grab_ = (vertical_ ? p.x : p.y) - position(*dragging_);
}

void SplitView::mouseDragged(const Event& event) {
    if (!dragging_) return;
    Point p = convert(event.locationInWindow, nullptr);
    setPosition((vertical_ ? p.x : p.y) - grab_, *dragging_);
}

void SplitView::mouseUp(const Event&) {
    dragging_.reset();
}

void SplitView::resetCursorRects() {
    auto subs = arrangedSubviews();
    for (std::size_t i = 0; i + 1 < subs.size(); ++i)
        addCursorRect(dividerRect(i),
                      vertical_ ? Cursor::resizeLeftRight() : Cursor::resizeUpDown());
}

void SplitView::draw(const Rect&) {
    auto subs = arrangedSubviews();
    for (std::size_t i = 0; i + 1 < subs.size(); ++i) {
        Rect r = dividerRect(i);
        if (style_ == DividerStyle::thin)
            GraphicsContext::current()->fill(r, dividerColor);
        else
            GraphicsContext::current()->fill(r, Color::windowBackgroundColor());
    }
}

}  // namespace dudodozo::platform::ui
