#include "platform/Graphics.h"

#include <gtest/gtest.h>

#include "support/RasterFixtures.h"

namespace dudodozo::platform::graphics {
namespace {

using Model = RasterProperties::ColorModel;

TEST(Graphics, ProbesWhatAPictureDeclares) {
    RgbaImage image{3, 2, Bytes(3 * 2 * 4, 200)};
    const Bytes png = *encodePng(image);
    struct Case {
        const char* what;
        Bytes data;
        RasterProperties::Type type;
        std::uint32_t depth;
        Model model;
        std::uint32_t width, height;
    } cases[] = {
        {"RGBA PNG", png, RasterProperties::Type::png, 8, Model::rgb, 3, 2},
        {"16-bit PNG", testing::sixteenBitPng(), RasterProperties::Type::png, 16, Model::rgb, 2, 2},
        {"RGB JPEG", testing::rgbJpeg(), RasterProperties::Type::jpeg, 8, Model::rgb, 3, 2},
        {"CMYK JPEG", testing::cmykJpeg(), RasterProperties::Type::jpeg, 8, Model::cmyk, 2, 2},
        {"gray JPEG", testing::grayJpeg(), RasterProperties::Type::jpeg, 8, Model::gray, 2, 2},
    };
    for (const auto& c : cases) {
        auto p = probeRaster(c.data);
        ASSERT_TRUE(p) << c.what << ": " << p.error().message;
        EXPECT_EQ(p->type, c.type) << c.what;
        EXPECT_EQ(p->depth, c.depth) << c.what;
        EXPECT_EQ(p->colorModel, c.model) << c.what;
        EXPECT_EQ(p->pixelWidth, c.width) << c.what;
        EXPECT_EQ(p->pixelHeight, c.height) << c.what;
        EXPECT_EQ(p->imageCount, 1u) << c.what;
    }
    EXPECT_FALSE(probeRaster(toBytes("GIF89a....")));
}

TEST(Graphics, DecodesCompletePicturesAndRefusesTruncatedOnes) {
    RgbaImage image{3, 2, Bytes(3 * 2 * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<std::uint8_t>(i * 9);
    const Bytes png = *encodePng(image);
    auto decoded = decodeRaster(png);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->pixels, image.pixels);
    EXPECT_EQ(decoded->bytesPerRow, 12u);
    EXPECT_FALSE(decodeRaster(Bytes(png.begin(), png.end() - 20)));

    auto jpeg = decodeRaster(testing::rgbJpeg());
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    EXPECT_EQ(jpeg->width, 3u);
    EXPECT_NEAR(jpeg->pixels[0], 200, 4);
    const Bytes full = testing::rgbJpeg();
    EXPECT_FALSE(decodeRaster(Bytes(full.begin(), full.end() - 40)));
}

}  // namespace
}  // namespace dudodozo::platform::graphics
