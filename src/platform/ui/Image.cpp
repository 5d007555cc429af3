#include "platform/ui/Image.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/ui/GraphicsContext.h"

namespace dudodozo::platform::ui {
namespace {

struct Reader {
    ByteView data;
    std::size_t at = 0;
};

cairo_status_t readBytes(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

bool looksLikePng(ByteView data) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return data.size() >= 8 && std::memcmp(data.data(), sig, 8) == 0;
}

}  // namespace

Image::~Image() {
    if (surface_) cairo_surface_destroy(surface_);
    if (svg_) g_object_unref(svg_);
}

std::shared_ptr<Image> Image::fromPngData(ByteView data, double scale) {
    if (!looksLikePng(data) || scale <= 0) return nullptr;
    Reader reader{data};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(readBytes, &reader);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    std::shared_ptr<Image> image(new Image());
    image->surface_ = s;
    image->size_ = {cairo_image_surface_get_width(s) / scale,
                    cairo_image_surface_get_height(s) / scale};
    return image;
}

std::shared_ptr<Image> Image::fromSvgData(ByteView data) {
    GError* error = nullptr;
    RsvgHandle* h = rsvg_handle_new_from_data(data.data(), data.size(), &error);
    if (!h) {
        if (error) g_error_free(error);
        return nullptr;
    }
    gdouble w = 0, h2 = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &h2)) {
        RsvgRectangle ink, logical;
        if (rsvg_handle_get_geometry_for_element(h, nullptr, &ink, &logical, nullptr)) {
            w = logical.width;
            h2 = logical.height;
        }
    }
    std::shared_ptr<Image> image(new Image());
    image->svg_ = h;
    image->size_ = {w > 0 ? w : 16, h2 > 0 ? h2 : 16};
    return image;
}

std::shared_ptr<Image> Image::fromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (looksLikePng(bytes)) return fromPngData(bytes);
    return fromSvgData(bytes);
}

std::shared_ptr<Image> Image::fromRgba(const graphics::RgbaImage& px, double scale) {
    if (px.width == 0 || px.height == 0 ||
        px.pixels.size() < std::size_t(px.width) * px.height * 4 || scale <= 0)
        return nullptr;
    int w = static_cast<int>(px.width), h = static_cast<int>(px.height);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &px.pixels[(std::size_t(y) * w + x) * 4];
            std::uint32_t a = p[3];
            auto pm = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            row[x] = (a << 24) | (pm(p[0]) << 16) | (pm(p[1]) << 8) | pm(p[2]);
        }
    }
    cairo_surface_mark_dirty(s);
    std::shared_ptr<Image> image(new Image());
    image->surface_ = s;
    image->size_ = {w / scale, h / scale};
    return image;
}

std::shared_ptr<Image> Image::drawn(Size size, bool flipped,
                                    std::function<void(const Rect&)> handler) {
    std::shared_ptr<Image> image(new Image());
    image->size_ = size;
    image->handlerFlipped_ = flipped;
    image->handler_ = std::move(handler);
    return image;
}

void Image::paint(cairo_t* cr, const Rect& rect, bool) const {
    if (rect.isEmpty()) return;
    cairo_save(cr);
    cairo_new_path(cr);
    if (surface_) {
        int pw = cairo_image_surface_get_width(surface_),
            ph = cairo_image_surface_get_height(surface_);
        cairo_translate(cr, rect.minX(), rect.minY());
        cairo_scale(cr, rect.width() / pw, rect.height() / ph);
        cairo_set_source_surface(cr, surface_, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_rectangle(cr, 0, 0, pw, ph);
        cairo_fill(cr);
    } else if (svg_) {
        RsvgRectangle viewport{rect.minX(), rect.minY(), rect.width(), rect.height()};
        rsvg_handle_render_document(svg_, cr, &viewport, nullptr);
    } else if (handler_ && size_.width > 0 && size_.height > 0) {
        double sx = rect.width() / size_.width, sy = rect.height() / size_.height;
        if (handlerFlipped_) {
            cairo_translate(cr, rect.minX(), rect.minY());
            cairo_scale(cr, sx, sy);
        } else {
            cairo_translate(cr, rect.minX(), rect.maxY());
            cairo_scale(cr, sx, -sy);
        }
        GraphicsContext inner(cr, handlerFlipped_);
        GraphicsContext::Scope scope(inner);
        handler_(Rect{0, 0, size_.width, size_.height});
    }
    cairo_new_path(cr);
    cairo_restore(cr);
}

void Image::draw(const Rect& rect, double fraction, const std::optional<Color>& tint,
                 GraphicsContext* context) const {
    GraphicsContext* g = context ? context : GraphicsContext::current();
    if (!g || rect.isEmpty() || fraction <= 0) return;
    cairo_t* cr = g->cairo();
    cairo_save(cr);
    cairo_new_path(cr);
    if (!g->isFlipped()) {
        // Draw in a downward space over the same rectangle, so the picture stays upright.
        cairo_translate(cr, 0, rect.minY() + rect.maxY());
        cairo_scale(cr, 1, -1);
    }
    if (template_) {
        cairo_push_group(cr);
        paint(cr, rect, true);
        cairo_pattern_t* mask = cairo_pop_group(cr);
        Rgba c = (tint ? *tint : Color::labelColor()).cgColor();
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * fraction);
        cairo_mask(cr, mask);
        cairo_pattern_destroy(mask);
    } else if (fraction < 1) {
        cairo_push_group(cr);
        paint(cr, rect, true);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, fraction);
    } else {
        paint(cr, rect, true);
    }
    cairo_new_path(cr);
    cairo_restore(cr);
}

graphics::RgbaImage Image::rgba(double scale, const std::optional<Color>& tint) const {
    int w = std::max(1, static_cast<int>(std::ceil(size_.width * scale)));
    int h = std::max(1, static_cast<int>(std::ceil(size_.height * scale)));
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, scale, scale);
    {
        GraphicsContext g(cr, true, scale);
        draw(Rect{0, 0, size_.width, size_.height}, 1, tint, &g);
    }
    cairo_destroy(cr);
    cairo_surface_flush(s);
    graphics::RgbaImage out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.pixels.resize(std::size_t(w) * h * 4);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = row[x], a = p >> 24;
            auto un = [a](std::uint32_t c) {
                return a ? static_cast<std::uint8_t>((c * 255 + a / 2) / a) : std::uint8_t(0);
            };
            std::uint8_t* o = &out.pixels[(std::size_t(y) * w + x) * 4];
            o[0] = un((p >> 16) & 0xFF);
            o[1] = un((p >> 8) & 0xFF);
            o[2] = un(p & 0xFF);
            o[3] = static_cast<std::uint8_t>(a);
        }
    }
    cairo_surface_destroy(s);
    return out;
}

}  // namespace dudodozo::platform::ui
