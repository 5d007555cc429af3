#include "platform/ui/Button.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {
namespace {

constexpr double kCheckSize = 14;
constexpr double kCheckGap = 6;

double bezelHeight(ControlSize size) {
    switch (size) {
        case ControlSize::small:
            return 19;
        case ControlSize::mini:
            return 16;
        case ControlSize::large:
            return 28;
        default:
            return 22;
    }
}

bool isCheckLike(Button::Type t) {
    return t == Button::Type::checkBox || t == Button::Type::radio;
}

bool hasOnOffState(Button::Type t) {
    return t == Button::Type::pushOnPushOff || t == Button::Type::toggle ||
           t == Button::Type::checkBox || t == Button::Type::onOff || t == Button::Type::radio;
}

}  // namespace

Button::Button(Rect frame) : Control(frame) {
    setAccessibilityRole(AccessibilityRole::button);
    setContentHuggingPriority(Priority::defaultHigh, Orientation::vertical);
}

std::shared_ptr<Button> Button::withTitle(const std::string& title,
                                          std::function<void(Control&)> action) {
    auto b = std::make_shared<Button>();
    b->setTitle(title);
    b->action = std::move(action);
    return b;
}

std::shared_ptr<Button> Button::checkbox(const std::string& title,
                                         std::function<void(Control&)> action) {
    auto b = withTitle(title, std::move(action));
    b->setButtonType(Type::checkBox);
    return b;
}

std::shared_ptr<Button> Button::radio(const std::string& title,
                                      std::function<void(Control&)> action) {
    auto b = withTitle(title, std::move(action));
    b->setButtonType(Type::radio);
    return b;
}

std::shared_ptr<Button> Button::withImage(std::shared_ptr<Image> image,
                                          std::function<void(Control&)> action) {
    auto b = std::make_shared<Button>();
    b->setImage(std::move(image));
    b->setImagePosition(ImagePosition::imageOnly);
    b->setBordered(false);
    b->action = std::move(action);
    return b;
}

void Button::setButtonType(Type type) {
    type_ = type;
    setAccessibilityRole(type == Type::checkBox ? AccessibilityRole::checkBox
                         : type == Type::radio  ? AccessibilityRole::radioButton
                                                : AccessibilityRole::button);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setBezelStyle(BezelStyle style) {
    bezel_ = style;
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setBordered(bool value) {
    bordered_ = value;
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setTitle(std::string title) {
    title_ = std::move(title);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setImage(std::shared_ptr<Image> image) {
    image_ = std::move(image);
    if (image_ && imagePosition_ == ImagePosition::noImage)
        imagePosition_ = title_.empty() ? ImagePosition::imageOnly : ImagePosition::imageLeading;
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setImagePosition(ImagePosition position) {
    imagePosition_ = position;
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setState(ControlState state) {
    if (state == ControlState::mixed && !allowsMixedState) state = ControlState::on;
    if (state_ == state) return;
    state_ = state;
    if (type_ == Type::radio && state == ControlState::on && superview()) {
        for (auto& sibling : superview()->subviews()) {
            auto* other = dynamic_cast<Button*>(sibling.get());
            if (other && other != this && other->type_ == Type::radio) {
                other->state_ = ControlState::off;
                other->setNeedsDisplay(true);
            }
        }
    }
    setNeedsDisplay(true);
}

std::string Button::stringValue() const {
    return std::to_string(static_cast<int>(state_));
}

void Button::advanceState() {
    if (!hasOnOffState(type_)) return;
    if (type_ == Type::radio) {
        setState(ControlState::on);
        return;
    }
    switch (state_) {
        case ControlState::on:
            setState(ControlState::off);
            break;
        case ControlState::off:
            setState(allowsMixedState ? ControlState::mixed : ControlState::on);
            break;
        case ControlState::mixed:
            setState(ControlState::on);
            break;
    }
}

void Button::performClick() {
    if (!isEnabled()) return;
    auto keep = shared_from_this();
    advanceState();
    sendAction();
}

bool Button::performKeyEquivalent(const Event& event) {
    if (isEnabled() && !isHiddenOrHasHiddenAncestor() &&
        matchesKeyEquivalent(event, keyEquivalent_, keyMask_)) {
        performClick();
        return true;
    }
    return Control::performKeyEquivalent(event);
}

void Button::mouseDown(const Event& event) {
    if (!isEnabled()) return;
    tracking_ = true;
    setHighlighted(mouseInRect(convert(event.locationInWindow, nullptr), bounds()));
}

void Button::mouseDragged(const Event& event) {
    if (!tracking_) return;
    setHighlighted(mouseInRect(convert(event.locationInWindow, nullptr), bounds()));
}

void Button::mouseUp(const Event& event) {
    if (!tracking_) return;
    tracking_ = false;
    bool inside = mouseInRect(convert(event.locationInWindow, nullptr), bounds());
    setHighlighted(false);
    if (inside) performClick();
}

AttributedString Button::titleString(const Color& color) const {
    ParagraphStyle p{.alignment = TextAlignment::center,
                     .lineBreakMode = LineBreakMode::byTruncatingTail};
    return AttributedString(title_,
                            {.font = font(), .foregroundColor = color, .paragraphStyle = p});
}

Size Button::intrinsicContentSize() const {
    double titleWidth = title_.empty() ? 0 : std::ceil(titleString(Color::black()).size().width);
    double imageWidth = image_ ? image_->size().width : 0;
    double imageHeight = image_ ? image_->size().height : 0;
    double height = bezelHeight(controlSize());
    if (isCheckLike(type_)) {
        double w = kCheckSize + (title_.empty() ? 0 : kCheckGap + titleWidth);
        return {w, controlSize() == ControlSize::regular ? 16.0 : 14.0};
    }
    if (imagePosition_ == ImagePosition::imageOnly || (title_.empty() && image_)) {
        if (!bordered_) return {imageWidth, imageHeight};
        return {imageWidth + 16, std::max(height, imageHeight + 6)};
    }
    double content =
        titleWidth + (image_ && imagePosition_ != ImagePosition::noImage ? imageWidth + 4 : 0);
    if (!bordered_)
        return {content + 8, std::max(std::ceil(font().defaultLineHeight()), imageHeight)};
    return {content + 24, height};
}

double Button::firstBaselineOffsetFromTop() const {
    Size s = titleString(Color::black()).size();
    return (bounds().height() - s.height) / 2 + font().ascender();
}

void Button::drawBezel(const Rect& r) {
    bool on = state_ == ControlState::on &&
              (type_ == Type::pushOnPushOff || type_ == Type::toggle || type_ == Type::onOff);
    double radius = bezel_ == BezelStyle::circular || bezel_ == BezelStyle::inlineStyle ||
                            bezel_ == BezelStyle::recessed
                        ? r.height() / 2
                        : 5;
    BezierPath shape = BezierPath::roundedRect(r.insetBy(0.5, 0.5), radius, radius);
    Color fill = Color::controlColor();
    if (isDefaultButton() || on)
        fill = bezelColor.value_or(Color::controlAccentColor());
    else if (bezelColor)
        fill = *bezelColor;
    GraphicsContext* g = GraphicsContext::current();
    g->saveGraphicsState();
    g->setShadow(Shadow{{0, -0.5}, 1, Color::black().withAlphaComponent(0.2)});
    shape.fill(fill);
    g->restoreGraphicsState();
    if (isHighlighted()) shape.fill(Color::black().withAlphaComponent(0.15));
    shape.lineWidth = 0.5;
    shape.stroke(Color::separatorColor());
}

void Button::drawTitleAndImage(const Rect& r, const Color& textColor) {
    AttributedString text = titleString(textColor);
    Size ts = title_.empty() ? Size{} : text.size();
    bool showImage = image_ && imagePosition_ != ImagePosition::noImage;
    bool imageOnly = showImage && (imagePosition_ == ImagePosition::imageOnly || title_.empty());
    Size is = showImage ? image_->size() : Size{};
    std::optional<Color> tint = contentTintColor;
    if (!tint) tint = textColor;
    if (imageOnly) {
        image_->draw({r.midX() - is.width / 2, r.midY() - is.height / 2, is.width, is.height}, 1,
                     tint);
        return;
    }
    double total = ts.width + (showImage ? is.width + 4 : 0);
    double x = r.midX() - std::min(total, r.width()) / 2;
    if (showImage) {
        bool trailing = imagePosition_ == ImagePosition::imageRight ||
                        imagePosition_ == ImagePosition::imageTrailing;
        double ix = trailing ? x + ts.width + 4 : x;
        image_->draw({ix, r.midY() - is.height / 2, is.width, is.height}, 1, tint);
        if (!trailing) x += is.width + 4;
    }
    double width = std::min(ts.width + 1, r.maxX() - x);
    text.draw(Rect{x, r.midY() - ts.height / 2, width, ts.height});
}

void Button::draw(const Rect&) {
    GraphicsContext* g = GraphicsContext::current();
    if (!g) return;
    Rect r = bounds();
    bool dim = !isEnabled();
    if (dim) g->beginTransparencyLayer(drawingAlpha());
    Color text = hasDestructiveAction ? Color::systemRed() : Color::controlTextColor();
    if (isCheckLike(type_)) {
        Rect box{0, std::round((r.height() - kCheckSize) / 2), kCheckSize, kCheckSize};
        bool on = state_ != ControlState::off;
        double radius = type_ == Type::radio ? kCheckSize / 2 : 3;
        BezierPath shape = BezierPath::roundedRect(box.insetBy(0.5, 0.5), radius, radius);
        shape.fill(on ? Color::controlAccentColor() : Color::controlBackgroundColor());
        if (isHighlighted()) shape.fill(Color::black().withAlphaComponent(0.15));
        shape.lineWidth = on ? 0 : 1;
        if (!on) shape.stroke(Color::tertiaryLabelColor());
        if (on && type_ == Type::radio) {
            BezierPath::ovalIn(box.insetBy(4.5, 4.5)).fill(Color::whiteColor());
        } else if (state_ == ControlState::mixed) {
            BezierPath dash;
            dash.moveTo({box.minX() + 3.5, box.midY()});
            dash.lineTo({box.maxX() - 3.5, box.midY()});
            dash.lineWidth = 2;
            dash.stroke(Color::whiteColor());
        } else if (on) {
            BezierPath check;
            check.moveTo({box.minX() + 3, box.midY()});
            check.lineTo({box.minX() + 6, box.maxY() - 3.5});
            check.lineTo({box.maxX() - 3, box.minY() + 3.5});
            check.lineWidth = 2;
            check.lineCapStyle = BezierPath::LineCap::round;
            check.lineJoinStyle = BezierPath::LineJoin::round;
            check.stroke(Color::whiteColor());
        }
        if (!title_.empty()) {
            AttributedString t(title_, {.font = font(), .foregroundColor = text});
            Size ts = t.size();
            t.draw(Rect{kCheckSize + kCheckGap, (r.height() - ts.height) / 2,
                        r.width() - kCheckSize - kCheckGap, ts.height});
        }
    } else {
        if (bordered_) drawBezel(r);
        bool filled = bordered_ &&
                      (isDefaultButton() || (state_ == ControlState::on && hasOnOffState(type_)));
        if (filled) text = Color::alternateSelectedControlTextColor();
        if (!bordered_ && isHighlighted()) text = Color::secondaryLabelColor();
        drawTitleAndImage(r.insetBy(bordered_ ? 8 : 0, 0), text);
    }
    if (dim) g->endTransparencyLayer();
}

std::string Button::accessibilityLabel() const {
    std::string set = View::accessibilityLabel();
    if (!set.empty()) return set;
    if (!title_.empty()) return title_;
    return image_ ? image_->accessibilityDescription() : "";
}

std::string Button::accessibilityValue() const {
    if (!hasOnOffState(type_)) return View::accessibilityValue();
    return std::to_string(static_cast<int>(state_));
}

// ---- Switch ----

Switch::Switch(Rect frame) : Control(frame) {
    setAccessibilityRole(AccessibilityRole::checkBox);
}

void Switch::setState(ControlState state) {
    state_ = state == ControlState::off ? ControlState::off : ControlState::on;
    setNeedsDisplay(true);
}

void Switch::performClick() {
    if (!isEnabled()) return;
    auto keep = shared_from_this();
    setState(state_ == ControlState::on ? ControlState::off : ControlState::on);
    sendAction();
}

void Switch::mouseDown(const Event&) {
    if (isEnabled()) setHighlighted(true);
}

void Switch::mouseDragged(const Event& event) {
    if (isEnabled()) setHighlighted(bounds().contains(convert(event.locationInWindow, nullptr)));
}

void Switch::mouseUp(const Event& event) {
    if (!isEnabled()) return;
    setHighlighted(false);
    if (bounds().contains(convert(event.locationInWindow, nullptr))) performClick();
}

Size Switch::intrinsicContentSize() const {
    switch (controlSize()) {
        case ControlSize::small:
            return {32, 18};
        case ControlSize::mini:
            return {26, 15};
        default:
            return {38, 22};
    }
}

void Switch::draw(const Rect&) {
    GraphicsContext* g = GraphicsContext::current();
    if (!g) return;
    Size s = intrinsicContentSize();
    Rect track{0, (bounds().height() - s.height) / 2, s.width, s.height};
    bool on = state_ == ControlState::on;
    if (!isEnabled()) g->beginTransparencyLayer(drawingAlpha());
    BezierPath capsule = BezierPath::roundedRect(track, s.height / 2, s.height / 2);
    capsule.fill(on ? Color::controlAccentColor()
                    : Color::quaternaryLabelColor().withAlphaComponent(0.2));
    double knob = s.height - 4;
    Rect k{on ? track.maxX() - 2 - knob : track.minX() + 2, track.minY() + 2, knob, knob};
    g->saveGraphicsState();
    g->setShadow(Shadow{{0, -0.5}, 2, Color::black().withAlphaComponent(0.3)});
    BezierPath::ovalIn(k).fill(Color::whiteColor());
    g->restoreGraphicsState();
    if (isHighlighted()) capsule.fill(Color::black().withAlphaComponent(0.1));
    if (!isEnabled()) g->endTransparencyLayer();
}

// ---- PopUpButton ----

PopUpButton::PopUpButton(Rect frame, bool pullsDown)
    : Button(frame), menu_(std::make_shared<Menu>()), pullsDown_(pullsDown) {
    setAccessibilityRole(pullsDown ? AccessibilityRole::menuButton
                                   : AccessibilityRole::popUpButton);
}

void PopUpButton::setMenu(std::shared_ptr<Menu> menu) {
    menu_ = menu ? std::move(menu) : std::make_shared<Menu>();
    selected_ = nullptr;
    if (!pullsDown_ && menu_->numberOfItems() > 0) selectItem(std::size_t{0});
    invalidateIntrinsicContentSize();
}

void PopUpButton::addItem(const std::string& title) {
    if (MenuItem* existing = menu_->item(title)) menu_->removeItem(existing);
    menu_->addItem(title);
    if (!selected_ && !pullsDown_) selectItem(menu_->numberOfItems() - 1);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void PopUpButton::addItems(const std::vector<std::string>& titles) {
    for (const auto& t : titles)
        addItem(t);
}

void PopUpButton::removeAllItems() {
    menu_->removeAllItems();
    selected_ = nullptr;
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

std::vector<std::string> PopUpButton::itemTitles() const {
    std::vector<std::string> out;
    for (const auto& i : menu_->items())
        out.push_back(i->title());
    return out;
}

MenuItem* PopUpButton::itemAt(std::size_t index) const {
    return index < menu_->numberOfItems() ? menu_->items()[index].get() : nullptr;
}

int PopUpButton::indexOfSelectedItem() const {
    return selected_ ? menu_->indexOfItem(selected_) : -1;
}

void PopUpButton::selectItem(std::size_t index) {
    selectItem(itemAt(index));
}

void PopUpButton::selectItem(const MenuItem* item) {
    for (const auto& i : menu_->items())
        i->setState(ControlState::off);
    selected_ = nullptr;
    for (const auto& i : menu_->items())
        if (i.get() == item) {
            selected_ = i.get();
            if (!pullsDown_) i->setState(ControlState::on);
        }
    setNeedsDisplay(true);
}

bool PopUpButton::selectItemWithTitle(const std::string& title) {
    MenuItem* item = menu_->item(title);
    selectItem(item);
    return item != nullptr;
}

void PopUpButton::wireItems() {
    std::weak_ptr<View> weak = weak_from_this();
    for (const auto& i : menu_->items()) {
        if (i->action || i->isSeparatorItem() || !i->actionName.empty()) continue;
        i->action = [weak](MenuItem& item) {
            auto self = std::dynamic_pointer_cast<PopUpButton>(weak.lock());
            if (!self) return;
            if (!self->pullsDown_) self->selectItem(&item);
            self->sendAction();
        };
    }
}

void PopUpButton::performClick() {
    if (!isEnabled() || !window()) return;
    wireItems();
    window()->presentMenu(menu_, convertTo(Point{0, bounds().maxY()}, nullptr), this);
}

Size PopUpButton::intrinsicContentSize() const {
    double widest = 0;
    for (const auto& i : menu_->items()) {
        AttributedString t(i->title(), {.font = font()});
        widest = std::max(widest, std::ceil(t.size().width));
    }
    if (pullsDown_) widest = std::ceil(titleString(Color::black()).size().width);
    return {widest + 24 + 16, 22};
}

void PopUpButton::draw(const Rect&) {
    GraphicsContext* g = GraphicsContext::current();
    if (!g) return;
    Rect r = bounds();
    if (!isEnabled()) g->beginTransparencyLayer(drawingAlpha());
    if (isBordered()) drawBezel(r);
    std::string shown = pullsDown_ ? title() : titleOfSelectedItem();
    AttributedString t(
        shown,
        {.font = font(),
         .foregroundColor = Color::controlTextColor(),
         .paragraphStyle = ParagraphStyle{.lineBreakMode = LineBreakMode::byTruncatingTail}});
    Size ts = t.size();
    t.draw(Rect{10, (r.height() - ts.height) / 2, std::max(0.0, r.width() - 10 - 22), ts.height});
    if (auto arrows = Image::systemSymbol(pullsDown_ ? "chevron.down" : "chevron.up.chevron.down"))
        arrows->draw({r.maxX() - 20, r.midY() - 6, 12, 12}, 1, Color::controlTextColor());
    if (!isEnabled()) g->endTransparencyLayer();
}

}  // namespace dudodozo::platform::ui
