#include "platform/ui/TextField.h"

#include <cmath>

#include "platform/Text.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {
namespace {

constexpr double kLabelPadding = 2;
constexpr double kBezelPadding = 4;

}  // namespace

TextField::TextField(Rect frame) : Control(frame), engine_(makeTextEngine()) {
    engine_->shouldChangeText = [this](Range r, const std::string& t) {
        return !shouldChangeText || shouldChangeText(*this, r, t);
    };
    engine_->didChangeText = [this] {
        invalidateIntrinsicContentSize();
        setNeedsDisplay(true);
        if (textDidChange) textDidChange(*this);
    };
    engine_->didChangeSelection = [this] { setNeedsDisplay(true); };
    setLineBreakMode(LineBreakMode::byClipping);
    applyStyle();
}

std::shared_ptr<TextField> TextField::labelWithString(const std::string& text) {
    return labelWithString<TextField>(text);
}

std::shared_ptr<TextField> TextField::wrappingLabelWithString(const std::string& text) {
    return wrappingLabelWithString<TextField>(text);
}

void TextField::setUpLabel(const std::string& text) {
    editable_ = false;
    selectable_ = false;
    bezeled_ = false;
    drawsBackground_ = false;
    textColor_ = Color::labelColor();
    setLineBreakMode(LineBreakMode::byClipping);
    setStringValue(text);
    applyStyle();
}

void TextField::setUpWrappingLabel(const std::string& text) {
    setUpLabel(text);
    selectable_ = true;
    maximumLines_ = 0;
    setLineBreakMode(LineBreakMode::byWordWrapping);
    setContentCompressionResistancePriority(250, Orientation::horizontal);
}

std::shared_ptr<TextField> TextField::textFieldWithString(const std::string& text) {
    auto f = std::make_shared<TextField>();
    f->setStringValue(text);
    return f;
}

void TextField::applyStyle() {
    setAccessibilityRole(editable_ ? AccessibilityRole::textField : AccessibilityRole::staticText);
    engine_->editable = editable_;
    engine_->typingAttributes = TextAttributes{.font = font(), .foregroundColor = textColor_};
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

std::string TextField::stringValue() const {
    return engine_->string();
}

void TextField::setStringValue(const std::string& value) {
    engine_->setStorage(
        AttributedString(value, TextAttributes{.font = font(), .foregroundColor = textColor_}));
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void TextField::setAttributedStringValue(AttributedString value) {
    engine_->setStorage(std::move(value));
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void TextField::setPlaceholderString(std::string text) {
    placeholder_ = std::move(text);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void TextField::setEditable(bool value) {
    editable_ = value;
    if (value) selectable_ = true;
    applyStyle();
}

void TextField::setBezeled(bool value) {
    bezeled_ = value;
    applyStyle();
}

void TextField::setBordered(bool value) {
    bordered_ = value;
    applyStyle();
}

void TextField::setDrawsBackground(bool value) {
    drawsBackground_ = value;
    setNeedsDisplay(true);
}

void TextField::setBackgroundColor(Color color) {
    backgroundColor_ = std::move(color);
    setNeedsDisplay(true);
}

void TextField::setTextColor(Color color) {
    textColor_ = std::move(color);
    // Plain text follows the field's colour.
    setStringValue(stringValue());
    applyStyle();
}

void TextField::setMaximumNumberOfLines(int lines) {
    maximumLines_ = lines;
    invalidateIntrinsicContentSize();
}

void TextField::setPreferredMaxLayoutWidth(double width) {
    preferredMaxLayoutWidth_ = width;
    invalidateIntrinsicContentSize();
}

void TextField::setSecure(bool value) {
    secure_ = value;
    setNeedsDisplay(true);
}

AttributedString TextField::displayed() const {
    Color color = isEnabled() ? textColor_ : Color::disabledControlTextColor();
    ParagraphStyle p{.alignment = alignment(), .lineBreakMode = lineBreakMode()};
    if (secure_) {
        std::string bullets;
        for (std::size_t i = 0; i < engine_->storage().length(); ++i)
            bullets += "\u2022";
        return AttributedString(bullets,
                                {.font = font(), .foregroundColor = color, .paragraphStyle = p});
    }
    AttributedString s = engine_->storage();
    if (s.length() == 0) return s;
    TextAttributes a{.paragraphStyle = p};
    if (!isEnabled()) a.foregroundColor = color;
    s.addAttributes(a, {0, s.length()});
    return s;
}

double TextField::textWidth() const {
    double pad = bezeled_ || bordered_ ? kBezelPadding : kLabelPadding;
    if (maximumLines_ == 1 && lineBreakMode() == LineBreakMode::byClipping)
        return 0;  // one unbounded line
    return std::max(1.0, bounds().width() - 2 * pad);
}

Point TextField::textOrigin() const {
    double pad = bezeled_ || bordered_ ? kBezelPadding : kLabelPadding;
    double top = bezeled_ || bordered_ ? 3 : 0;
    return {pad, top};
}

Size TextField::intrinsicContentSize() const {
    double pad = bezeled_ || bordered_ ? kBezelPadding : kLabelPadding;
    double extraHeight = bezeled_ || bordered_ ? 6 : 0;
    AttributedString text = displayed();
    if (text.length() == 0)
        text = AttributedString(placeholder_.empty() ? " " : placeholder_, {.font = font()});
    double lineHeight = std::ceil(AttributedString(" ", {.font = font()}).size().height);
    if (maximumLines_ != 1 && preferredMaxLayoutWidth_ > 0) {
        Rect r = text.boundingRect(preferredMaxLayoutWidth_ - 2 * pad);
        double h = r.height();
        if (maximumLines_ > 1) h = std::min(h, lineHeight * maximumLines_);
        return {std::ceil(r.width()) + 2 * pad, std::ceil(h) + extraHeight};
    }
    if (editable_ && bezeled_) return {kNoIntrinsicMetric, lineHeight + extraHeight};
    Size s = text.size();
    return {std::ceil(s.width) + 2 * pad, std::max(lineHeight, std::ceil(s.height)) + extraHeight};
}

double TextField::firstBaselineOffsetFromTop() const {
    return textOrigin().y + font().ascender();
}

bool TextField::becomeFirstResponder() {
    if (!editable_ && !selectable_) return false;
    editing_ = editable_;
    engine_->setSelectedRange({0, engine_->storage().length()});
    if (editing_ && textDidBeginEditing) textDidBeginEditing(*this);
    setNeedsDisplay(true);
    return true;
}

bool TextField::resignFirstResponder() {
    bool was = editing_;
    editing_ = false;
    setNeedsDisplay(true);
    if (was && textDidEndEditing) textDidEndEditing(*this);
    return true;
}

void TextField::keyDown(const Event& event) {
    if (window() && window()->firstResponder() == this && (editable_ || selectable_)) {
        interpretKeyEvent(event);
        return;
    }
    Control::keyDown(event);
}

void TextField::insertText(const std::string& text) {
    if (!editable_) return;
    engine_->insertText(text);
}

bool TextField::doCommand(const std::string& selector) {
    if (doCommandBy && doCommandBy(*this, selector)) return true;
    if (selector == "insertNewline:") {
        if (!action && actionName.empty()) return false;
        sendAction();
        engine_->setSelectedRange({0, engine_->storage().length()});
        return true;
    }
    if (selector == "cancelOperation:" || selector == "insertTab:" || selector == "insertBacktab:")
        return false;
    if (!editable_ && selector.starts_with("delete")) return false;
    return engine_->performCommand(selector);
}

std::size_t TextField::indexAt(const Event& event) const {
    Point p = convert(event.locationInWindow, nullptr);
    Point o = textOrigin();
    return engine_->storage().characterIndex({p.x - o.x, p.y - o.y}, textWidth());
}

void TextField::mouseDown(const Event& event) {
    if (!(editable_ || selectable_) || !isEnabled()) {
        Control::mouseDown(event);
        return;
    }
    std::size_t i = indexAt(event);
    dragAnchor_ = i;
    engine_->setSelectedRange(event.clickCount >= 2 ? Range{0, engine_->storage().length()}
                                                    : Range{i, 0});
}

void TextField::mouseDragged(const Event& event) {
    if (!(editable_ || selectable_)) return;
    std::size_t i = indexAt(event);
    engine_->setSelectedRange(
        {std::min(i, dragAnchor_), i > dragAnchor_ ? i - dragAnchor_ : dragAnchor_ - i});
}

void TextField::draw(const Rect&) {
    GraphicsContext* g = GraphicsContext::current();
    if (!g) return;
    Rect r = bounds();
    if (bezeled_ || bordered_) {
        BezierPath box = BezierPath::rect(r.insetBy(0.5, 0.5));
        if (drawsBackground_) box.fill(backgroundColor_);
        box.lineWidth = 1;
        box.stroke(Color::separatorColor().withAlphaComponent(0.25));
    } else if (drawsBackground_) {
        g->fill(r, backgroundColor_);
    }
    Point o = textOrigin();
    double width = textWidth();
    AttributedString text = displayed();
    bool focused = window() && window()->firstResponder() == this && editing_;
    if (focused) {
        // The selection under the text, the caret over it.
        Range sel = engine_->selectedRange();
        if (sel.length > 0)
            for (const Rect& rr : text.selectionRects(sel, width))
                g->fill(rr.offsetBy(o.x, o.y), Color::selectedTextBackgroundColor());
    }
    if (text.length() == 0 && !placeholder_.empty()) {
        AttributedString ph(placeholder_,
                            {.font = font(), .foregroundColor = Color::placeholderTextColor()});
        ph.draw(Rect{o.x, o.y, r.width() - 2 * o.x, r.height() - o.y});
    } else {
        text.draw(Rect{o.x, o.y, width > 0 ? width : r.width() - 2 * o.x, r.height() - o.y});
    }
    if (focused && engine_->selectedRange().length == 0) {
        Rect caret = text.caretRect(engine_->selectedRange().location, width);
        if (caret.height() <= 0) caret.size.height = std::ceil(font().defaultLineHeight());
        g->fill({o.x + caret.minX(), o.y + caret.minY(), 1, caret.height()}, Color::textColor());
    }
}

}  // namespace dudodozo::platform::ui
