#include "platform/ui/ViewRender.h"

#include <cairo.h>

#include <algorithm>

#include "platform/ui/Animation.h"

namespace dudodozo::platform::ui {

BezierPath layerShape(const Rect& r, const Layer& layer) {
    double radius = std::min(layer.cornerRadius, std::min(r.width(), r.height()) / 2);
    if (radius <= 0) return BezierPath::rect(r);
    constexpr double k = 0.5522847498;
    auto rad = [&](unsigned bit) { return (layer.maskedCorners & bit) ? radius : 0.0; };
    double r00 = rad(1), r10 = rad(2), r01 = rad(4),
           r11 = rad(8);  // (minX,minY) (maxX,minY) (minX,maxY) (maxX,maxY)
    double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
    BezierPath p;
    p.moveTo({x0 + r00, y0});
    p.lineTo({x1 - r10, y0});
    if (r10 > 0) p.curveTo({x1, y0 + r10}, {x1 - r10 + k * r10, y0}, {x1, y0 + r10 - k * r10});
    p.lineTo({x1, y1 - r11});
    if (r11 > 0) p.curveTo({x1 - r11, y1}, {x1, y1 - r11 + k * r11}, {x1 - r11 + k * r11, y1});
    p.lineTo({x0 + r01, y1});
    if (r01 > 0) p.curveTo({x0, y1 - r01}, {x0 + r01 - k * r01, y1}, {x0, y1 - r01 + k * r01});
    p.lineTo({x0, y0 + r00});
    if (r00 > 0) p.curveTo({x0 + r00, y0}, {x0, y0 + r00 - k * r00}, {x0 + r00 - k * r00, y0});
    p.close();
    return p;
}

void paintView(View& view, GraphicsContext& g, const RenderHooks& hooks) {
    if (view.isHidden()) return;
    const Layer& layer = view.layerStyle();
    double alpha = AnimationContext::presentationAlpha(view) * layer.opacity;
    if (alpha <= 0) return;
    Rect frame = AnimationContext::presentationFrame(view), bounds = view.bounds();
    bounds.origin = AnimationContext::presentationBoundsOrigin(view);
    if (frame.width() <= 0 && frame.height() <= 0 && view.subviews().empty()) return;

    g.saveGraphicsState();
    g.translate(frame.minX(), frame.minY());
    if (view.isFlipped() != g.isFlipped()) g.flip(frame.height());
    if (bounds.width() > 0 && bounds.height() > 0 &&
        (bounds.width() != frame.width() || bounds.height() != frame.height()))
        g.scale(frame.width() / bounds.width(), frame.height() / bounds.height());
    g.translate(-bounds.minX(), -bounds.minY());

    AppearanceScope appearance(view.effectiveAppearance());
    BezierPath shape = layerShape(bounds, layer);
    if (layer.shadowColor && layer.shadowOpacity > 0) {
        Rgba c = *layer.shadowColor;
        c.alpha *= layer.shadowOpacity * alpha;
        drawShadow(g.cairo(), shape,
                   Shadow{layer.shadowOffset, layer.shadowRadius * 2, Color::fromRgba(c)});
    }
    bool grouped = alpha < 1;
    if (grouped) g.beginTransparencyLayer(alpha);
    if (layer.backgroundColor) shape.fill(Color::fromRgba(*layer.backgroundColor), &g);

    g.saveGraphicsState();
    if (layer.masksToBounds || view.clipsToBounds()) shape.addClip(&g);
    if (layer.mask) layer.mask->addClip(&g);
    {
        GraphicsContext::Scope scope(g);
        g.saveGraphicsState();
        if (view.isHostedNativeView() && hooks.hostedView)
            hooks.hostedView(view, g);
        else
            view.draw(bounds);
        g.restoreGraphicsState();
        cairo_new_path(g.cairo());
    }
    auto subviews = view.subviews();
    for (auto& sub : subviews)
        paintView(*sub, g, hooks);
    g.restoreGraphicsState();

    // The border lies inside the bounds, above the sublayers.
    if (layer.borderWidth > 0 && layer.borderColor) {
        Layer inset = layer;
        inset.cornerRadius = std::max(0.0, layer.cornerRadius - layer.borderWidth / 2);
        BezierPath border =
            layerShape(bounds.insetBy(layer.borderWidth / 2, layer.borderWidth / 2), inset);
        border.lineWidth = layer.borderWidth;
        border.stroke(Color::fromRgba(*layer.borderColor), &g);
    }
    if (grouped) g.endTransparencyLayer();
    g.restoreGraphicsState();
    view.setNeedsDisplay(false);
}

}  // namespace dudodozo::platform::ui
