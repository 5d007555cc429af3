#include "platform/ui/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/GraphicsContext.h"

namespace dudodozo::platform::ui {

// ---- ClipView ----

ClipView::ClipView(Rect frame) : View(frame) {
    setAutoresizesSubviews(false);
}

void ClipView::setDocumentView(std::shared_ptr<View> view) {
    if (document_) document_->removeFromSuperview();
    document_ = std::move(view);
    if (document_) addSubview(document_);
    setBoundsOrigin(
        constrainBoundsRect(
            Rect{documentRect().minX(),
                 isFlipped() ? documentRect().minY() : documentRect().maxY() - bounds().height(),
                 bounds().width(), bounds().height()})
            .origin);
    if (scrollView_) scrollView_->reflectScrolledClipView();
}

bool ClipView::isFlipped() const {
    return document_ ? document_->isFlipped() : false;
}

Rect ClipView::documentRect() const {
    return document_ ? document_->frame() : Rect{0, 0, 0, 0};
}

Rect ClipView::constrainBoundsRect(Rect proposed) const {
    Rect doc = documentRect();
    double maxX = std::max(doc.minX(), doc.maxX() - proposed.width());
    proposed.origin.x = std::clamp(proposed.minX(), doc.minX(), maxX);
    if (doc.height() <= proposed.height()) {
        // A short document sits at the top.
        proposed.origin.y = isFlipped() ? doc.minY() : doc.maxY() - proposed.height();
    } else {
        proposed.origin.y = std::clamp(proposed.minY(), doc.minY(), doc.maxY() - proposed.height());
    }
    return proposed;
}

void ClipView::scrollToPoint(Point point) {
    Rect r = constrainBoundsRect(Rect{point, bounds().size});
    setBoundsOrigin(r.origin);
    if (scrollView_) scrollView_->reflectScrolledClipView();
}

Rect ClipView::documentVisibleRect() const {
    if (!document_) return bounds();
    return document_->convert(bounds(), this).intersection(document_->bounds());
}

void ClipView::draw(const Rect&) {
    if (drawsBackground) GraphicsContext::current()->fill(bounds(), backgroundColor);
}

void ClipView::resizeSubviews(Size) {
    // The document keeps its size; the position stays inside it.
    setBoundsOrigin(constrainBoundsRect(bounds()).origin);
}

// ---- Scroller ----

Scroller::Scroller(bool vertical) : vertical_(vertical) {
    setAccessibilityRole(AccessibilityRole::scrollBar);
}

void Scroller::setKnobProportion(double value) {
    proportion_ = std::clamp(value, 0.0, 1.0);
    setNeedsDisplay(true);
}

void Scroller::setValue(double value) {
    value_ = std::clamp(value, 0.0, 1.0);
    setNeedsDisplay(true);
}

Rect Scroller::knobRect() const {
    Rect b = bounds().insetBy(2, 2);
    double length = vertical_ ? b.height() : b.width();
    double knob = std::max(18.0, length * proportion_);
    double offset = (length - knob) * value_;
    return vertical_ ? Rect{b.minX(), b.minY() + offset, b.width(), knob}
                     : Rect{b.minX() + offset, b.minY(), knob, b.height()};
}

void Scroller::mouseDown(const Event& event) {
    Point p = convert(event.locationInWindow, nullptr);
    Rect k = knobRect();
    if (k.contains(p)) {
        grab_ = vertical_ ? p.y - k.minY() : p.x - k.minX();
        return;
    }
    // A press in the track pages toward it.
    double step = proportion_ < 1 ? proportion_ / (1 - proportion_) : 1;
    bool before = vertical_ ? p.y < k.minY() : p.x < k.minX();
    setValue(value_ + (before ? -step : step));
    if (onScroll) onScroll(value_);
}

void Scroller::mouseDragged(const Event& event) {
    if (!grab_) return;
    Point p = convert(event.locationInWindow, nullptr);
    Rect b = bounds().insetBy(2, 2);
    Rect k = knobRect();
    double length = vertical_ ? b.height() - k.height() : b.width() - k.width();
    if (length <= 0) return;
    double pos = (vertical_ ? p.y - b.minY() : p.x - b.minX()) - *grab_;
    setValue(pos / length);
    if (onScroll) onScroll(value_);
}

void Scroller::mouseUp(const Event&) {
    grab_.reset();
}

void Scroller::draw(const Rect&) {
    if (proportion_ >= 1) return;
    Rect k = knobRect();
    double radius = std::min(k.width(), k.height()) / 2;
    BezierPath::roundedRect(k, radius, radius).fill(Color::labelColor().withAlphaComponent(0.4));
}

// ---- ScrollView ----

ScrollView::ScrollView(Rect frame) : View(frame) {
    setAccessibilityRole(AccessibilityRole::scrollArea);
    clip_ = std::make_shared<ClipView>(Rect{0, 0, frame.width(), frame.height()});
    clip_->scrollView_ = this;
    addSubview(clip_);
    vertical_ = std::make_shared<Scroller>(true);
    horizontal_ = std::make_shared<Scroller>(false);
    vertical_->onScroll = [this](double v) {
        Rect doc = clip_->documentRect();
        Rect b = clip_->bounds();
        double range = std::max(0.0, doc.height() - b.height());
        double y =
            clip_->isFlipped() ? doc.minY() + v * range : doc.maxY() - b.height() - v * range;
        clip_->scrollToPoint({b.minX(), y});
        if (didLiveScroll) didLiveScroll(*this);
    };
    horizontal_->onScroll = [this](double v) {
        Rect doc = clip_->documentRect();
        Rect b = clip_->bounds();
        clip_->scrollToPoint({doc.minX() + v * std::max(0.0, doc.width() - b.width()), b.minY()});
        if (didLiveScroll) didLiveScroll(*this);
    };
}

void ScrollView::setDocumentView(std::shared_ptr<View> view) {
    clip_->setDocumentView(std::move(view));
    tile();
}

void ScrollView::setHasVerticalScroller(bool value) {
    hasVertical_ = value;
    if (value && !vertical_->superview()) addSubview(vertical_);
    if (!value) vertical_->removeFromSuperview();
    tile();
}

void ScrollView::setHasHorizontalScroller(bool value) {
    hasHorizontal_ = value;
    if (value && !horizontal_->superview()) addSubview(horizontal_);
    if (!value) horizontal_->removeFromSuperview();
    tile();
}

void ScrollView::setScrollerStyle(Scroller::Style style) {
    style_ = style;
    tile();
}

void ScrollView::setBorderType(BorderType type) {
    border_ = type;
    tile();
}

void ScrollView::setDrawsBackground(bool value) {
    clip_->drawsBackground = value;
    setNeedsDisplay(true);
}

void ScrollView::setBackgroundColor(Color color) {
    clip_->backgroundColor = std::move(color);
    setNeedsDisplay(true);
}

void ScrollView::setContentInsets(EdgeInsets insets) {
    insets_ = insets;
    tile();
}

void ScrollView::tile() {
    Rect b = bounds();
    double border = border_ == BorderType::noBorder ? 0 : 1;
    double reserve = Scroller::scrollerWidth(style_);
    Rect inner = b.insetBy(border, border);
    inner = inset(inner, insets_, isFlipped());
    double vw = hasVertical_ ? reserve : 0, hh = hasHorizontal_ ? reserve : 0;
    Rect clipFrame{inner.minX(), inner.minY() + (isFlipped() ? 0 : hh),
                   std::max(0.0, inner.width() - vw), std::max(0.0, inner.height() - hh)};
    clip_->setFrame(clipFrame);
    double thickness = std::max(reserve, 11.0);
    if (hasVertical_)
        vertical_->setFrame(
            {inner.maxX() - thickness, clipFrame.minY(), thickness, clipFrame.height()});
    if (hasHorizontal_)
        horizontal_->setFrame(
            {clipFrame.minX(),
             isFlipped() ? clipFrame.maxY() - (reserve ? 0 : thickness) : inner.minY(),
             clipFrame.width(), thickness});
    clip_->setBoundsOrigin(clip_->constrainBoundsRect(clip_->bounds()).origin);
    reflectScrolledClipView();
}

void ScrollView::reflectScrolledClipView() {
    Rect doc = clip_->documentRect();
    Rect b = clip_->bounds();
    auto place = [](double length, double visible, double offset) {
        double range = length - visible;
        return std::pair{length > 0 ? std::min(1.0, visible / length) : 1.0,
                         range > 0 ? offset / range : 0.0};
    };
    double yOffset = clip_->isFlipped() ? b.minY() - doc.minY() : doc.maxY() - b.maxY();
    auto [vp, vv] = place(doc.height(), b.height(), yOffset);
    auto [hp, hv] = place(doc.width(), b.width(), b.minX() - doc.minX());
    vertical_->setKnobProportion(vp);
    vertical_->setValue(vv);
    horizontal_->setKnobProportion(hp);
    horizontal_->setValue(hv);
    if (autohidesScrollers) {
        vertical_->setHidden(vp >= 1);
        horizontal_->setHidden(hp >= 1);
    }
}

void ScrollView::scrollTo(Point point) {
    clip_->scrollToPoint(point);
}

void ScrollView::scrollToTop() {
    Rect doc = clip_->documentRect();
    clip_->scrollToPoint(
        {doc.minX(), clip_->isFlipped() ? doc.minY() : doc.maxY() - clip_->bounds().height()});
}

void ScrollView::scrollWheel(const Event& event) {
    if (!documentView()) return View::scrollWheel(event);
    double factor = event.hasPreciseScrollingDeltas ? 1 : lineScroll;
    double dx = event.scrollingDeltaX * factor, dy = event.scrollingDeltaY * factor;
    Rect b = clip_->bounds();
    // A positive delta brings the content down: the view moves toward the top of the document.
    double y = clip_->isFlipped() ? b.minY() - dy : b.minY() + dy;
    clip_->scrollToPoint({b.minX() - dx, y});
    if (didLiveScroll) didLiveScroll(*this);
}

void ScrollView::resizeSubviews(Size oldSize) {
    View::resizeSubviews(oldSize);
    tile();
}

void ScrollView::layout() {
    View::layout();
    tile();
}

void ScrollView::draw(const Rect&) {
    if (border_ == BorderType::noBorder) return;
    GraphicsContext::current()->strokeRect(bounds().insetBy(0.5, 0.5), Color::separatorColor(), 1);
}

}  // namespace dudodozo::platform::ui
