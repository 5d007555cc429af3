// DeckGIF: the checks and stills of GIF files that enter decks or leave them. A GIF is tested
// against fixed limits by a scan of its block structure, before any pixel is decoded; then only
// its first frame is decoded, and can be written as a PNG still. stillRender replaces the GIFs a
// deck page loads as pictures by PNG data URLs of their first frames.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace dudodozo {

struct DeckGIF {
    static constexpr std::int64_t maximumFrames = 1000;
    static constexpr std::int64_t maximumPixels = 20000000;
    static constexpr std::int64_t maximumSide = 10000;
    static constexpr std::int64_t maximumAnimationPixels = 200000000;
    static constexpr std::int64_t maximumExtensions = 10000;
    static constexpr std::int64_t maximumBlocks = 200000;
    static constexpr std::int64_t exportMaximumBytes = 16 * platform::kMiB;

    struct Shape {
        std::int64_t width = 0, height = 0, frames = 0;
        bool operator==(const Shape&) const = default;
    };

    struct Problem {
        enum class Kind {
            tooManyBytes,
            tooManyPixels,
            tooMuchAnimation,
            notGIF,
            tooManyFrames,
            tooManyBlocks,
            unreadable
        };
        Kind kind = Kind::unreadable;
        std::int64_t limit = 0;                          // tooManyBytes
        std::int64_t frames = 0, width = 0, height = 0;  // tooManyPixels, tooMuchAnimation

        static Problem of(Kind kind) { return {kind, 0, 0, 0, 0}; }
        // The lower-case clause callers append to a sentence naming the file.
        std::string words() const;
        bool operator==(const Problem&) const = default;
    };

    // True when the first six bytes are "GIF87a" or "GIF89a".
    static bool isGIF(platform::ByteView data);
    // The shape the block scan finds; absent when the scan does not start.
    static std::optional<Shape> shape(platform::ByteView data);
    // The first problem of the GIF, or nothing for an acceptable one.
    static std::optional<Problem> problem(platform::ByteView data, std::int64_t maximumBytes);
    // The first frame as PNG bytes, or the problem.
    static std::expected<platform::Bytes, Problem> still(platform::ByteView data,
                                                         std::int64_t maximumBytes);
    static std::optional<platform::Bytes> firstFramePNG(platform::ByteView data,
                                                        std::int64_t maximumBytes);
    // The still under the 16 MiB export limit, or the problem's words.
    struct ExportStill {
        std::optional<platform::Bytes> png;
        std::optional<std::string> refusal;
    };
    static ExportStill exportStill(platform::ByteView data);

    // Reads a deck-relative, percent-decoded path without ":" or a leading "/"; nothing when it
    // cannot be read. It alone keeps the path inside the deck.
    using Reader = std::function<std::optional<platform::Bytes>(const std::string& path)>;
    // The page with every GIF it loads as a picture (picture attributes, style attributes and
    // style elements) replaced by "data:image/png;base64,..." of its first frame; every other byte
    // stays. References that cannot be read or checked are left as written.
    static std::string stillRender(std::string_view page, std::int64_t maximumBytes,
                                   const Reader& read);
};

}  // namespace dudodozo
