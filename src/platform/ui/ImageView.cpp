#include "platform/ui/ImageView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/AttributedString.h"
#include "platform/ui/GraphicsContext.h"

namespace dudodozo::platform::ui {

// ---- ImageView ----

ImageView::ImageView(Rect frame) : View(frame) {
    setAccessibilityRole(AccessibilityRole::image);
}

std::shared_ptr<ImageView> ImageView::withImage(std::shared_ptr<Image> image) {
    auto v = std::make_shared<ImageView>();
    v->setImage(std::move(image));
    return v;
}

void ImageView::setImage(std::shared_ptr<Image> image) {
    image_ = std::move(image);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void ImageView::setImageScaling(Scaling scaling) {
    scaling_ = scaling;
    setNeedsDisplay(true);
}

void ImageView::setImageAlignment(Alignment alignment) {
    alignment_ = alignment;
    setNeedsDisplay(true);
}

Size ImageView::intrinsicContentSize() const {
    return image_ ? image_->size() : Size{kNoIntrinsicMetric, kNoIntrinsicMetric};
}

Rect ImageView::imageRect() const {
    if (!image_) return {};
    Rect b = bounds();
    Size s = image_->size();
    if (s.width <= 0 || s.height <= 0) return {};
    Size out = s;
    double fit = std::min(b.width() / s.width, b.height() / s.height);
    switch (scaling_) {
        case Scaling::axesIndependently:
            return b;
        case Scaling::none:
            break;
        case Scaling::proportionallyDown:
            if (fit < 1) out = {s.width * fit, s.height * fit};
            break;
        case Scaling::proportionallyUpOrDown:
            out = {s.width * fit, s.height * fit};
            break;
    }
    double x = b.midX() - out.width / 2, y = b.midY() - out.height / 2;  // flipped: y from the top
    switch (alignment_) {
        case Alignment::left:
        case Alignment::topLeft:
        case Alignment::bottomLeft:
            x = b.minX();
            break;
        case Alignment::right:
        case Alignment::topRight:
        case Alignment::bottomRight:
            x = b.maxX() - out.width;
            break;
        default:
            break;
    }
    switch (alignment_) {
        case Alignment::top:
        case Alignment::topLeft:
        case Alignment::topRight:
            y = b.minY();
            break;
        case Alignment::bottom:
        case Alignment::bottomLeft:
        case Alignment::bottomRight:
            y = b.maxY() - out.height;
            break;
        default:
            break;
    }
    return {x, y, out.width, out.height};
}

void ImageView::draw(const Rect&) {
    if (!image_) return;
    image_->draw(imageRect(), 1, contentTintColor);
}

std::string ImageView::accessibilityLabel() const {
    std::string set = View::accessibilityLabel();
    if (!set.empty() || !image_) return set;
    return image_->accessibilityDescription();
}

// ---- Box ----

Box::Box(Rect frame) : View(frame), content_(std::make_shared<View>()) {
    setAccessibilityRole(AccessibilityRole::group);
    content_->setAutoresizingMask(AutoresizingMask::width | AutoresizingMask::height);
    addSubview(content_);
    content_->setFrame(contentRect());
}

void Box::setBoxType(BoxType type) {
    type_ = type;
    content_->setHidden(type == BoxType::separator);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Box::setTitle(std::string title) {
    title_ = std::move(title);
    content_->setFrame(contentRect());
    setNeedsDisplay(true);
}

void Box::setTitlePosition(TitlePosition position) {
    titlePosition_ = position;
    content_->setFrame(contentRect());
    setNeedsDisplay(true);
}

void Box::setContentView(std::shared_ptr<View> view) {
    if (!view) return;
    content_->removeFromSuperview();
    content_ = std::move(view);
    addSubview(content_);
    content_->setFrame(contentRect());
}

Rect Box::contentRect() const {
    Rect b = bounds();
    double titleHeight = 0;
    if (titlePosition_ == TitlePosition::atTop && !title_.empty())
        titleHeight =
            std::ceil(AttributedString(title_, {.font = Font::systemFont(11)}).size().height) + 2;
    double m = type_ == BoxType::custom ? 0 : 1;
    return {b.minX() + contentViewMargins.width + m,
            b.minY() + titleHeight + contentViewMargins.height + m,
            std::max(0.0, b.width() - 2 * (contentViewMargins.width + m)),
            std::max(0.0, b.height() - titleHeight - 2 * (contentViewMargins.height + m))};
}

Size Box::intrinsicContentSize() const {
    if (type_ == BoxType::separator) return {kNoIntrinsicMetric, 1};
    return {kNoIntrinsicMetric, kNoIntrinsicMetric};
}

void Box::resizeSubviews(Size oldSize) {
    View::resizeSubviews(oldSize);
    if (content_->translatesAutoresizingMaskIntoConstraints()) content_->setFrame(contentRect());
}

void Box::draw(const Rect&) {
    GraphicsContext* g = GraphicsContext::current();
    if (!g || isTransparent) return;
    Rect b = bounds();
    if (type_ == BoxType::separator) {
        bool horizontal = b.width() >= b.height();
        g->fill(horizontal ? Rect{b.minX(), b.midY() - 0.5, b.width(), 1}
                           : Rect{b.midX() - 0.5, b.minY(), 1, b.height()},
                Color::separatorColor());
        return;
    }
    double top = 0;
    if (titlePosition_ == TitlePosition::atTop && !title_.empty()) {
        AttributedString t(title_, {.font = Font::systemFont(11),
                                    .foregroundColor = Color::secondaryLabelColor()});
        t.draw(Point{b.minX() + 6, b.minY()});
        top = std::ceil(t.size().height) + 2;
    }
    Rect frame{b.minX(), b.minY() + top, b.width(), b.height() - top};
    if (type_ == BoxType::custom) {
        double inset = borderWidth / 2;
        BezierPath shape =
            BezierPath::roundedRect(frame.insetBy(inset, inset), cornerRadius, cornerRadius);
        shape.fill(fillColor);
        if (borderWidth > 0) {
            shape.lineWidth = borderWidth;
            shape.stroke(borderColor);
        }
        return;
    }
    BezierPath shape = BezierPath::roundedRect(frame.insetBy(0.5, 0.5), 5, 5);
    shape.fill(Color::black().withAlphaComponent(0.03));
    shape.stroke(Color::separatorColor());
}

// ---- VisualEffectView ----

VisualEffectView::VisualEffectView(Rect frame) : View(frame) {
    setWantsLayer(true);
    refresh();
}

Color VisualEffectView::colorFor(Material material) {
    switch (material) {
        case Material::titlebar:
        case Material::headerView:
            return Color::windowBackgroundColor();
        case Material::selection:
            return Color::selectedContentBackgroundColor();
        case Material::menu:
        case Material::popover:
        case Material::hudWindow:
        case Material::toolTip:
            return Color::dynamic(Color::white(0.96), Color::white(0.16));
        case Material::sidebar:
            return Color::dynamic(Color::white(0.91), Color::white(0.17));
        case Material::sheet:
        case Material::windowBackground:
        case Material::fullScreenUI:
            return Color::windowBackgroundColor();
        case Material::contentBackground:
            return Color::controlBackgroundColor();
        case Material::underWindowBackground:
        case Material::underPageBackground:
            return Color::underPageBackgroundColor();
    }
    return Color::windowBackgroundColor();
}

void VisualEffectView::setMaterial(Material material) {
    material_ = material;
    refresh();
}

void VisualEffectView::refresh() {
    AppearanceScope scope(effectiveAppearance());
    layer().backgroundColor = colorFor(material_).cgColor();
    layerDidChange();
}

void VisualEffectView::viewDidChangeEffectiveAppearance() {
    refresh();
}

void VisualEffectView::viewDidMoveToWindow() {
    refresh();
}

}  // namespace dudodozo::platform::ui
