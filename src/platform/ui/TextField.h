// TextField: a label or an editable one-line (or wrapping) field, as NSTextField, over a
// TextEngine.
//
// A label draws its text with 2 points of padding on each side (its intrinsic width is the text
// width rounded up plus 4); a bezeled field adds a border and a background. An editable field
// takes first responder on a click, edits through its engine (typing, deletion, the UTF-16
// selection), and ends editing when it resigns. Return sends the action when there is one
// (otherwise the key goes on, so the window's default button can take it); Escape and Tab go on
// to the window. The doCommandBy hook sees each command first, as control(_:textView:doCommandBy:).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Control.h"
#include "platform/ui/TextEngine.h"

namespace dudodozo::platform::ui {

class TextField : public Control {
  public:
    explicit TextField(Rect frame = {});
    static std::shared_ptr<TextField> labelWithString(const std::string& text);
    static std::shared_ptr<TextField> wrappingLabelWithString(const std::string& text);
    static std::shared_ptr<TextField> textFieldWithString(const std::string& text);
    // The same label factories for a subclass: TextField::wrappingLabelWithString<Hint>("").
    template <class Field>
    static std::shared_ptr<Field> labelWithString(const std::string& text) {
        auto field = std::make_shared<Field>();
        static_cast<TextField&>(*field).setUpLabel(text);
        return field;
    }
    template <class Field>
    static std::shared_ptr<Field> wrappingLabelWithString(const std::string& text) {
        auto field = std::make_shared<Field>();
        static_cast<TextField&>(*field).setUpWrappingLabel(text);
        return field;
    }

    std::string stringValue() const override;
    void setStringValue(const std::string& value) override;
    AttributedString attributedStringValue() const { return engine_->storage(); }
    void setAttributedStringValue(AttributedString value);
    const std::string& placeholderString() const { return placeholder_; }
    void setPlaceholderString(std::string text);
    bool isEditable() const { return editable_; }
    void setEditable(bool value);
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool value) { selectable_ = value; }
    bool isBezeled() const { return bezeled_; }
    void setBezeled(bool value);
    bool isBordered() const { return bordered_; }
    void setBordered(bool value);
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool value);
    Color backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(Color color);
    Color textColor() const { return textColor_; }
    void setTextColor(Color color);
    int maximumNumberOfLines() const { return maximumLines_; }
    void setMaximumNumberOfLines(int lines);
    double preferredMaxLayoutWidth() const { return preferredMaxLayoutWidth_; }
    void setPreferredMaxLayoutWidth(double width);
    bool isSecure() const { return secure_; }
    void setSecure(bool value);

    std::function<void(TextField&)> textDidBeginEditing;
    std::function<void(TextField&)> textDidChange;
    std::function<void(TextField&)> textDidEndEditing;
    std::function<bool(TextField&, const std::string& selector)> doCommandBy;
    std::function<bool(TextField&, Range, const std::string&)> shouldChangeText;

    TextEngine& engine() { return *engine_; }
    bool isEditing() const { return editing_; }
    Range selectedRange() const { return engine_->selectedRange(); }

    bool acceptsFirstResponder() const override {
        return isEnabled() && (editable_ || selectable_);
    }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void keyDown(const Event& event) override;
    void insertText(const std::string& text) override;
    bool doCommand(const std::string& selector) override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    Size intrinsicContentSize() const override;
    double firstBaselineOffsetFromTop() const override;
    void draw(const Rect& dirtyRect) override;
    bool isFlipped() const override { return true; }
    bool isHostedNativeView() const override { return engine_->isNative(); }
    std::string accessibilityValue() const override { return secure_ ? "" : stringValue(); }

    // Where the text starts inside the bounds.
    Point textOrigin() const;

  private:
    void setUpLabel(const std::string& text);
    void setUpWrappingLabel(const std::string& text);

    void applyStyle();
    AttributedString displayed() const;
    double textWidth() const;
    std::size_t indexAt(const Event& event) const;

    std::unique_ptr<TextEngine> engine_;
    std::string placeholder_;
    bool editable_ = true;
    bool selectable_ = true;
    bool bezeled_ = true;
    bool bordered_ = false;
    bool drawsBackground_ = true;
    Color backgroundColor_ = Color::textBackgroundColor();
    Color textColor_ = Color::controlTextColor();
    int maximumLines_ = 1;
    double preferredMaxLayoutWidth_ = 0;
    bool secure_ = false;
    bool editing_ = false;
    std::size_t dragAnchor_ = 0;
};

}  // namespace dudodozo::platform::ui
