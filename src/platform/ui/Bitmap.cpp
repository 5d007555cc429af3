#include "platform/ui/Bitmap.h"

#include <cairo.h>

#include <cmath>

#include "platform/ui/GraphicsContext.h"

namespace dudodozo::platform::ui {

Bitmap::Bitmap(Size size, double scale) : size_(size), scale_(scale) {
    int w = std::max(1, static_cast<int>(std::ceil(size.width * scale)));
    int h = std::max(1, static_cast<int>(std::ceil(size.height * scale)));
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
}

Bitmap::~Bitmap() {
    if (surface_) cairo_surface_destroy(surface_);
}

Bitmap::Bitmap(Bitmap&& other) noexcept
    : surface_(other.surface_), size_(other.size_), scale_(other.scale_) {
    other.surface_ = nullptr;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
    if (this != &other) {
        if (surface_) cairo_surface_destroy(surface_);
        surface_ = other.surface_;
        size_ = other.size_;
        scale_ = other.scale_;
        other.surface_ = nullptr;
    }
    return *this;
}

void Bitmap::draw(bool flipped, const std::function<void(GraphicsContext&)>& body) {
    cairo_t* cr = cairo_create(surface_);
    cairo_scale(cr, scale_, scale_);
    if (!flipped) {
        cairo_translate(cr, 0, size_.height);
        cairo_scale(cr, 1, -1);
    }
    {
        GraphicsContext context(cr, flipped, scale_);
        GraphicsContext::Scope scope(context);
        body(context);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
}

int Bitmap::pixelWidth() const {
    return cairo_image_surface_get_width(surface_);
}

int Bitmap::pixelHeight() const {
    return cairo_image_surface_get_height(surface_);
}

Rgba Bitmap::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixelWidth() || y >= pixelHeight()) return Rgba{0, 0, 0, 0};
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    std::uint32_t p = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
    double a = (p >> 24) / 255.0;
    if (a == 0) return Rgba{0, 0, 0, 0};
    auto un = [a](std::uint32_t c) { return std::min(1.0, (c / 255.0) / a); };
    return Rgba{un((p >> 16) & 0xFF), un((p >> 8) & 0xFF), un(p & 0xFF), a};
}

Rgba Bitmap::colorAt(Point point) const {
    return pixel(static_cast<int>(std::floor(point.x * scale_)),
                 static_cast<int>(std::floor(point.y * scale_)));
}

graphics::RgbaImage Bitmap::rgba() const {
    graphics::RgbaImage out;
    out.width = static_cast<std::uint32_t>(pixelWidth());
    out.height = static_cast<std::uint32_t>(pixelHeight());
    out.pixels.reserve(std::size_t(out.width) * out.height * 4);
    for (int y = 0; y < pixelHeight(); ++y) {
        for (int x = 0; x < pixelWidth(); ++x) {
            Rgba c = pixel(x, y);
            for (double v : {c.red, c.green, c.blue, c.alpha})
                out.pixels.push_back(static_cast<std::uint8_t>(std::lround(v * 255)));
        }
    }
    return out;
}

Result<Bytes> Bitmap::pngData() const {
    return graphics::encodePng(rgba());
}

}  // namespace dudodozo::platform::ui
