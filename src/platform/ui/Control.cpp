#include "platform/ui/Control.h"

#include <cmath>
#include <cstdlib>

#include "platform/ui/Application.h"

namespace dudodozo::platform::ui {

Control::Control(Rect frame) : View(frame), font_(Font::systemFont(13)) {}

Font Control::fontForSize(ControlSize size) {
    switch (size) {
        case ControlSize::small:
            return Font::systemFont(Font::smallSystemFontSize());
        case ControlSize::mini:
            return Font::systemFont(9);
        default:
            return Font::systemFont(Font::systemFontSize());
    }
}

bool Control::sendAction() {
    auto keep = shared_from_this();
    if (action) {
        action(*this);
        return true;
    }
    if (actionName.empty()) return false;
    return Application::shared().sendAction(actionName, target, this);
}

void Control::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (!enabled) highlighted_ = false;
    setNeedsDisplay(true);
}

void Control::setHighlighted(bool value) {
    if (highlighted_ == value) return;
    highlighted_ = value;
    setNeedsDisplay(true);
}

void Control::setControlSize(ControlSize size) {
    controlSize_ = size;
    font_ = fontForSize(size);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Control::setFont(Font font) {
    font_ = std::move(font);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Control::setAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    setNeedsDisplay(true);
}

void Control::setLineBreakMode(LineBreakMode mode) {
    lineBreakMode_ = mode;
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Control::setStringValue(const std::string& value) {
    stringValue_ = value;
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

int Control::intValue() const {
    return std::atoi(stringValue().c_str());
}

double Control::doubleValue() const {
    return std::strtod(stringValue().c_str(), nullptr);
}

void Control::setDoubleValue(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    setStringValue(buffer);
}

void Control::performClick() {
    if (!enabled_) return;
    sendAction();
}

bool Control::accessibilityPerformPress() {
    if (!enabled_) return false;
    performClick();
    return true;
}

}  // namespace dudodozo::platform::ui
