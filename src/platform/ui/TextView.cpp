#include "platform/ui/TextView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {

TextView::TextView(Rect frame)
    : View(frame), engine_(makeTextEngine()), font_(Font::systemFont(12)) {
    setAccessibilityRole(AccessibilityRole::textArea);
    engine_->typingAttributes = TextAttributes{.font = font_, .foregroundColor = textColor_};
    engine_->shouldChangeText = [this](Range r, const std::string& t) {
        return !shouldChangeText || shouldChangeText(*this, r, t);
    };
    engine_->didChangeText = [this] { textChanged(); };
    engine_->didChangeSelection = [this] {
        setNeedsDisplay(true);
        if (didChangeSelection) didChangeSelection(*this);
    };
}

void TextView::textChanged() {
    fitHeight();
    setNeedsDisplay(true);
    if (didChangeText) didChangeText(*this);
}

void TextView::setAttributedString(AttributedString text) {
    engine_->setStorage(std::move(text));
    fitHeight();
    setNeedsDisplay(true);
}

void TextView::setString(const std::string& text) {
    setAttributedString(AttributedString(text, engine_->typingAttributes));
}

void TextView::setTextContainerInset(Size inset) {
    inset_ = inset;
    fitHeight();
    setNeedsDisplay(true);
}

void TextView::setLineFragmentPadding(double padding) {
    padding_ = padding;
    fitHeight();
    setNeedsDisplay(true);
}

void TextView::setEditable(bool value) {
    engine_->editable = value;
    if (value) selectable_ = true;
}

void TextView::setFont(Font font) {
    font_ = std::move(font);
    engine_->typingAttributes.font = font_;
    AttributedString s = engine_->storage();
    if (s.length() > 0) s.addAttributes({.font = font_}, {0, s.length()});
    Range sel = engine_->selectedRange();
    engine_->setStorage(std::move(s));
    engine_->setSelectedRange(sel);
    fitHeight();
    setNeedsDisplay(true);
}

void TextView::setTextColor(Color color) {
    textColor_ = color;
    engine_->typingAttributes.foregroundColor = color;
    AttributedString s = engine_->storage();
    if (s.length() > 0) s.addAttributes({.foregroundColor = color}, {0, s.length()});
    Range sel = engine_->selectedRange();
    engine_->setStorage(std::move(s));
    engine_->setSelectedRange(sel);
    setNeedsDisplay(true);
}

void TextView::setBackgroundColor(Color color) {
    backgroundColor_ = std::move(color);
    setNeedsDisplay(true);
}

void TextView::setDrawsBackground(bool value) {
    drawsBackground_ = value;
    setNeedsDisplay(true);
}

void TextView::setVerticallyResizable(bool value) {
    verticallyResizable_ = value;
    fitHeight();
}

double TextView::containerWidth(double viewWidth) const {
    return std::max(1.0, viewWidth - 2 * inset_.width - 2 * padding_);
}

double TextView::fittingHeight(double width) const {
    double w = width > 0 ? width : bounds().width();
    const AttributedString& text = engine_->storage();
    double h = text.length() == 0 ? AttributedString(" ", engine_->typingAttributes).size().height
                                  : text.boundingRect(containerWidth(w)).height();
    return std::ceil(h) + 2 * inset_.height;
}

void TextView::fitHeight() {
    if (!verticallyResizable_) return;
    double h = fittingHeight();
    if (View* clip = superview(); clip && dynamic_cast<ClipView*>(clip))
        h = std::max(h, clip->bounds().height());
    if (h != frame().height()) View::setFrame(Rect{frame().origin, {frame().width(), h}});
}

void TextView::setFrame(const Rect& frame) {
    View::setFrame(frame);
    if (verticallyResizable_ && !nearlyEqual(frame.height(), fittingHeight())) fitHeight();
}

Point TextView::textOrigin() const {
    return {inset_.width + padding_, inset_.height};
}

void TextView::scrollRangeToVisible(Range range) {
    auto* clip = dynamic_cast<ClipView*>(superview());
    if (!clip) return;
    Rect caret = engine_->storage().caretRect(range.location, containerWidth(bounds().width()));
    Point o = textOrigin();
    Rect target = caret.offsetBy(o.x, o.y);
    Rect visible = clip->bounds();
    double y = visible.minY();
    if (target.minY() < visible.minY())
        y = target.minY();
    else if (target.maxY() > visible.maxY())
        y = target.maxY() - visible.height();
    clip->scrollToPoint({visible.minX(), y});
}

bool TextView::becomeFirstResponder() {
    focused_ = true;
    setNeedsDisplay(true);
    return true;
}

bool TextView::resignFirstResponder() {
    focused_ = false;
    setNeedsDisplay(true);
    return true;
}

void TextView::keyDown(const Event& event) {
    interpretKeyEvent(event);
}

void TextView::insertText(const std::string& text) {
    if (!engine_->editable) return;
    engine_->insertText(text);
    scrollRangeToVisible(engine_->selectedRange());
}

bool TextView::doCommand(const std::string& selector) {
    if (doCommandBy && doCommandBy(*this, selector)) return true;
    if (selector == "insertNewline:") {
        if (!engine_->editable) return false;
        insertText("\n");
        return true;
    }
    if (selector == "insertTab:") {
        if (!engine_->editable) return false;
        insertText("\t");
        return true;
    }
    if (selector == "cancelOperation:" || selector == "insertBacktab:") return false;
    if (!engine_->editable && selector.starts_with("delete")) return false;
    if (selector == "moveUp:" || selector == "moveDown:") {
        // A line up or down at the caret's x; past the first or last line, to the start or end.
        const AttributedString& text = engine_->storage();
        double width = containerWidth(bounds().width());
        Range sel = engine_->selectedRange();
        bool up = selector == "moveUp:";
        Rect caret = text.caretRect(up ? sel.location : sel.max(), width);
        double y = up ? caret.minY() - 1 : caret.maxY() + 1;
        std::size_t target = y < 0 ? 0 : text.characterIndex({caret.minX(), y}, width);
        if (!up && y >= text.boundingRect(width).height()) target = text.length();
        engine_->setSelectedRange({target, 0});
        scrollRangeToVisible(engine_->selectedRange());
        return true;
    }
    bool handled = engine_->performCommand(selector);
    if (handled) scrollRangeToVisible(engine_->selectedRange());
    return handled;
}

std::size_t TextView::indexAt(const Event& event) const {
    Point p = convert(event.locationInWindow, nullptr);
    Point o = textOrigin();
    return engine_->storage().characterIndex({p.x - o.x, p.y - o.y},
                                             containerWidth(bounds().width()));
}

void TextView::mouseDown(const Event& event) {
    if (!selectable_) return View::mouseDown(event);
    std::size_t i = indexAt(event);
    dragAnchor_ = i;
    engine_->setSelectedRange({i, 0});
}

void TextView::mouseDragged(const Event& event) {
    if (!selectable_) return;
    std::size_t i = indexAt(event);
    engine_->setSelectedRange(
        {std::min(i, dragAnchor_), i > dragAnchor_ ? i - dragAnchor_ : dragAnchor_ - i});
}

void TextView::draw(const Rect&) {
    GraphicsContext* g = GraphicsContext::current();
    if (!g) return;
    if (drawsBackground_) g->fill(bounds(), backgroundColor_);
    Point o = textOrigin();
    double width = containerWidth(bounds().width());
    const AttributedString& text = engine_->storage();
    Range sel = engine_->selectedRange();
    for (const Rect& r : text.selectionRects(sel, width))
        g->fill(r.offsetBy(o.x, o.y), focused_
                                          ? Color::selectedTextBackgroundColor()
                                          : Color::unemphasizedSelectedContentBackgroundColor());
    text.draw(Rect{o.x, o.y, width, std::max(0.0, bounds().height() - o.y)});
    if (focused_ && sel.length == 0 && engine_->editable) {
        Rect caret = text.caretRect(sel.location, width);
        if (caret.height() <= 0) caret.size.height = std::ceil(font_.defaultLineHeight());
        g->fill({o.x + caret.minX(), o.y + caret.minY(), 1, caret.height()}, textColor_);
    }
}

}  // namespace dudodozo::platform::ui
