// Button, Switch and PopUpButton: the clickable controls, as NSButton, NSSwitch and
// NSPopUpButton, with bezels we draw.
//
// Tracking: a press highlights the button, dragging out of it unhighlights it and back in
// highlights it again, and only a release inside clicks: the state advances (on/off buttons,
// check boxes, radio buttons, switches) and the action is sent. A radio button turned on turns
// off the radio buttons beside it (same superview). A key equivalent (Return for the default
// button, Escape for Cancel) clicks as well.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/Control.h"
#include "platform/ui/Image.h"
#include "platform/ui/Menu.h"

namespace dudodozo::platform::ui {

class Button : public Control {
  public:
    enum class Type {
        momentaryPushIn,
        momentaryLight,
        momentaryChange,
        pushOnPushOff,
        toggle,
        checkBox,
        radio,
        onOff
    };
    enum class BezelStyle {
        push,
        flexiblePush,
        disclosure,
        circular,
        helpButton,
        smallSquare,
        toolbar,
        accessoryBarAction,
        accessoryBar,
        pushDisclosure,
        badge,
        shadowlessSquare,
        texturedSquare,
        recessed,
        inlineStyle,
    };
    enum class ImagePosition {
        noImage,
        imageOnly,
        imageLeft,
        imageRight,
        imageBelow,
        imageAbove,
        imageOverlaps,
        imageLeading,
        imageTrailing
    };

    explicit Button(Rect frame = {});
    // A push button, a check box, a radio button, an image button (borderless).
    static std::shared_ptr<Button> withTitle(const std::string& title,
                                             std::function<void(Control&)> action = {});
    static std::shared_ptr<Button> checkbox(const std::string& title,
                                            std::function<void(Control&)> action = {});
    static std::shared_ptr<Button> radio(const std::string& title,
                                         std::function<void(Control&)> action = {});
    static std::shared_ptr<Button> withImage(std::shared_ptr<Image> image,
                                             std::function<void(Control&)> action = {});

    Type buttonType() const { return type_; }
    void setButtonType(Type type);
    BezelStyle bezelStyle() const { return bezel_; }
    void setBezelStyle(BezelStyle style);
    bool isBordered() const { return bordered_; }
    void setBordered(bool value);
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image);
    ImagePosition imagePosition() const { return imagePosition_; }
    void setImagePosition(ImagePosition position);
    ControlState state() const { return state_; }
    void setState(ControlState state);
    bool allowsMixedState = false;
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
    ModifierFlags keyEquivalentModifierMask() const { return keyMask_; }
    void setKeyEquivalentModifierMask(ModifierFlags mask) { keyMask_ = mask; }
    bool hasDestructiveAction = false;
    std::optional<Color> contentTintColor;
    std::optional<Color> bezelColor;
    // The default button of its window: its key equivalent is Return.
    bool isDefaultButton() const { return keyEquivalent_ == "\r"; }

    std::string stringValue() const override;
    void performClick() override;
    bool performKeyEquivalent(const Event& event) override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    Size intrinsicContentSize() const override;
    void draw(const Rect& dirtyRect) override;
    bool isFlipped() const override { return true; }
    std::string accessibilityLabel() const override;
    std::string accessibilityValue() const override;
    double firstBaselineOffsetFromTop() const override;

  protected:
    // Advances the state as a click does.
    virtual void advanceState();
    void drawBezel(const Rect& r);
    void drawTitleAndImage(const Rect& r, const Color& textColor);
    AttributedString titleString(const Color& color) const;
    bool tracking_ = false;

  private:
    Type type_ = Type::momentaryPushIn;
    BezelStyle bezel_ = BezelStyle::push;
    bool bordered_ = true;
    std::string title_;
    std::shared_ptr<Image> image_;
    ImagePosition imagePosition_ = ImagePosition::noImage;
    ControlState state_ = ControlState::off;
    std::string keyEquivalent_;
    ModifierFlags keyMask_ = ModifierFlags::none;
};

class Switch : public Control {
  public:
    explicit Switch(Rect frame = {});
    ControlState state() const { return state_; }
    void setState(ControlState state);
    void performClick() override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    Size intrinsicContentSize() const override;
    void draw(const Rect& dirtyRect) override;
    bool isFlipped() const override { return true; }
    std::string accessibilityValue() const override {
        return state_ == ControlState::on ? "1" : "0";
    }

  private:
    ControlState state_ = ControlState::off;
};

class PopUpButton : public Button {
  public:
    explicit PopUpButton(Rect frame = {}, bool pullsDown = false);

    const std::shared_ptr<Menu>& menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu);
    bool pullsDown() const { return pullsDown_; }
    void addItem(const std::string& title);
    void addItems(const std::vector<std::string>& titles);
    void removeAllItems();
    std::size_t numberOfItems() const { return menu_->numberOfItems(); }
    std::vector<std::string> itemTitles() const;
    MenuItem* itemAt(std::size_t index) const;
    MenuItem* selectedItem() const { return selected_; }
    int indexOfSelectedItem() const;
    std::string titleOfSelectedItem() const { return selected_ ? selected_->title() : ""; }
    void selectItem(std::size_t index);
    void selectItem(const MenuItem* item);
    bool selectItemWithTitle(const std::string& title);

    std::string stringValue() const override { return titleOfSelectedItem(); }
    void performClick() override;
    Size intrinsicContentSize() const override;
    void draw(const Rect& dirtyRect) override;

  protected:
    void advanceState() override {}

  private:
    void wireItems();
    std::shared_ptr<Menu> menu_;
    MenuItem* selected_ = nullptr;
    bool pullsDown_ = false;
};

}  // namespace dudodozo::platform::ui
