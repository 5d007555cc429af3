// Bitmap: an offscreen picture in device pixels, what renderToImage answers and what tests read.
//
// Rows run top to bottom on screen. pixel() reads one device pixel; colorAt() reads the pixel
// under a point given in points from the top left, at the bitmap's scale.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Graphics.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo_surface cairo_surface_t;

namespace dudodozo::platform::ui {

class GraphicsContext;

class Bitmap {
  public:
    // A transparent bitmap of `size` points at `scale` device pixels per point.
    Bitmap(Size size, double scale = 1);
    ~Bitmap();
    Bitmap(Bitmap&& other) noexcept;
    Bitmap& operator=(Bitmap&& other) noexcept;
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    // Draws with a context over the whole bitmap, in points: a flipped space (origin top left)
    // or an unflipped one (origin bottom left).
    void draw(bool flipped, const std::function<void(GraphicsContext&)>& body);

    int pixelWidth() const;
    int pixelHeight() const;
    double scale() const { return scale_; }
    // Unpremultiplied components of one device pixel; transparent outside the bitmap.
    Rgba pixel(int x, int y) const;
    // The pixel under `point` (points, origin top left).
    Rgba colorAt(Point point) const;
    graphics::RgbaImage rgba() const;
    Result<Bytes> pngData() const;
    // The cairo surface (owned by the bitmap): the seam for renderers.
    cairo_surface_t* surface() const { return surface_; }

  private:
    cairo_surface_t* surface_ = nullptr;
    Size size_;
    double scale_ = 1;
};

}  // namespace dudodozo::platform::ui
