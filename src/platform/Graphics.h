// graphics: the picture decoding and encoding the application needs (what ImageIO does on macOS):
// the first frame of a GIF (giflib), PNG reading and writing (libpng), JPEG reading
// (libjpeg-turbo). Only what callers ask for is decoded: a GIF's later frames are counted, never
// decoded.
//
// Pure functions of their input bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace dudodozo::platform::graphics {

// 8-bit RGBA pixels, rows top to bottom, 4 bytes a pixel, no padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;
};

struct GifFirstFrame {
    // Every image descriptor the decoder could read, the first included.
    std::size_t imageCount = 0;
    // The first frame drawn on a transparent canvas the size of the logical screen, enlarged to
    // hold the frame when it reaches beyond it.
    RgbaImage image;
};

// On success the image count and the decoded first frame. On failure an error: not a GIF, or the
// first frame cannot be decoded (its data ends early, its codes are malformed, no frame at all).
Result<GifFirstFrame> decodeGifFirstFrame(ByteView data);

// The PNG of an RGBA image (8-bit, with alpha). On failure an error from the encoder.
Result<Bytes> encodePng(const RgbaImage& image);

// What a picture declares about itself before any pixel is decoded.
struct RasterProperties {
    enum class Type { png, jpeg };
    enum class ColorModel { rgb, gray, cmyk, other };
    Type type = Type::png;
    std::size_t imageCount = 0;
    std::uint32_t depth = 0;  // bits per component
    ColorModel colorModel = ColorModel::other;
    std::uint32_t pixelWidth = 0;
    std::uint32_t pixelHeight = 0;
};

// On success the properties of a PNG (from its header; indexed colour counts as RGB) or a JPEG
// (8-bit precision; 1, 3 or 4 components as gray, RGB or CMYK). On failure an error: neither, or a
// header that cannot be read.
Result<RasterProperties> probeRaster(ByteView data);

// A decoded picture as the decoder produced it.
struct DecodedRaster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitsPerComponent = 0;
    std::uint32_t bitsPerPixel = 0;
    std::size_t bytesPerRow = 0;
    Bytes pixels;
};

// Decodes the single image of a PNG or JPEG to 8-bit RGBA (gray stays gray, one byte a pixel).
// REQUIRES: the picture's decoded size was checked by the caller (probeRaster). On failure an
// error: the data is incomplete (it ends early, or the decoder warns of damage) or malformed.
Result<DecodedRaster> decodeRaster(ByteView data);

}  // namespace dudodozo::platform::graphics
