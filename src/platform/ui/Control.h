// Control: a view that acts on a user's gesture by sending an action, as NSControl.
//
// The action is a closure, or an action name sent to a target or along the responder chain
// (Application::sendAction). A disabled control takes no clicks, keys or key equivalents and
// draws dimmed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/AttributedString.h"
#include "platform/ui/Font.h"
#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

enum class ControlSize { regular, small, mini, large };

class Control : public View {
  public:
    explicit Control(Rect frame = {});

    std::function<void(Control&)> action;
    std::string actionName;
    Responder* target = nullptr;
    // Sends the action: the closure, or the named action to the target or the chain.
    bool sendAction();

    bool isEnabled() const { return enabled_; }
    virtual void setEnabled(bool enabled);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool value);
    ControlSize controlSize() const { return controlSize_; }
    void setControlSize(ControlSize size);
    const Font& font() const { return font_; }
    void setFont(Font font);
    TextAlignment alignment() const { return alignment_; }
    void setAlignment(TextAlignment alignment);
    LineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(LineBreakMode mode);

    virtual std::string stringValue() const { return stringValue_; }
    virtual void setStringValue(const std::string& value);
    int intValue() const;
    double doubleValue() const;
    void setDoubleValue(double value);

    // Acts as a click by the user would (highlight, state change, action).
    virtual void performClick();
    bool isAccessibilityEnabled() const override { return enabled_; }
    bool accessibilityPerformPress() override;

    // The system font for a control size (13, 11, 9 points; large 13).
    static Font fontForSize(ControlSize size);

  protected:
    // The opacity of drawing: a disabled control draws dimmed.
    double drawingAlpha() const { return enabled_ ? 1.0 : 0.5; }

  private:
    bool enabled_ = true;
    bool highlighted_ = false;
    ControlSize controlSize_ = ControlSize::regular;
    Font font_;
    TextAlignment alignment_ = TextAlignment::natural;
    LineBreakMode lineBreakMode_ = LineBreakMode::byTruncatingTail;
    std::string stringValue_;
};

}  // namespace dudodozo::platform::ui
