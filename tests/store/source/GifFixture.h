// GIF files built byte by byte for the tests: a 256-colour global table whose entry i is
// (i, 255 - i, i / 2), and frames whose pixels are written as LZW literals (no compression).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Bytes.h"

namespace dudodozo::testing {

struct GifFrame {
    GifFrame(int left, int top, int width, int height, std::vector<std::uint8_t> pixels = {},
             int minimumCodeSize = 8, std::optional<int> transparent = std::nullopt,
             bool interlaced = false)
        : left(left),
          top(top),
          width(width),
          height(height),
          pixels(std::move(pixels)),
          minimumCodeSize(minimumCodeSize),
          transparent(transparent),
          interlaced(interlaced) {}
    int left = 0, top = 0, width = 1, height = 1;
    std::vector<std::uint8_t> pixels;  // width * height indexes; empty: no image data at all
    int minimumCodeSize = 8;
    std::optional<int> transparent;  // a graphic control extension before the frame
    bool interlaced = false;
};

inline void put16(platform::Bytes& out, int value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// The LZW data of the indexes with code size 9: a clear code before every 250 literals keeps
// the table from growing.
inline platform::Bytes lzwLiterals(const std::vector<std::uint8_t>& indexes) {
    std::vector<int> codes;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        if (i % 250 == 0) codes.push_back(256);
        codes.push_back(indexes[i]);
    }
    codes.push_back(257);
    platform::Bytes packed;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (int code : codes) {
        buffer |= static_cast<std::uint32_t>(code) << bits;
        bits += 9;
        while (bits >= 8) {
            packed.push_back(static_cast<std::uint8_t>(buffer & 0xFF));
            buffer >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) packed.push_back(static_cast<std::uint8_t>(buffer & 0xFF));
    return packed;
}

inline platform::Bytes gif(int screenWidth, int screenHeight, const std::vector<GifFrame>& frames,
                           int comments = 0) {
    platform::Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    put16(out, screenWidth);
    put16(out, screenHeight);
    out.push_back(0xF7);  // global table of 256 entries
    out.push_back(0);
    out.push_back(0);
    for (int i = 0; i < 256; ++i) {
        out.push_back(static_cast<std::uint8_t>(i));
        out.push_back(static_cast<std::uint8_t>(255 - i));
        out.push_back(static_cast<std::uint8_t>(i / 2));
    }
    for (int c = 0; c < comments; ++c) {
        out.insert(out.end(), {0x21, 0xFE, 0x01, 'x', 0x00});
    }
    for (const auto& f : frames) {
        if (f.transparent) {
            out.insert(out.end(), {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00,
                                   static_cast<std::uint8_t>(*f.transparent), 0x00});
        }
        out.push_back(0x2C);
        put16(out, f.left);
        put16(out, f.top);
        put16(out, f.width);
        put16(out, f.height);
        out.push_back(f.interlaced ? 0x40 : 0x00);
        out.push_back(static_cast<std::uint8_t>(f.minimumCodeSize));
        if (!f.pixels.empty()) {
            std::vector<std::uint8_t> order = f.pixels;
            if (f.interlaced) {
                order.clear();
                const int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4; ++pass) {
                    for (int row = offsets[pass]; row < f.height; row += steps[pass]) {
                        order.insert(order.end(), f.pixels.begin() + row * f.width,
                                     f.pixels.begin() + (row + 1) * f.width);
                    }
                }
            }
            const platform::Bytes data = lzwLiterals(order);
            for (std::size_t at = 0; at < data.size(); at += 255) {
                const std::size_t n = std::min<std::size_t>(255, data.size() - at);
                out.push_back(static_cast<std::uint8_t>(n));
                out.insert(out.end(), data.begin() + at, data.begin() + at + n);
            }
        }
        out.push_back(0x00);
    }
    out.push_back(0x3B);
    return out;
}

}  // namespace dudodozo::testing
