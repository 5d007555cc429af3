// Image: a picture the interface draws — decoded PNG pixels, an SVG document (drawn at any size
// by librsvg), a drawing handler, or a named symbol from our own table.
//
// Images are shared (std::shared_ptr) and immutable once handed out, except for size and
// isTemplate, which callers set before use as on NSImage. A template image is drawn as a mask
// filled with a tint (the label colour unless the caller names one), so it follows appearance.
// Images always draw upright, in flipped and unflipped spaces.
//
// Used from the interface's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Graphics.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _RsvgHandle RsvgHandle;
typedef struct _cairo cairo_t;

namespace dudodozo::platform::ui {

class GraphicsContext;

class Image {
  public:
    // Null when the bytes are not a readable PNG (or SVG); `scale` is pixels per point.
    static std::shared_ptr<Image> fromPngData(ByteView data, double scale = 1);
    static std::shared_ptr<Image> fromSvgData(ByteView data);
    // By content: PNG or SVG. Null when unreadable.
    static std::shared_ptr<Image> fromFile(const std::string& path);
    static std::shared_ptr<Image> fromRgba(const graphics::RgbaImage& pixels, double scale = 1);
    // An image drawn by `handler` into a rectangle of `size` each time it is drawn (the space is
    // flipped when `flipped` says so).
    static std::shared_ptr<Image> drawn(Size size, bool flipped,
                                        std::function<void(const Rect&)> handler);
    // A symbol of our table by its system name ("xmark", "chevron.down"), a template image of
    // 16 x 16 points; null for a name the table does not have (the caller's fallback applies).
    static std::shared_ptr<Image> systemSymbol(const std::string& name,
                                               const std::string& accessibilityDescription = "");
    // Whether the symbol table knows `name`.
    static bool hasSymbol(const std::string& name);

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Size size() const { return size_; }
    void setSize(Size size) { size_ = size; }
    bool isTemplate() const { return template_; }
    void setTemplate(bool value) { template_ = value; }
    const std::string& accessibilityDescription() const { return description_; }
    void setAccessibilityDescription(std::string text) { description_ = std::move(text); }
    const std::string& symbolName() const { return symbol_; }

    // Draws the whole image into `rect` with opacity `fraction`; a template image is filled with
    // `tint` (label colour by default).
    void draw(const Rect& rect, double fraction = 1,
              const std::optional<Color>& tint = std::nullopt,
              GraphicsContext* context = nullptr) const;

    // The image rendered at `scale` pixels per point, RGBA, unpremultiplied.
    graphics::RgbaImage rgba(double scale = 1,
                             const std::optional<Color>& tint = std::nullopt) const;

  private:
    Image() = default;
    void paint(cairo_t* cr, const Rect& rect, bool flippedSpace) const;

    Size size_;
    bool template_ = false;
    std::string description_;
    std::string symbol_;
    cairo_surface_t* surface_ = nullptr;
    RsvgHandle* svg_ = nullptr;
    bool handlerFlipped_ = false;
    std::function<void(const Rect&)> handler_;
};

}  // namespace dudodozo::platform::ui
