// ImageView, Box, VisualEffectView: views that show a picture, group content, or fill with a
// material, as NSImageView, NSBox and NSVisualEffectView.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

class ImageView : public View {
  public:
    enum class Scaling { proportionallyDown, axesIndependently, none, proportionallyUpOrDown };
    enum class Alignment {
        center,
        top,
        topLeft,
        topRight,
        left,
        bottom,
        bottomLeft,
        bottomRight,
        right
    };

    explicit ImageView(Rect frame = {});
    static std::shared_ptr<ImageView> withImage(std::shared_ptr<Image> image);

    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image);
    Scaling imageScaling() const { return scaling_; }
    void setImageScaling(Scaling scaling);
    Alignment imageAlignment() const { return alignment_; }
    void setImageAlignment(Alignment alignment);
    // The tint of a template image (the label colour when unset).
    std::optional<Color> contentTintColor;
    // Where the image lands in the bounds.
    Rect imageRect() const;

    Size intrinsicContentSize() const override;
    void draw(const Rect& dirtyRect) override;
    bool isFlipped() const override { return true; }
    std::string accessibilityLabel() const override;

  private:
    std::shared_ptr<Image> image_;
    Scaling scaling_ = Scaling::proportionallyDown;
    Alignment alignment_ = Alignment::center;
};

class Box : public View {
  public:
    enum class BoxType { primary, separator, custom };
    enum class TitlePosition { noTitle, atTop };

    explicit Box(Rect frame = {});
    BoxType boxType() const { return type_; }
    void setBoxType(BoxType type);
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    TitlePosition titlePosition() const { return titlePosition_; }
    void setTitlePosition(TitlePosition position);
    // Custom boxes: fill, border and corners (dynamic colours follow the appearance).
    Color fillColor = Color::clear();
    Color borderColor = Color::separatorColor();
    double borderWidth = 1;
    double cornerRadius = 0;
    bool isTransparent = false;
    Size contentViewMargins{5, 5};
    View& contentView() const { return *content_; }
    void setContentView(std::shared_ptr<View> view);
    // The content view's frame for the box's bounds.
    Rect contentRect() const;

    Size intrinsicContentSize() const override;
    void draw(const Rect& dirtyRect) override;
    void resizeSubviews(Size oldSize) override;
    bool isFlipped() const override { return true; }

  private:
    BoxType type_ = BoxType::primary;
    std::string title_;
    TitlePosition titlePosition_ = TitlePosition::noTitle;
    std::shared_ptr<View> content_;
};

// A fill in the colour of a material. Its layer colour is refreshed on appearance changes.
class VisualEffectView : public View {
  public:
    enum class Material {
        titlebar,
        selection,
        menu,
        popover,
        sidebar,
        headerView,
        sheet,
        windowBackground,
        hudWindow,
        fullScreenUI,
        toolTip,
        contentBackground,
        underWindowBackground,
        underPageBackground,
    };
    enum class BlendingMode { behindWindow, withinWindow };
    enum class State { followsWindowActiveState, active, inactive };

    explicit VisualEffectView(Rect frame = {});
    Material material() const { return material_; }
    void setMaterial(Material material);
    BlendingMode blendingMode = BlendingMode::behindWindow;
    State state = State::followsWindowActiveState;
    bool isEmphasized = false;
    // The colour a material fills with.
    static Color colorFor(Material material);

    void viewDidChangeEffectiveAppearance() override;
    void viewDidMoveToWindow() override;

  private:
    void refresh();
    Material material_ = Material::windowBackground;
};

}  // namespace dudodozo::platform::ui
