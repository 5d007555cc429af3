#include "store/source/DeckGIF.h"

#include <gtest/gtest.h>

#include "platform/Graphics.h"
#include "store/source/GifFixture.h"

namespace dudodozo {
namespace {

using Kind = DeckGIF::Problem::Kind;
using testing::gif;
using testing::GifFrame;

constexpr std::int64_t kLimit = 16 * platform::kMiB;

std::vector<std::uint8_t> pattern(int w, int h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w * h));
    for (int i = 0; i < w * h; ++i)
        p[i] = static_cast<std::uint8_t>((i * 7) % 256);
    return p;
}

TEST(DeckGIF, RefusesByTheFirstBrokenLimit) {
    const platform::Bytes ok = gif(4, 4, {{0, 0, 4, 4, pattern(4, 4)}});
    ASSERT_EQ(DeckGIF::problem(ok, kLimit), std::nullopt);

    std::vector<GifFrame> manyFrames(1001, GifFrame{0, 0, 10, 10, {}});
    std::vector<GifFrame> heavyFrames(100, GifFrame{0, 0, 2000, 1100, {}});
    const platform::Bytes truncated(ok.begin(), ok.end() - 12);
    platform::Bytes huge(17000000, 0);
    std::copy(ok.begin(), ok.end(), huge.begin());
    struct Case {
        const char* what;
        platform::Bytes data;
        DeckGIF::Problem problem;
    } cases[] = {
        {"five bytes", platform::toBytes("GIF89"), DeckGIF::Problem::of(Kind::notGIF)},
        {"a PNG named .gif", platform::Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A},
         DeckGIF::Problem::of(Kind::notGIF)},
        {"too short for a header", platform::toBytes("GIF89a123456"),
         DeckGIF::Problem::of(Kind::unreadable)},
        {"over the byte limit", huge, {Kind::tooManyBytes, kLimit, 0, 0, 0}},
        {"a frame beyond the screen",
         gif(1, 1, {{9990, 0, 20, 1, {}}}),
         {Kind::tooManyPixels, 0, 0, 10010, 1}},
        {"1001 frames", gif(10, 10, manyFrames), DeckGIF::Problem::of(Kind::tooManyFrames)},
        {"too much animation",
         gif(10, 10, heavyFrames),
         {Kind::tooMuchAnimation, 0, 100, 2000, 1100}},
        {"10001 comments", gif(1, 1, {{0, 0, 1, 1, {1}}}, 10001),
         DeckGIF::Problem::of(Kind::tooManyBlocks)},
        {"code size 1", gif(1, 1, {{0, 0, 1, 1, {1}, 1}}), DeckGIF::Problem::of(Kind::unreadable)},
        {"code size 9", gif(1, 1, {{0, 0, 1, 1, {1}, 9}}), DeckGIF::Problem::of(Kind::unreadable)},
        {"no frame", gif(4, 4, {}), DeckGIF::Problem::of(Kind::unreadable)},
        {"data ends inside the first frame", truncated, DeckGIF::Problem::of(Kind::unreadable)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeckGIF::problem(c.data, kLimit), c.problem) << c.what;
    }
    EXPECT_TRUE(DeckGIF::shape(truncated));  // the scan itself does not refuse it
    EXPECT_EQ(DeckGIF::exportStill(huge).refusal, "it is larger than 16 MiB. Save a smaller GIF.");
    EXPECT_EQ((DeckGIF::Problem{Kind::tooManyPixels, 0, 0, 10010, 1}).words(),
              "it is 10010 x 1 pixels, and a GIF is at most 20 megapixels and 10,000 pixels a "
              "side. Save a smaller GIF.");
    EXPECT_EQ((DeckGIF::Problem{Kind::tooMuchAnimation, 0, 100, 2000, 1100}).words(),
              "its 100 frames of 2000 x 1100 pixels come to more than 200 megapixels together. "
              "Save a GIF with fewer "
              "frames, or a smaller one.");
}

TEST(DeckGIF, TheStillIsTheFirstFrameOnItsScreen) {
    // A 3x2 frame at (1, 1) on a 4x4 screen, index 5 transparent, then a second frame that is
    // counted and never decoded.
    std::vector<std::uint8_t> first = {5, 10, 20, 30, 40, 5};
    const platform::Bytes data =
        gif(4, 4, {GifFrame{1, 1, 3, 2, first, 8, 5}, GifFrame{0, 0, 4, 4, pattern(4, 4)}});
    auto shape = DeckGIF::shape(data);
    EXPECT_EQ(shape, (DeckGIF::Shape{4, 4, 2}));
    auto png = DeckGIF::still(data, kLimit);
    ASSERT_TRUE(png);
    auto raster = platform::graphics::decodeRaster(*png);
    ASSERT_TRUE(raster) << raster.error().message;
    ASSERT_EQ(raster->width, 4u);
    ASSERT_EQ(raster->height, 4u);
    auto pixel = [&](int x, int y) {
        const std::uint8_t* p = &raster->pixels[(y * 4 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(1, 1), (std::vector<int>{0, 0, 0, 0}));  // transparent index
    EXPECT_EQ(pixel(2, 1), (std::vector<int>{10, 245, 5, 255}));
    EXPECT_EQ(pixel(3, 2), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(2, 2), (std::vector<int>{40, 215, 20, 255}));
    EXPECT_TRUE(DeckGIF::firstFramePNG(data, kLimit));
    EXPECT_FALSE(DeckGIF::firstFramePNG(data, 10));
}

TEST(DeckGIF, InterlacedFramesDecodeAsTheirPlainTwins) {
    const auto pixels = pattern(5, 11);
    auto plain = DeckGIF::still(gif(5, 11, {{0, 0, 5, 11, pixels}}), kLimit);
    auto interlaced =
        DeckGIF::still(gif(5, 11, {GifFrame{0, 0, 5, 11, pixels, 8, std::nullopt, true}}), kLimit);
    ASSERT_TRUE(plain && interlaced);
    EXPECT_EQ(platform::graphics::decodeRaster(*plain)->pixels,
              platform::graphics::decodeRaster(*interlaced)->pixels);
}

}  // namespace
}  // namespace dudodozo
