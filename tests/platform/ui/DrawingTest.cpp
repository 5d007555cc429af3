// Values and drawing of the interface layer: colours and appearance, fonts and text measurement,
// images, and the graphics context, checked on rendered pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/Graphics.h"
#include "platform/ui/AttributedString.h"
#include "platform/ui/Bitmap.h"
#include "platform/ui/Color.h"
#include "platform/ui/Font.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"

namespace dudodozo::platform::ui {
namespace {

const Rgba kRed{1, 0, 0, 1};
const Rgba kBlue{0, 0, 1, 1};
const Rgba kClear{0, 0, 0, 0};

TEST(UiColor, SemanticColorsResolveAgainstTheCurrentAppearance) {
    struct Case {
        Color color;
        Rgba light;
        Rgba dark;
    };
    const Case cases[] = {
        {Color::labelColor(), {0, 0, 0, 0.85}, {1, 1, 1, 0.85}},
        {Color::windowBackgroundColor(), {0.925, 0.925, 0.925, 1}, {0.196, 0.196, 0.196, 1}},
        {Color::controlAccentColor(), {0, 0.478, 1, 1}, {0.039, 0.518, 1, 1}},
        {Color::dynamic(Color::hex(0x112233), Color::hex(0x445566)), Color::hex(0x112233).cgColor(),
         Color::hex(0x445566).cgColor()},
        {Color::labelColor().withAlphaComponent(0.5), {0, 0, 0, 0.5}, {1, 1, 1, 0.5}},
    };
    for (const auto& c : cases) {
        {
            AppearanceScope scope(Appearance::light());
            EXPECT_TRUE(c.color.cgColor().nearlyEquals(c.light));
        }
        {
            AppearanceScope scope(Appearance::dark());
            EXPECT_TRUE(c.color.cgColor().nearlyEquals(c.dark));
        }
    }
}

TEST(UiColor, ResolvedComponentsStayWhatTheyWereWhenTheAppearanceChanges) {
    Rgba frozen;
    {
        AppearanceScope scope(Appearance::light());
        frozen = Color::textColor().cgColor();
        {
            AppearanceScope inner(Appearance::dark());
            EXPECT_EQ(Color::textColor().cgColor(), (Rgba{1, 1, 1, 1}));
        }
        EXPECT_EQ(Color::textColor().cgColor(), frozen);
    }
    EXPECT_EQ(frozen, (Rgba{0, 0, 0, 1}));
    EXPECT_TRUE(Color::named("systemRed").has_value());
    EXPECT_FALSE(Color::named("noSuchColor").has_value());
    EXPECT_TRUE(Color::hex(0xFF8000).cgColor().nearlyEquals({1, 128 / 255.0, 0, 1}));
}

TEST(UiFont, SystemFontIsInterAtSeventyTwoDpi) {
    Font font = Font::systemFont(13);
    EXPECT_EQ(font.familyName(), "Inter");
    EXPECT_GT(font.ascender(), 9);
    EXPECT_LT(font.ascender(), 16);
    EXPECT_LT(font.descender(), 0);
    EXPECT_GT(font.capHeight(), 7);
    EXPECT_LT(font.capHeight(), font.ascender());
    // Size scales linearly: an unhinted face at 26 pt is twice as wide as at 13 pt.
    EXPECT_NEAR(Font::systemFont(26).widthOf("Publish"), 2 * font.widthOf("Publish"), 0.05);
    EXPECT_GT(Font::boldSystemFont(13).widthOf("Publish"), font.widthOf("Publish"));
    Font digits = Font::monospacedDigitSystemFont(13);
    EXPECT_NEAR(digits.widthOf("1111"), digits.widthOf("8888"), 1e-6);
    EXPECT_NE(font.widthOf("1111"), font.widthOf("8888"));
    EXPECT_TRUE(Font::monospacedSystemFont(12).isFixedPitch());
    EXPECT_FALSE(Font::named("No Such Family", 12).has_value());
}

TEST(UiFont, TheRegistryTakesFontFilesAndRefusesOthers) {
    auto notAFont = FontRegistry::registerFontFile(CORVANTIS_SOURCE_DIR "/README.md");
    ASSERT_FALSE(notAFont);
    EXPECT_NE(notAFont.error().message.find("not a font file"), std::string::npos);
    const char* serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";  // fonts-dejavu-core
    ASSERT_TRUE(FontRegistry::registerFontFile(serif));
    auto font = Font::named("DejaVu Serif", 13);
    ASSERT_TRUE(font);
    EXPECT_NE(font->widthOf("Slides"), Font::systemFont(13).widthOf("Slides"));
}

TEST(UiAttributedString, RangesCountUtf16UnitsAndRunsSplitAndMerge) {
    TextAttributes base{.font = Font::systemFont(13)};
    AttributedString s("a😀bc", base);
    EXPECT_EQ(s.length(), 5u);  // the emoji takes two units
    TextAttributes red{.foregroundColor = Color::systemRed()};
    s.addAttributes(red, Range{1, 3});  // the emoji and "b"
    Range effective;
    EXPECT_FALSE(s.attributes(0, &effective).foregroundColor.has_value());
    EXPECT_EQ(effective, (Range{0, 1}));
    EXPECT_TRUE(s.attributes(3, &effective).foregroundColor.has_value());
    EXPECT_EQ(effective, (Range{1, 3}));
    EXPECT_TRUE(s.attributes(3).font.has_value());
    s.replaceCharacters(Range{1, 2}, "xy");
    EXPECT_EQ(s.string(), "axybc");
    EXPECT_TRUE(s.attributes(1).foregroundColor.has_value());
    EXPECT_FALSE(s.attributes(4).foregroundColor.has_value());
    EXPECT_EQ(s.attributedSubstring(Range{1, 3}).string(), "xyb");
    s.replaceCharacters(Range{0, 5}, "");
    EXPECT_EQ(s.length(), 0u);
}

TEST(UiAttributedString, MeasurementMatchesTheFontAndWrapsToTheWidth) {
    Font font = Font::systemFont(13);
    AttributedString title("Export the deck", {.font = font});
    Size size = title.size();
    EXPECT_NEAR(size.width, font.widthOf("Export the deck"), 1e-6);
    EXPECT_GT(size.height, font.ascender());
    AttributedString two("Export", {.font = font});
    two.append(" the deck", {.font = font});
    EXPECT_NEAR(two.size().width, size.width, 1e-6);

    // Half the width wraps to two lines of the same height each.
    Rect wrapped = title.boundingRect(std::ceil(size.width / 2) + 8);
    EXPECT_NEAR(wrapped.height(), 2 * size.height, 1.0);
    ParagraphStyle tail{.lineBreakMode = LineBreakMode::byTruncatingTail};
    AttributedString truncated("Export the deck", {.font = font, .paragraphStyle = tail});
    Rect oneLine = truncated.boundingRect(size.width / 2);
    EXPECT_NEAR(oneLine.height(), size.height, 1e-6);
    EXPECT_LE(oneLine.width(), size.width / 2);
}

// Renders `draw` into a 40 x 30 bitmap, flipped or not.
Bitmap render(bool flipped, const std::function<void(GraphicsContext&)>& draw, double scale = 1) {
    Bitmap bitmap({40, 30}, scale);
    bitmap.draw(flipped, draw);
    return bitmap;
}

bool samePixels(const Bitmap& a, const Bitmap& b) {
    if (a.pixelWidth() != b.pixelWidth() || a.pixelHeight() != b.pixelHeight()) return false;
    for (int y = 0; y < a.pixelHeight(); ++y)
        for (int x = 0; x < a.pixelWidth(); ++x)
            if (!a.pixel(x, y).nearlyEquals(b.pixel(x, y))) return false;
    return true;
}

bool anyInk(const Bitmap& b) {
    for (int y = 0; y < b.pixelHeight(); ++y)
        for (int x = 0; x < b.pixelWidth(); ++x)
            if (b.pixel(x, y).alpha > 0) return true;
    return false;
}

TEST(UiGraphics, RectanglesLandByTheOrientationOfTheSpace) {
    struct Case {
        bool flipped;
        double scale;
        Point red;  // points, from the top left
        Point clear;
    };
    const Case cases[] = {
        {true, 1, {1, 1}, {1, 28}},
        {false, 1, {1, 28}, {1, 1}},
        {false, 2, {1, 29.6}, {1, 0.4}},
    };
    for (const auto& c : cases) {
        Bitmap b = render(
            c.flipped,
            [](GraphicsContext& g) {
                g.fill({0, 0, 10, 10}, Color::srgb(1, 0, 0));
            },
            c.scale);
        EXPECT_EQ(b.pixelWidth(), static_cast<int>(40 * c.scale));
        EXPECT_TRUE(b.colorAt(c.red).nearlyEquals(kRed));
        EXPECT_TRUE(b.colorAt(c.clear).nearlyEquals(kClear));
    }
}

TEST(UiGraphics, TextIsUprightInFlippedAndUnflippedSpaces) {
    AttributedString text("Fg", {.font = Font::systemFont(16), .foregroundColor = Color::black()});
    double h = text.size().height;
    Bitmap flipped = render(true, [&](GraphicsContext&) { text.draw(Point{4, 3}); });
    // The same place on screen: the bottom left of the text in a y-up space.
    Bitmap unflipped = render(false, [&](GraphicsContext&) { text.draw(Point{4, 30 - 3 - h}); });
    ASSERT_TRUE(anyInk(flipped));
    EXPECT_TRUE(samePixels(flipped, unflipped));
    Bitmap inRect = render(false, [&](GraphicsContext&) { text.draw(Rect{4, 0, 36, 27}); });
    EXPECT_TRUE(samePixels(flipped, inRect));
}

TEST(UiGraphics, AStrokeLeavesNoPathThatMovesTheNextText) {
    AttributedString text("Hi", {.font = Font::systemFont(14)});
    Bitmap plain = render(true, [&](GraphicsContext&) { text.draw(Point{10, 8}); });
    Bitmap bordered = render(true, [&](GraphicsContext& g) {
        g.strokeRect({30, 25, 8, 4}, Color::srgb(0, 0, 1));
        BezierPath line;
        line.moveTo({38, 1});
        line.lineTo({39, 2});
        line.stroke(Color::srgb(0, 0, 1));
        text.draw(Point{10, 8});
    });
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_TRUE(plain.pixel(x, y).nearlyEquals(bordered.pixel(x, y))) << x << "," << y;
}

TEST(UiGraphics, TransparencyLayerCompositesTheGroupOnce) {
    Bitmap b = render(true, [](GraphicsContext& g) {
        g.beginTransparencyLayer(0.5);
        g.fill({0, 0, 20, 20}, Color::srgb(1, 0, 0));
        g.fill({10, 0, 20, 20}, Color::srgb(1, 0, 0));
        g.endTransparencyLayer();
    });
    EXPECT_NEAR(b.colorAt({5, 5}).alpha, 0.5, 1.0 / 255);
    EXPECT_NEAR(b.colorAt({15, 5}).alpha, 0.5, 1.0 / 255);  // the overlap is not darker
}

TEST(UiGraphics, GradientAndShadowFollowTheirGeometry) {
    Gradient gradient({Color::srgb(1, 0, 0), Color::srgb(0, 0, 1)});
    Bitmap g0 = render(true, [&](GraphicsContext&) { gradient.draw(Rect{0, 0, 40, 30}, 0); });
    EXPECT_GT(g0.colorAt({1, 15}).red, 0.9);
    EXPECT_GT(g0.colorAt({39, 15}).blue, 0.9);
    EXPECT_TRUE(gradient.interpolated(0.5).nearlyEquals({0.5, 0, 0.5, 1}));
    // In an unflipped space 90 degrees runs from minY (bottom) to maxY (top).
    Bitmap g90 = render(false, [&](GraphicsContext&) { gradient.draw(Rect{0, 0, 40, 30}, 90); });
    EXPECT_GT(g90.colorAt({20, 29}).red, 0.9);
    EXPECT_GT(g90.colorAt({20, 0}).blue, 0.9);

    for (bool flipped : {true, false}) {
        Bitmap s = render(flipped, [](GraphicsContext& g) {
            g.setShadow(Shadow{.offset = {0, -6}, .blurRadius = 0, .color = Color::black()});
            g.fill({15, 10, 10, 10}, Color::whiteColor());
        });
        // The shadow falls below the square on screen, whatever the orientation.
        EXPECT_TRUE(s.colorAt({20, 15}).nearlyEquals({1, 1, 1, 1}));
        double below = flipped ? 23 : 30 - 10 + 3;  // screen rows under the square
        double above = flipped ? 7 : 30 - 20 - 3;
        EXPECT_GT(s.colorAt({20, below}).alpha, 0.9) << flipped;
        EXPECT_EQ(s.colorAt({20, above}).alpha, 0) << flipped;
    }
}

TEST(UiImage, PngSvgAndSymbolsDrawUpright) {
    graphics::RgbaImage px{1, 2, {255, 0, 0, 255, 0, 0, 255, 255}};  // red above blue
    auto png = graphics::encodePng(px);
    ASSERT_TRUE(png);
    auto image = Image::fromPngData(*png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (Size{1, 2}));
    EXPECT_EQ(Image::fromPngData(Bytes{1, 2, 3}), nullptr);
    for (bool flipped : {true, false}) {
        Bitmap b = render(flipped, [&](GraphicsContext&) {
            image->draw(Rect{0, flipped ? 0.0 : 10.0, 40, 20});
        });
        EXPECT_TRUE(b.colorAt({20, 2}).nearlyEquals(kRed)) << flipped;
        EXPECT_TRUE(b.colorAt({20, 18}).nearlyEquals(kBlue)) << flipped;
    }

    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)"
                      R"(<rect x="0" y="0" width="10" height="5" fill="#ff0000"/></svg>)";
    auto vector = Image::fromSvgData(Bytes(svg.begin(), svg.end()));
    ASSERT_TRUE(vector);
    EXPECT_EQ(vector->size(), (Size{10, 10}));
    Bitmap v = render(false, [&](GraphicsContext&) { vector->draw(Rect{0, 0, 30, 30}); });
    EXPECT_TRUE(v.colorAt({15, 2}).nearlyEquals(kRed));
    EXPECT_EQ(v.colorAt({15, 25}).alpha, 0);

    auto symbol = Image::systemSymbol("stop.fill", "Stop");
    ASSERT_TRUE(symbol);
    EXPECT_TRUE(symbol->isTemplate());
    EXPECT_EQ(symbol->accessibilityDescription(), "Stop");
    EXPECT_EQ(Image::systemSymbol("no.such.symbol"), nullptr);
    Bitmap tinted = render(true, [&](GraphicsContext&) {
        symbol->draw(Rect{0, 0, 16, 16}, 1, Color::srgb(0, 0, 1));
    });
    EXPECT_TRUE(tinted.colorAt({8, 8}).nearlyEquals(kBlue));
    Bitmap half = render(true, [&](GraphicsContext&) {
        symbol->draw(Rect{0, 0, 16, 16}, 0.5, Color::srgb(0, 0, 1));
    });
    EXPECT_NEAR(half.colorAt({8, 8}).alpha, 0.5, 1.0 / 255);
}

}  // namespace
}  // namespace dudodozo::platform::ui
