#include "platform/ui/GraphicsContext.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace dudodozo::platform::ui {
namespace {

thread_local GraphicsContext* tCurrent = nullptr;

void setSource(cairo_t* cr, const Rgba& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

GraphicsContext* orCurrent(GraphicsContext* context) {
    return context ? context : GraphicsContext::current();
}

// One horizontal and one vertical pass of a box blur over an A8 surface.
void boxBlur(cairo_surface_t* surface, int radius) {
    if (radius <= 0) return;
    cairo_surface_flush(surface);
    int w = cairo_image_surface_get_width(surface);
    int h = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<unsigned char> line(static_cast<std::size_t>(std::max(w, h)));
    int window = 2 * radius + 1;
    for (int y = 0; y < h; ++y) {
        unsigned char* row = data + y * stride;
        int sum = 0;
        for (int x = -radius; x <= radius; ++x)
            sum += (x >= 0 && x < w) ? row[x] : 0;
        for (int x = 0; x < w; ++x) {
            line[static_cast<std::size_t>(x)] = static_cast<unsigned char>(sum / window);
            int out = x - radius, in = x + radius + 1;
            if (out >= 0) sum -= row[out];
            if (in < w) sum += row[in];
        }
        std::copy(line.begin(), line.begin() + w, row);
    }
    for (int x = 0; x < w; ++x) {
        int sum = 0;
        for (int y = -radius; y <= radius; ++y)
            sum += (y >= 0 && y < h) ? data[y * stride + x] : 0;
        for (int y = 0; y < h; ++y) {
            line[static_cast<std::size_t>(y)] = static_cast<unsigned char>(sum / window);
            int out = y - radius, in = y + radius + 1;
            if (out >= 0) sum -= data[out * stride + x];
            if (in < h) sum += data[in * stride + x];
        }
        for (int y = 0; y < h; ++y)
            data[y * stride + x] = line[static_cast<std::size_t>(y)];
    }
    cairo_surface_mark_dirty(surface);
}

void applyStrokeStyle(cairo_t* cr, const BezierPath& path) {
    cairo_set_line_width(cr, path.lineWidth);
    switch (path.lineCapStyle) {
        case BezierPath::LineCap::butt:
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
            break;
        case BezierPath::LineCap::round:
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            break;
        case BezierPath::LineCap::square:
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
            break;
    }
    switch (path.lineJoinStyle) {
        case BezierPath::LineJoin::miter:
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
            break;
        case BezierPath::LineJoin::round:
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            break;
        case BezierPath::LineJoin::bevel:
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
            break;
    }
    cairo_set_dash(cr, path.dashPattern.data(), static_cast<int>(path.dashPattern.size()), 0);
}

}  // namespace

// ---- GraphicsContext ----

GraphicsContext::GraphicsContext(cairo_t* cr, bool flipped, double backingScale)
    : cr_(cr), scale_(backingScale) {
    (void)flipped;  // the transform of cr already says it; kept for callers' clarity
    shadows_.push_back(std::nullopt);
}

GraphicsContext* GraphicsContext::current() {
    return tCurrent;
}

GraphicsContext::Scope::Scope(GraphicsContext& context) : outer_(tCurrent) {
    tCurrent = &context;
}

GraphicsContext::Scope::~Scope() {
    tCurrent = outer_;
}

bool GraphicsContext::isFlipped() const {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    // Device space grows downward; user space does too when the y axis keeps its sign.
    return m.yy > 0 || (m.yy == 0 && m.xy < 0);
}

GraphicsContext::~GraphicsContext() {
    for (auto& e : journal_)
        if (e.path) cairo_path_destroy(static_cast<cairo_path_t*>(e.path));
}

void GraphicsContext::pushEntry(StateEntry::Kind kind, double alpha) {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    StateEntry e{kind, {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}};
    e.alpha = alpha;
    if (kind == StateEntry::Kind::clip) {
        e.path = cairo_copy_path(cr_);
        e.evenOdd = cairo_get_fill_rule(cr_) == CAIRO_FILL_RULE_EVEN_ODD;
    }
    journal_.push_back(e);
}

// Drops the entries a restore (or the end of a layer) undoes: back to the last entry of `kind`.
void GraphicsContext::popEntriesThrough(StateEntry::Kind kind) {
    while (!journal_.empty()) {
        StateEntry e = journal_.back();
        journal_.pop_back();
        if (e.path) cairo_path_destroy(static_cast<cairo_path_t*>(e.path));
        if (e.kind == kind) return;
    }
}

void GraphicsContext::saveGraphicsState() {
    pushEntry(StateEntry::Kind::save);
    cairo_save(cr_);
    shadows_.push_back(shadows_.back());
}

void GraphicsContext::restoreGraphicsState() {
    cairo_restore(cr_);
    popEntriesThrough(StateEntry::Kind::save);
    if (shadows_.size() > 1) shadows_.pop_back();
}

void GraphicsContext::switchTo(cairo_t* next) {
    if (!next || next == cr_) return;
    cairo_matrix_t current;
    cairo_get_matrix(cr_, &current);
    // Unwind the old segment, compositing the open layers into it.
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
        if (it->kind == StateEntry::Kind::layer) {
            cairo_pop_group_to_source(cr_);
            cairo_paint_with_alpha(cr_, it->alpha);
        } else if (it->kind == StateEntry::Kind::save) {
            cairo_restore(cr_);
        }
    }
    cairo_new_path(cr_);
    // Build the same state in the next one.
    for (const auto& e : journal_) {
        cairo_matrix_t m;
        cairo_matrix_init(&m, e.matrix[0], e.matrix[1], e.matrix[2], e.matrix[3], e.matrix[4],
                          e.matrix[5]);
        cairo_set_matrix(next, &m);
        switch (e.kind) {
            case StateEntry::Kind::save:
                cairo_save(next);
                break;
            case StateEntry::Kind::clip:
                cairo_new_path(next);
                cairo_set_fill_rule(next,
                                    e.evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
                cairo_append_path(next, static_cast<cairo_path_t*>(e.path));
                cairo_clip(next);
                break;
            case StateEntry::Kind::layer:
                cairo_push_group(next);
                break;
        }
    }
    cairo_set_matrix(next, &current);
    cr_ = next;
}

double GraphicsContext::layerOpacity() const {
    double alpha = 1;
    for (double a : layerAlphas_)
        alpha *= a;
    return alpha;
}

void GraphicsContext::translate(double x, double y) {
    cairo_translate(cr_, x, y);
}

void GraphicsContext::scale(double sx, double sy) {
    cairo_scale(cr_, sx, sy);
}

void GraphicsContext::concat(const AffineTransform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_transform(cr_, &m);
}

void GraphicsContext::flip(double height) {
    cairo_translate(cr_, 0, height);
    cairo_scale(cr_, 1, -1);
}

void GraphicsContext::clip(const Rect& r) {
    cairo_new_path(cr_);
    cairo_rectangle(cr_, r.minX(), r.minY(), r.width(), r.height());
    pushEntry(StateEntry::Kind::clip);
    cairo_clip(cr_);
}

void GraphicsContext::beginTransparencyLayer(double alpha) {
    pushEntry(StateEntry::Kind::layer, alpha);
    cairo_push_group(cr_);
    layerAlphas_.push_back(alpha);
}

void GraphicsContext::endTransparencyLayer() {
    if (layerAlphas_.empty()) return;
    double alpha = layerAlphas_.back();
    layerAlphas_.pop_back();
    popEntriesThrough(StateEntry::Kind::layer);
    cairo_pop_group_to_source(cr_);
    cairo_paint_with_alpha(cr_, alpha);
    cairo_set_source_rgb(cr_, 0, 0, 0);
}

void GraphicsContext::setShadow(std::optional<Shadow> shadow) {
    shadows_.back() = std::move(shadow);
}

const std::optional<Shadow>& GraphicsContext::shadow() const {
    return shadows_.back();
}

void GraphicsContext::fill(const Rect& rect, const Color& color) {
    BezierPath::rect(rect).fill(color, this);
}

void GraphicsContext::strokeRect(const Rect& rect, const Color& color, double lineWidth) {
    BezierPath path = BezierPath::rect(rect);
    path.lineWidth = lineWidth;
    path.stroke(color, this);
}

Point GraphicsContext::userToDevice(Point p) const {
    double x = p.x, y = p.y;
    cairo_user_to_device(cr_, &x, &y);
    return {x, y};
}

// ---- BezierPath ----

BezierPath BezierPath::rect(const Rect& r) {
    BezierPath p;
    p.appendRect(r);
    return p;
}

BezierPath BezierPath::roundedRect(const Rect& r, double xRadius, double yRadius) {
    BezierPath p;
    p.appendRoundedRect(r, xRadius, yRadius);
    return p;
}

BezierPath BezierPath::ovalIn(const Rect& r) {
    BezierPath p;
    p.appendOval(r);
    return p;
}

void BezierPath::moveTo(Point p) {
    elements_.push_back({Element::Kind::move, {p, {}, {}}});
}

void BezierPath::lineTo(Point p) {
    elements_.push_back({Element::Kind::line, {p, {}, {}}});
}

void BezierPath::curveTo(Point end, Point c1, Point c2) {
    elements_.push_back({Element::Kind::curve, {c1, c2, end}});
}

void BezierPath::close() {
    elements_.push_back({Element::Kind::close, {}});
}

void BezierPath::appendArc(Point c, double radius, double startAngle, double endAngle,
                           bool clockwise) {
    double a0 = startAngle * std::numbers::pi / 180, a1 = endAngle * std::numbers::pi / 180;
    if (!clockwise)
        while (a1 < a0)
            a1 += 2 * std::numbers::pi;
    else
        while (a1 > a0)
            a1 -= 2 * std::numbers::pi;
    Point start{c.x + radius * std::cos(a0), c.y + radius * std::sin(a0)};
    if (elements_.empty() || elements_.back().kind == Element::Kind::close)
        moveTo(start);
    else
        lineTo(start);
    // Quarter arcs at most, each a cubic curve.
    int segments =
        std::max(1, static_cast<int>(std::ceil(std::fabs(a1 - a0) / (std::numbers::pi / 2))));
    double step = (a1 - a0) / segments;
    double k = 4.0 / 3.0 * std::tan(step / 4);
    for (int i = 0; i < segments; ++i) {
        double t0 = a0 + i * step, t1 = t0 + step;
        Point p0{c.x + radius * std::cos(t0), c.y + radius * std::sin(t0)};
        Point p1{c.x + radius * std::cos(t1), c.y + radius * std::sin(t1)};
        Point c1{p0.x - k * radius * std::sin(t0), p0.y + k * radius * std::cos(t0)};
        Point c2{p1.x + k * radius * std::sin(t1), p1.y - k * radius * std::cos(t1)};
        curveTo(p1, c1, c2);
    }
}

void BezierPath::appendRect(const Rect& r) {
    moveTo({r.minX(), r.minY()});
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    close();
}

void BezierPath::appendRoundedRect(const Rect& r, double rx, double ry) {
    rx = std::clamp(rx, 0.0, r.width() / 2);
    ry = std::clamp(ry, 0.0, r.height() / 2);
    if (rx <= 0 || ry <= 0) {
        appendRect(r);
        return;
    }
    constexpr double k = 0.5522847498;
    double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
    moveTo({x0 + rx, y0});
    lineTo({x1 - rx, y0});
    curveTo({x1, y0 + ry}, {x1 - rx + k * rx, y0}, {x1, y0 + ry - k * ry});
    lineTo({x1, y1 - ry});
    curveTo({x1 - rx, y1}, {x1, y1 - ry + k * ry}, {x1 - rx + k * rx, y1});
    lineTo({x0 + rx, y1});
    curveTo({x0, y1 - ry}, {x0 + rx - k * rx, y1}, {x0, y1 - ry + k * ry});
    lineTo({x0, y0 + ry});
    curveTo({x0 + rx, y0}, {x0, y0 + ry - k * ry}, {x0 + rx - k * rx, y0});
    close();
}

void BezierPath::appendOval(const Rect& r) {
    appendRoundedRect(r, r.width() / 2, r.height() / 2);
}

void BezierPath::append(const BezierPath& other) {
    elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end());
}

void BezierPath::transform(const AffineTransform& t) {
    for (auto& e : elements_)
        for (auto& p : e.p)
            p = t.apply(p);
}

Rect BezierPath::bounds() const {
    bool any = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const auto& e : elements_) {
        int n = e.kind == Element::Kind::curve ? 3 : e.kind == Element::Kind::close ? 0 : 1;
        for (int i = 0; i < n; ++i) {
            const Point& p = e.p[i];
            if (!any) {
                x0 = x1 = p.x;
                y0 = y1 = p.y;
                any = true;
            }
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
        }
    }
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

void BezierPath::appendTo(cairo_t* cr) const {
    for (const auto& e : elements_) {
        switch (e.kind) {
            case Element::Kind::move:
                cairo_move_to(cr, e.p[0].x, e.p[0].y);
                break;
            case Element::Kind::line:
                cairo_line_to(cr, e.p[0].x, e.p[0].y);
                break;
            case Element::Kind::curve:
                cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
                break;
            case Element::Kind::close:
                cairo_close_path(cr);
                break;
        }
    }
}

bool BezierPath::contains(Point p) const {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(s);
    cairo_set_fill_rule(cr, evenOddFill ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    appendTo(cr);
    bool in = cairo_in_fill(cr, p.x, p.y);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return in;
}

void BezierPath::fill(const Color& color, GraphicsContext* context) const {
    GraphicsContext* g = orCurrent(context);
    if (!g) return;
    cairo_t* cr = g->cairo();
    if (const auto& s = g->shadow()) drawShadow(cr, *this, *s);
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_set_fill_rule(cr, evenOddFill ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    appendTo(cr);
    setSource(cr, color.cgColor());
    cairo_fill(cr);
    cairo_restore(cr);
}

void BezierPath::stroke(const Color& color, GraphicsContext* context) const {
    GraphicsContext* g = orCurrent(context);
    if (!g) return;
    cairo_t* cr = g->cairo();
    if (const auto& s = g->shadow()) drawShadow(cr, *this, *s, true, lineWidth);
    cairo_save(cr);
    cairo_new_path(cr);
    appendTo(cr);
    applyStrokeStyle(cr, *this);
    setSource(cr, color.cgColor());
    cairo_stroke(cr);
    cairo_restore(cr);
}

void BezierPath::addClip(GraphicsContext* context) const {
    GraphicsContext* g = orCurrent(context);
    if (!g) return;
    cairo_t* cr = g->cairo();
    cairo_new_path(cr);
    cairo_set_fill_rule(cr, evenOddFill ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    appendTo(cr);
    g->pushEntry(GraphicsContext::StateEntry::Kind::clip);
    cairo_clip(cr);
}

// ---- Shadow ----

void drawShadow(cairo_t* cr, const BezierPath& path, const Shadow& shadow, bool stroke,
                double lineWidth) {
    if (path.isEmpty()) return;
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    if (scale <= 0) return;
    // The path's extent in device pixels, grown by the blur and the stroke.
    cairo_save(cr);
    cairo_new_path(cr);
    path.appendTo(cr);
    double ux0, uy0, ux1, uy1;
    if (stroke) {
        cairo_set_line_width(cr, lineWidth);
        cairo_stroke_extents(cr, &ux0, &uy0, &ux1, &uy1);
    } else {
        cairo_fill_extents(cr, &ux0, &uy0, &ux1, &uy1);
    }
    cairo_new_path(cr);
    cairo_restore(cr);
    double xs[4] = {ux0, ux1, ux0, ux1}, ys[4] = {uy0, uy0, uy1, uy1};
    double dx0 = 1e300, dy0 = 1e300, dx1 = -1e300, dy1 = -1e300;
    for (int i = 0; i < 4; ++i) {
        double x = xs[i], y = ys[i];
        cairo_user_to_device(cr, &x, &y);
        dx0 = std::min(dx0, x);
        dy0 = std::min(dy0, y);
        dx1 = std::max(dx1, x);
        dy1 = std::max(dy1, y);
    }
    int radius = static_cast<int>(std::ceil(shadow.blurRadius * scale / 2));
    int pad = 3 * radius + 2;
    int x0 = static_cast<int>(std::floor(dx0)) - pad, y0 = static_cast<int>(std::floor(dy0)) - pad;
    int w = static_cast<int>(std::ceil(dx1)) + pad - x0,
        h = static_cast<int>(std::ceil(dy1)) + pad - y0;
    if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* mc = cairo_create(mask);
    cairo_matrix_t shifted = m;
    shifted.x0 -= x0;
    shifted.y0 -= y0;
    cairo_set_matrix(mc, &shifted);
    path.appendTo(mc);
    cairo_set_source_rgba(mc, 0, 0, 0, 1);
    if (stroke) {
        applyStrokeStyle(mc, path);
        cairo_set_line_width(mc, lineWidth);
        cairo_stroke(mc);
    } else {
        cairo_fill(mc);
    }
    cairo_destroy(mc);
    // Three box passes approximate a gaussian of the blur radius.
    for (int i = 0; i < 3; ++i)
        boxBlur(mask, std::max(0, radius / 2));
    cairo_save(cr);
    cairo_identity_matrix(cr);
    setSource(cr, shadow.color.cgColor());
    cairo_mask_surface(cr, mask, x0 + shadow.offset.width * scale,
                       y0 - shadow.offset.height * scale);
    cairo_restore(cr);
    cairo_surface_destroy(mask);
}

// ---- Gradient ----

Gradient::Gradient(std::vector<Color> colors) : colors_(std::move(colors)) {
    std::size_t n = colors_.size();
    for (std::size_t i = 0; i < n; ++i)
        locations_.push_back(n == 1 ? 0 : static_cast<double>(i) / static_cast<double>(n - 1));
}

Gradient::Gradient(std::vector<Color> colors, std::vector<double> locations)
    : colors_(std::move(colors)), locations_(std::move(locations)) {
    locations_.resize(colors_.size(), 1.0);
}

Rgba Gradient::interpolated(double t) const {
    if (colors_.empty()) return Rgba{0, 0, 0, 0};
    if (t <= locations_.front()) return colors_.front().cgColor();
    for (std::size_t i = 1; i < colors_.size(); ++i) {
        if (t <= locations_[i]) {
            double span = locations_[i] - locations_[i - 1];
            double f = span > 0 ? (t - locations_[i - 1]) / span : 1;
            Rgba a = colors_[i - 1].cgColor(), b = colors_[i].cgColor();
            return {a.red + (b.red - a.red) * f, a.green + (b.green - a.green) * f,
                    a.blue + (b.blue - a.blue) * f, a.alpha + (b.alpha - a.alpha) * f};
        }
    }
    return colors_.back().cgColor();
}

namespace {

void addStops(cairo_pattern_t* pattern, const std::vector<Color>& colors,
              const std::vector<double>& locations) {
    for (std::size_t i = 0; i < colors.size(); ++i) {
        Rgba c = colors[i].cgColor();
        cairo_pattern_add_color_stop_rgba(pattern, locations[i], c.red, c.green, c.blue, c.alpha);
    }
}

}  // namespace

void Gradient::draw(Point from, Point to, GraphicsContext* context) const {
    GraphicsContext* g = orCurrent(context);
    if (!g) return;
    cairo_t* cr = g->cairo();
    cairo_pattern_t* pattern = cairo_pattern_create_linear(from.x, from.y, to.x, to.y);
    addStops(pattern, colors_, locations_);
    cairo_save(cr);
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(pattern);
}

void Gradient::draw(const BezierPath& path, double angle, GraphicsContext* context) const {
    GraphicsContext* g = orCurrent(context);
    if (!g) return;
    Rect r = path.bounds();
    double rad = angle * std::numbers::pi / 180;
    double cx = r.midX(), cy = r.midY();
    // Half the extent of the rectangle along the gradient's direction.
    double half =
        (std::fabs(std::cos(rad)) * r.width() + std::fabs(std::sin(rad)) * r.height()) / 2;
    Point from{cx - std::cos(rad) * half, cy - std::sin(rad) * half};
    Point to{cx + std::cos(rad) * half, cy + std::sin(rad) * half};
    g->saveGraphicsState();
    path.addClip(g);
    draw(from, to, g);
    g->restoreGraphicsState();
}

void Gradient::draw(const Rect& rect, double angle, GraphicsContext* context) const {
    draw(BezierPath::rect(rect), angle, context);
}

void Gradient::drawRadial(const Rect& rect, GraphicsContext* context) const {
    GraphicsContext* g = orCurrent(context);
    if (!g) return;
    cairo_t* cr = g->cairo();
    double radius = std::min(rect.width(), rect.height()) / 2;
    cairo_pattern_t* pattern =
        cairo_pattern_create_radial(rect.midX(), rect.midY(), 0, rect.midX(), rect.midY(), radius);
    addStops(pattern, colors_, locations_);
    cairo_save(cr);
    cairo_rectangle(cr, rect.minX(), rect.minY(), rect.width(), rect.height());
    cairo_clip(cr);
    cairo_set_source(cr, pattern);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_pattern_destroy(pattern);
}

}  // namespace dudodozo::platform::ui
