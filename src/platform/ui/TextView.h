// TextView: the multi-line text editor surface, as NSTextView, over a TextEngine.
//
// The text is laid out in a container as wide as the view less the container inset on both
// sides and the line fragment padding (5 points) inside it. fittingHeight(width) answers the
// height the text needs at a width, insets included; a vertically resizable view grows to it as
// the text changes. The delegate hooks (shouldChangeText, doCommandBy, didChangeText,
// didChangeSelection) are NSTextViewDelegate's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/TextEngine.h"
#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

class TextView : public View {
  public:
    explicit TextView(Rect frame = {});

    const AttributedString& textStorage() const { return engine_->storage(); }
    void setAttributedString(AttributedString text);
    std::string string() const { return engine_->string(); }
    void setString(const std::string& text);
    Range selectedRange() const { return engine_->selectedRange(); }
    void setSelectedRange(Range range) { engine_->setSelectedRange(range); }
    Size textContainerInset() const { return inset_; }
    void setTextContainerInset(Size inset);
    double lineFragmentPadding() const { return padding_; }
    void setLineFragmentPadding(double padding);
    bool isEditable() const { return engine_->editable; }
    void setEditable(bool value);
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool value) { selectable_ = value; }
    bool isRichText = true;
    bool allowsUndo = false;
    const Font& font() const { return font_; }
    void setFont(Font font);
    Color textColor() const { return textColor_; }
    void setTextColor(Color color);
    Color backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(Color color);
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool value);
    bool isVerticallyResizable() const { return verticallyResizable_; }
    void setVerticallyResizable(bool value);
    TextAttributes& typingAttributes() { return engine_->typingAttributes; }

    std::function<bool(TextView&, Range, const std::string&)> shouldChangeText;
    std::function<bool(TextView&, const std::string& selector)> doCommandBy;
    std::function<void(TextView&)> didChangeText;
    std::function<void(TextView&)> didChangeSelection;

    // The height the text needs laid out at `width` (the view's width when 0), insets included.
    double fittingHeight(double width = 0) const;
    // The width text lines may take at the view's width.
    double containerWidth(double viewWidth) const;
    // Scrolls an enclosing scroll view so that the range's first rectangle shows.
    void scrollRangeToVisible(Range range);
    TextEngine& engine() { return *engine_; }

    bool acceptsFirstResponder() const override { return engine_->editable || selectable_; }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void keyDown(const Event& event) override;
    void insertText(const std::string& text) override;
    bool doCommand(const std::string& selector) override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void draw(const Rect& dirtyRect) override;
    void setFrame(const Rect& frame) override;
    void viewDidMoveToSuperview() override { fitHeight(); }
    bool isFlipped() const override { return true; }
    bool isHostedNativeView() const override { return engine_->isNative(); }
    std::string accessibilityValue() const override { return string(); }

  private:
    void textChanged();
    void fitHeight();
    Point textOrigin() const;
    std::size_t indexAt(const Event& event) const;

    std::unique_ptr<TextEngine> engine_;
    Size inset_{0, 0};
    double padding_ = 5;
    bool selectable_ = true;
    Font font_;
    Color textColor_ = Color::textColor();
    Color backgroundColor_ = Color::textBackgroundColor();
    bool drawsBackground_ = true;
    bool verticallyResizable_ = false;
    bool focused_ = false;
    std::size_t dragAnchor_ = 0;
};

}  // namespace dudodozo::platform::ui
