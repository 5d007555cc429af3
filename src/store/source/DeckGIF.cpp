#include "store/source/DeckGIF.h"

#include <cstring>

#include "platform/Graphics.h"

namespace dudodozo {

using Problem = DeckGIF::Problem;
using Kind = DeckGIF::Problem::Kind;

std::string Problem::words() const {
    switch (kind) {
        case Kind::tooManyBytes:
            return "it is larger than " + std::to_string(limit / platform::kMiB) +
                   " MiB. Save a smaller GIF.";
        case Kind::tooManyPixels:
            return "it is " + std::to_string(width) + " x " + std::to_string(height) +
                   " pixels, and a GIF is at most 20 megapixels and 10,000 pixels a side. Save a "
                   "smaller GIF.";
        case Kind::tooMuchAnimation:
            return "its " + std::to_string(frames) + " frames of " + std::to_string(width) + " x " +
                   std::to_string(height) +
                   " pixels come to more than 200 megapixels together. Save a GIF with fewer "
                   "frames, or a smaller "
                   "one.";
        case Kind::notGIF:
            return "it is named .gif but is not a GIF: its bytes do not start as a GIF's do "
                   "(GIF87a or GIF89a). "
                   "Save it as a GIF, or under a name that ends in its own type, such as .png or "
                   ".jpg.";
        case Kind::tooManyFrames:
            return "it has more than 1,000 frames. Save a shorter GIF.";
        case Kind::tooManyBlocks:
            return "it holds more than 10,000 extensions or more than 200,000 blocks in all, far "
                   "more than its "
                   "frames need. Save it again as a GIF.";
        case Kind::unreadable:
            return "it could not be read as a GIF. Save it again as a GIF.";
    }
    return "it could not be read as a GIF. Save it again as a GIF.";
}

namespace {

enum class Flaw { none, tooManyBlocks, malformed };

struct Scan {
    DeckGIF::Shape shape;
    Flaw flaw = Flaw::none;
};

std::uint32_t little16(platform::ByteView d, std::size_t at) {
    return d[at] | (std::uint32_t{d[at + 1]} << 8);
}

std::optional<Scan> scanBlocks(platform::ByteView d) {
    if (!DeckGIF::isGIF(d) || d.size() < 13) return std::nullopt;
    Scan scan;
    scan.shape.width = little16(d, 6);
    scan.shape.height = little16(d, 8);
    std::size_t at = 13;
    if (d[10] & 0x80) at += 3 * (std::size_t{1} << ((d[10] & 7) + 1));
    std::int64_t extensions = 0, blocks = 0;
    // Steps over data sub-blocks from `at`; false when the data ends inside them.
    auto subBlocks = [&](std::size_t& pos) -> std::optional<bool> {
        while (true) {
            if (pos >= d.size()) return false;
            const std::size_t size = d[pos];
            if (size == 0) {
                ++pos;
                return true;
            }
            if (++blocks > DeckGIF::maximumBlocks) return std::nullopt;
            pos += size + 1;
        }
    };
    while (at < d.size()) {
        const std::uint8_t introducer = d[at];
        if (introducer == 0x2C) {
            if (d.size() - at < 10) return scan;
            ++scan.shape.frames;
            ++blocks;
            scan.shape.width =
                std::max<std::int64_t>(scan.shape.width, little16(d, at + 1) + little16(d, at + 5));
            scan.shape.height = std::max<std::int64_t>(scan.shape.height,
                                                       little16(d, at + 3) + little16(d, at + 7));
            if (scan.shape.frames > DeckGIF::maximumFrames) return scan;
            if (blocks > DeckGIF::maximumBlocks) {
                scan.flaw = Flaw::tooManyBlocks;
                return scan;
            }
            const std::uint8_t packed = d[at + 9];
            at += 10;
            if (packed & 0x80) at += 3 * (std::size_t{1} << ((packed & 7) + 1));
            if (at >= d.size() || d[at] < 2 || d[at] > 8) {
                scan.flaw = Flaw::malformed;
                return scan;
            }
            ++at;
            auto ended = subBlocks(at);
            if (!ended) {
                scan.flaw = Flaw::tooManyBlocks;
                return scan;
            }
            if (!*ended) return scan;
        } else if (introducer == 0x21) {
            ++extensions;
            ++blocks;
            if (extensions > DeckGIF::maximumExtensions || blocks > DeckGIF::maximumBlocks) {
                scan.flaw = Flaw::tooManyBlocks;
                return scan;
            }
            at += 2;
            auto ended = subBlocks(at);
            if (!ended) {
                scan.flaw = Flaw::tooManyBlocks;
                return scan;
            }
            if (!*ended) return scan;
        } else {
            return scan;
        }
    }
    return scan;
}

// The checks of a GIF in order; on acceptance its decoded first frame.
std::expected<platform::graphics::RgbaImage, Problem> checked(platform::ByteView data,
                                                              std::int64_t maximumBytes) {
    if (!DeckGIF::isGIF(data)) return std::unexpected(Problem::of(Kind::notGIF));
    if (static_cast<std::int64_t>(data.size()) > maximumBytes) {
        return std::unexpected(Problem{Kind::tooManyBytes, maximumBytes, 0, 0, 0});
    }
    auto scan = scanBlocks(data);
    if (!scan || scan->flaw == Flaw::malformed)
        return std::unexpected(Problem::of(Kind::unreadable));
    // Too many blocks is reported whatever frames the scan saw before it stopped.
    if (scan->flaw == Flaw::tooManyBlocks) return std::unexpected(Problem::of(Kind::tooManyBlocks));
    if (scan->shape.frames <= 0 || scan->shape.width <= 0 || scan->shape.height <= 0) {
        return std::unexpected(Problem::of(Kind::unreadable));
    }
    const auto& s = scan->shape;
    if (s.width > DeckGIF::maximumSide || s.height > DeckGIF::maximumSide ||
        s.width * s.height > DeckGIF::maximumPixels) {
        return std::unexpected(Problem{Kind::tooManyPixels, 0, 0, s.width, s.height});
    }
    if (s.frames > DeckGIF::maximumFrames) return std::unexpected(Problem::of(Kind::tooManyFrames));
    if (s.frames * s.width * s.height > DeckGIF::maximumAnimationPixels) {
        return std::unexpected(Problem{Kind::tooMuchAnimation, 0, s.frames, s.width, s.height});
    }
    auto decoded = platform::graphics::decodeGifFirstFrame(data);
    if (!decoded || decoded->imageCount < 1 ||
        static_cast<std::int64_t>(decoded->imageCount) > s.frames) {
        return std::unexpected(Problem::of(Kind::unreadable));
    }
    const std::int64_t w = decoded->image.width, h = decoded->image.height;
    if (w < 1 || h < 1 || w > DeckGIF::maximumSide || h > DeckGIF::maximumSide ||
        w * h > DeckGIF::maximumPixels ||
        static_cast<std::int64_t>(decoded->imageCount) * std::max(s.width, w) *
                std::max(s.height, h) >
            DeckGIF::maximumAnimationPixels) {
        return std::unexpected(Problem::of(Kind::unreadable));
    }
    return std::move(decoded->image);
}

}  // namespace

bool DeckGIF::isGIF(platform::ByteView data) {
    return data.size() >= 6 && (std::memcmp(data.data(), "GIF87a", 6) == 0 ||
                                std::memcmp(data.data(), "GIF89a", 6) == 0);
}

std::optional<DeckGIF::Shape> DeckGIF::shape(platform::ByteView data) {
    auto scan = scanBlocks(data);
    if (!scan) return std::nullopt;
    return scan->shape;
}

std::optional<Problem> DeckGIF::problem(platform::ByteView data, std::int64_t maximumBytes) {
    auto result = checked(data, maximumBytes);
    if (result) return std::nullopt;
    return result.error();
}

std::expected<platform::Bytes, Problem> DeckGIF::still(platform::ByteView data,
                                                       std::int64_t maximumBytes) {
    auto image = checked(data, maximumBytes);
    if (!image) return std::unexpected(image.error());
    auto png = platform::graphics::encodePng(*image);
    if (!png) return std::unexpected(Problem::of(Kind::unreadable));
    return std::move(*png);
}

std::optional<platform::Bytes> DeckGIF::firstFramePNG(platform::ByteView data,
                                                      std::int64_t maximumBytes) {
    auto png = still(data, maximumBytes);
    if (!png) return std::nullopt;
    return std::move(*png);
}

DeckGIF::ExportStill DeckGIF::exportStill(platform::ByteView data) {
    auto png = still(data, exportMaximumBytes);
    if (!png) return {std::nullopt, png.error().words()};
    return {std::move(*png), std::nullopt};
}

}  // namespace dudodozo
