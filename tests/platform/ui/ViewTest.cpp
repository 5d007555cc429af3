// The view tree: geometry and conversion in flipped and unflipped trees, autoresizing, hit
// testing, painting, appearance and accessibility.
#include <cairo.h>
#include <gtest/gtest.h>

#include "UiFixture.h"
#include "platform/ui/Bitmap.h"

namespace dudodozo::platform::ui {
namespace {

struct FlipView : View {
    explicit FlipView(Rect frame, bool flipped) : View(frame), flipped_(flipped) {}
    bool isFlipped() const override { return flipped_; }
    bool flipped_;
};

TEST_F(UiTest, ConversionFollowsEachViewsFlipping) {
    // Content 200 x 100 (unflipped) > A at (10, 20, 100, 50) > B at (5, 5, 20, 10).
    struct Case {
        bool aFlipped;
        bool bFlipped;
        Point bOriginInWindow;  // B's bounds origin
        Point bTopLeftInWindow;
    };
    const Case cases[] = {
        {false, false, {15, 25}, {15, 35}},
        {true, false, {15, 55}, {15, 65}},  // B's top is 5 below A's top (70)
        {true, true, {15, 65}, {15, 65}},
        {false, true, {15, 35}, {15, 35}},
    };
    for (const auto& c : cases) {
        auto a = make<FlipView>(Rect{10, 20, 100, 50}, c.aFlipped);
        auto b = make<FlipView>(Rect{5, 5, 20, 10}, c.bFlipped);
        a->addSubview(b);
        content().addSubview(a);
        EXPECT_EQ(b->convertTo(Point{0, 0}, nullptr), c.bOriginInWindow);
        Point topLeft = c.bFlipped ? Point{0, 0} : Point{0, 10};
        EXPECT_EQ(b->convertTo(topLeft, nullptr), c.bTopLeftInWindow);
        // Round trips, and between siblings' coordinates.
        EXPECT_EQ(b->convert(c.bOriginInWindow, nullptr), (Point{0, 0}));
        Rect inA = b->convertTo(b->bounds(), a.get());
        EXPECT_EQ(inA, (Rect{5, 5, 20, 10}));
        EXPECT_EQ(a->convert(Rect{0, 0, 20, 10}, b.get()), inA);
        // Scrolling A's bounds moves B on screen the other way.
        a->setBoundsOrigin({3, c.aFlipped ? 4.0 : -4.0});
        EXPECT_EQ(b->convertTo(Point{0, 0}, nullptr).x, c.bOriginInWindow.x - 3);
        EXPECT_EQ(b->convertTo(Point{0, 0}, nullptr).y, c.bOriginInWindow.y + (c.aFlipped ? 4 : 4));
        a->removeFromSuperview();
    }
}

TEST_F(UiTest, AutoresizingFollowsTheSuperviewsCoordinates) {
    using M = AutoresizingMask;
    struct Case {
        bool flipped;
        M mask;
        Rect after;  // child (10, 10, 50, 20) in a 200 x 100 superview grown to 300 x 150
    };
    const Case cases[] = {
        {false, M::none, {10, 10, 50, 20}},
        {false, M::width, {10, 10, 150, 20}},
        {false, M::minXMargin, {110, 10, 50, 20}},
        // Pinned to the top of an unflipped superview: the bottom (minY) margin grows.
        {false, M::minYMargin, {10, 60, 50, 20}},
        // Pinned to the top of a flipped superview: the maxY margin grows.
        {true, M::maxYMargin, {10, 10, 50, 20}},
        {true, M::minYMargin, {10, 60, 50, 20}},
        {false, M::width | M::height, {10, 10, 150, 70}},
        // Both margins flexible: they share the growth in proportion (10 : 140).
        {false, M::minXMargin | M::maxXMargin, {10 + 100.0 * 10 / 150, 10, 50, 20}},
    };
    for (const auto& c : cases) {
        auto parent = make<FlipView>(Rect{0, 0, 200, 100}, c.flipped);
        auto child = make<View>(Rect{10, 10, 50, 20});
        child->setAutoresizingMask(c.mask);
        parent->addSubview(child);
        parent->setFrameSize({300, 150});
        Rect f = child->frame();
        EXPECT_NEAR(f.minX(), c.after.minX(), 1e-9);
        EXPECT_NEAR(f.minY(), c.after.minY(), 1e-9)
            << c.flipped << " " << static_cast<unsigned>(c.mask);
        EXPECT_NEAR(f.width(), c.after.width(), 1e-9);
        EXPECT_NEAR(f.height(), c.after.height(), 1e-9);
    }
}

TEST_F(UiTest, HitTestPrefersTheTopmostVisibleSibling) {
    auto below = make<View>(Rect{10, 10, 100, 50});
    auto above = make<View>(Rect{50, 10, 100, 50});
    auto inner = make<View>(Rect{0, 0, 10, 10});
    above->addSubview(inner);
    content().addSubview(below);
    content().addSubview(above);
    struct Case {
        Point point;
        View* expected;
    };
    const Case cases[] = {
        {{20, 20}, below.get()}, {{60, 20}, above.get()}, {{55, 15}, inner.get()},
        {{5, 5}, &content()},    {{250, 20}, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window->viewAt(c.point), c.expected);
    above->setHidden(true);
    EXPECT_EQ(window->viewAt({60, 20}), below.get());
    // Reordering puts `below` on top.
    above->setHidden(false);
    content().addSubview(below, View::Ordering::above, above.get());
    EXPECT_EQ(window->viewAt({60, 20}), below.get());
}

class FillView : public View {
  public:
    FillView(Rect frame, Color color, bool flipped = false)
        : View(frame), color_(color), flipped_(flipped) {}
    bool isFlipped() const override { return flipped_; }
    void draw(const Rect&) override {
        // A band along the top of the bounds, whatever the flipping.
        double y = isFlipped() ? 0 : bounds().height() - 5;
        GraphicsContext::current()->fill({0, y, bounds().width(), 5}, color_);
    }

  private:
    Color color_;
    bool flipped_;
};

TEST_F(UiTest, PaintingFollowsFlippingOrderAlphaAndLayerStyle) {
    window->setBackgroundColor(Color::whiteColor());
    auto unflipped = make<FillView>(Rect{0, 50, 50, 50}, Color::srgb(1, 0, 0));
    auto flipped = make<FillView>(Rect{50, 50, 50, 50}, Color::srgb(0, 0, 1), true);
    content().addSubview(unflipped);
    content().addSubview(flipped);
    auto layered = make<View>(Rect{100, 0, 60, 40});
    layered->setWantsLayer(true);
    layered->layer().backgroundColor = Rgba{0, 1, 0, 1};
    layered->layer().borderWidth = 4;
    layered->layer().borderColor = Rgba{0, 0, 0, 1};
    auto cover = make<View>(Rect{0, 0, 60, 40});  // fills its parent: the border still shows
    cover->setWantsLayer(true);
    cover->layer().backgroundColor = Rgba{1, 1, 0, 1};
    layered->addSubview(cover);
    content().addSubview(layered);
    auto faded = make<FillView>(Rect{0, 0, 50, 50}, Color::srgb(1, 0, 0));
    faded->setAlphaValue(0.5);
    content().addSubview(faded);

    Bitmap image = window->renderToImage(1);
    // Top bands: image rows grow downward; content y 100 is row 0.
    EXPECT_TRUE(image.colorAt({10, 2}).nearlyEquals({1, 0, 0, 1}));
    EXPECT_TRUE(image.colorAt({60, 2}).nearlyEquals({0, 0, 1, 1}));
    EXPECT_TRUE(image.colorAt({10, 40}).nearlyEquals({1, 1, 1, 1}));
    // The border is above the sublayer; inside it the cover shows.
    EXPECT_TRUE(image.colorAt({101, 80}).nearlyEquals({0, 0, 0, 1}));
    EXPECT_TRUE(image.colorAt({130, 80}).nearlyEquals({1, 1, 0, 1}));
    // Half alpha over white.
    EXPECT_TRUE(image.colorAt({10, 52}).nearlyEquals({1, 0.5, 0.5, 1}, 1.5 / 255));
    faded->setHidden(true);
    EXPECT_TRUE(window->renderToImage(1).colorAt({10, 52}).nearlyEquals({1, 1, 1, 1}));

    Bitmap doubled = window->renderToImage(2);
    EXPECT_EQ(doubled.pixelWidth(), 400);
    EXPECT_TRUE(doubled.colorAt({60, 2}).nearlyEquals({0, 0, 1, 1}));
    EXPECT_TRUE(doubled.colorAt({101, 80}).nearlyEquals({0, 0, 0, 1}));
}

// Keeps its layer colour in step with the appearance, as a well-behaved view does.
class AccentView : public View {
  public:
    using View::View;
    bool refreshes = true;
    void viewDidChangeEffectiveAppearance() override {
        if (refreshes) layer().backgroundColor = Color::windowBackgroundColor().cgColor();
    }
};

TEST_F(UiTest, AppearanceChangesReachEveryViewUnderItsAppearance) {
    auto good = make<AccentView>(Rect{0, 0, 50, 50});
    auto stale = make<AccentView>(Rect{50, 0, 50, 50});
    stale->refreshes = false;
    content().addSubview(good);
    content().addSubview(stale);
    Rgba light = Color::windowBackgroundColor().resolved(Appearance::light());
    Rgba dark = Color::windowBackgroundColor().resolved(Appearance::dark());
    good->layer().backgroundColor = light;
    stale->layer().backgroundColor = light;
    Application::shared().setAppearance(Appearance::dark());
    EXPECT_EQ(good->effectiveAppearance(), Appearance::dark());
    EXPECT_EQ(good->layerStyle().backgroundColor, dark);
    EXPECT_EQ(stale->layerStyle().backgroundColor, light);  // resolved once, as .cgColor
    Bitmap image = window->renderToImage();
    EXPECT_TRUE(image.colorAt({25, 75}).nearlyEquals(dark));
    EXPECT_TRUE(image.colorAt({75, 75}).nearlyEquals(light));

    // A view's own appearance wins over the application's, for its subtree.
    auto island = make<View>(Rect{100, 0, 50, 50});
    auto inside = make<AccentView>(Rect{0, 0, 10, 10});
    island->addSubview(inside);
    content().addSubview(island);
    island->setAppearance(Appearance::light());
    EXPECT_EQ(inside->effectiveAppearance(), Appearance::light());
    EXPECT_EQ(inside->layerStyle().backgroundColor, light);
}

TEST_F(UiTest, AccessibilityPropertiesLiveOnTheView) {
    auto v = make<View>(Rect{0, 0, 10, 10});
    EXPECT_FALSE(v->isAccessibilityElement());
    v->setAccessibilityRole(AccessibilityRole::image);
    v->setAccessibilityLabel("Deck preview");
    v->setAccessibilityIdentifier("deck.preview");
    v->setToolTip("Shows the deck");
    v->setAccessibilityValue("3 of 10");
    content().addSubview(v);
    EXPECT_TRUE(v->isAccessibilityElement());
    EXPECT_EQ(toString(v->accessibilityRole()), "AXImage");
    EXPECT_EQ(v->accessibilityLabel(), "Deck preview");
    EXPECT_EQ(v->accessibilityHelp(), "Shows the deck");  // the tooltip stands in
    EXPECT_EQ(content().viewWithIdentifier("deck.preview"), v.get());
    v->setHidden(true);
    EXPECT_FALSE(v->isAccessibilityElement());
}

}  // namespace
}  // namespace dudodozo::platform::ui

#include "platform/ui/TextEngine.h"
#include "platform/ui/TextField.h"

namespace dudodozo::platform::ui {
namespace {

// An engine that claims a native editor, as a backend's would.
class NativeEngine : public HeadlessTextEngine {
  public:
    bool isNative() const override { return true; }
};

TEST_F(UiTest, HostedViewsArePaintedByTheBackendHookInPaintOrder) {
    setTextEngineFactory([] { return std::make_unique<NativeEngine>(); });
    auto field = TextField::textFieldWithString("typed");
    setTextEngineFactory(nullptr);
    field->setFrame({0, 0, 100, 40});
    auto cover = make<View>(Rect{50, 0, 50, 40});  // a later sibling, over the native widget
    cover->setWantsLayer(true);
    cover->layer().backgroundColor = Rgba{0, 0, 1, 1};
    content().addSubview(field);
    content().addSubview(cover);
    EXPECT_TRUE(field->isHostedNativeView());
    EXPECT_FALSE(TextField::labelWithString("plain")->isHostedNativeView());

    std::vector<View*> hosted;
    RenderHooks hooks;
    hooks.hostedView = [&](View& v, GraphicsContext& g) {
        hosted.push_back(&v);
        g.fill(v.bounds(), Color::srgb(1, 0, 0));  // the "native widget"
    };
    Bitmap image({200, 100});
    image.draw(false, [&](GraphicsContext& g) { window->render(g, hooks); });
    EXPECT_EQ(hosted, (std::vector<View*>{field.get()}));
    EXPECT_TRUE(image.colorAt({20, 80}).nearlyEquals({1, 0, 0, 1}));
    EXPECT_TRUE(image.colorAt({70, 80}).nearlyEquals({0, 0, 1, 1}));
}

// A stand-in for a native widget: the renderer hands it to the hook.
class HostedStandIn : public FillView {
  public:
    using FillView::FillView;
    bool isHostedNativeView() const override { return true; }
};

TEST_F(UiTest, ARenderSplitAtHostedViewsCarriesTransformsClipsAndLayers) {
    // A rounded, clipping, bordered, flipped container holding a faded group in which a hosted
    // view sits between two drawn ones, and a drawn sibling over the hosted view: the backend
    // draws each stretch between native widgets into a cairo_t of its own. (Drawings of one faded
    // group that overlap across a native widget are composited per stretch, so they do not here.)
    window->setBackgroundColor(Color::whiteColor());
    auto container = make<FillView>(Rect{10, 10, 150, 80}, Color::srgb(0, 0.5, 0), true);
    container->setWantsLayer(true);
    container->layer().backgroundColor = Rgba{0.8, 0.9, 1, 1};
    container->layer().cornerRadius = 12;
    container->layer().masksToBounds = true;
    container->layer().borderWidth = 3;
    container->layer().borderColor = Rgba{0, 0, 0, 1};
    auto group = make<View>(Rect{0, 8, 150, 72});
    group->setAlphaValue(0.6);
    group->addSubview(make<FillView>(Rect{-5, 10, 40, 40}, Color::srgb(1, 0, 0)));
    auto hosted = make<HostedStandIn>(Rect{50, 10, 40, 60}, Color::srgb(0, 0, 1), true);
    group->addSubview(hosted);
    group->addSubview(make<FillView>(Rect{120, 30, 40, 60}, Color::srgb(1, 0.5, 0)));
    container->addSubview(group);
    content().addSubview(container);
    auto over = make<FillView>(Rect{60, 0, 20, 95}, Color::srgb(0.5, 0, 0.5));
    over->setWantsLayer(true);
    over->layer().backgroundColor = Rgba{1, 1, 0, 1};
    content().addSubview(over);

    Bitmap whole = window->renderToImage(2);
    Bitmap split({200, 100}, 2);
    std::vector<cairo_t*> segments;
    RenderHooks hooks;
    hooks.hostedView = [&](View& v, GraphicsContext& g) {
        EXPECT_NEAR(g.layerOpacity(), 0.6, 1e-9);
        v.draw(v.bounds());
        segments.push_back(cairo_create(split.surface()));
        g.switchTo(segments.back());
    };
    split.draw(false, [&](GraphicsContext& g) { window->render(g, hooks); });
    for (cairo_t* cr : segments)
        cairo_destroy(cr);
    ASSERT_EQ(segments.size(), 1u);
    int differing = 0;
    for (int y = 0; y < whole.pixelHeight(); ++y)
        for (int x = 0; x < whole.pixelWidth(); ++x)
            if (!whole.pixel(x, y).nearlyEquals(split.pixel(x, y), 1.0 / 255)) ++differing;
    EXPECT_EQ(differing, 0);
    // The sibling drawn after the hosted view covers it.
    EXPECT_TRUE(split.colorAt({70, 40}).nearlyEquals({1, 1, 0, 1}));
}

}  // namespace
}  // namespace dudodozo::platform::ui
