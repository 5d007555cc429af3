// The canvas on screen: what it paints is what the headless renderer paints, and it follows the
// desktop's appearance.
#include "GtkFixture.h"
#include "platform/ui/Button.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TextField.h"

namespace dudodozo::platform::ui::gtk {
namespace {

// A view that keeps its layer colour in step with the appearance.
class Swatch : public View {
  public:
    using View::View;
    void viewDidChangeEffectiveAppearance() override { refresh(); }
    void refresh() {
        setWantsLayer(true);
        layer().backgroundColor = Color::controlAccentColor().cgColor();
        layerDidChange();
    }
};

TEST_F(GtkTest, TheDrawnRegionOfTheScreenIsTheHeadlessRender) {
    auto window = show({240, 160});
    View& content = *window->contentView();
    auto card = make<View>(Rect{10, 20, 120, 90});
    card->setWantsLayer(true);
    card->layer().backgroundColor = Rgba{0.2, 0.5, 0.8, 1};
    card->layer().cornerRadius = 10;
    card->layer().borderWidth = 2;
    card->layer().borderColor = Rgba{0.1, 0.1, 0.1, 1};
    auto faded = make<View>(Rect{20, 20, 60, 40});
    faded->setWantsLayer(true);
    faded->layer().backgroundColor = Rgba{1, 0.4, 0, 1};
    faded->setAlphaValue(0.5);
    card->addSubview(faded);
    content.addSubview(card);
    auto label = TextField::labelWithString("Drawn text 123");
    label->setFrameOrigin({140, 120});
    label->setFrameSize(label->intrinsicContentSize());
    content.addSubview(label);
    auto button = Button::withTitle("Press", [](Control&) {});
    button->setFrame({140, 30, 80, 24});
    content.addSubview(button);
    waitForPaint(*window);

    Bitmap screen = screenshot(*window);
    Bitmap headless = window->renderToImage(1);
    ASSERT_EQ(screen.pixelWidth(), 240);
    ASSERT_EQ(screen.pixelHeight(), 160);
    EXPECT_EQ(differingPixels(screen, headless, 2.0 / 255), 0);
    // Something was drawn: the card's colour where nothing covers it.
    EXPECT_TRUE(screen.colorAt({100, 70}).nearlyEquals({0.2, 0.5, 0.8, 1}, 2.0 / 255));

    // The screens are the display's monitors, and the window sits where its frame says, in
    // global coordinates that grow upward from the bottom of the main screen.
    GdkDisplay* display = gdk_display_get_default();
    auto* monitor = GDK_MONITOR(g_list_model_get_item(gdk_display_get_monitors(display), 0));
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    const char* connector = gdk_monitor_get_connector(monitor);
    const auto number =
        connector ? std::optional(Screen::screenNumberForConnector(connector)) : std::nullopt;
    g_object_unref(monitor);
    ASSERT_NE(Screen::main(), nullptr);
    EXPECT_EQ(Screen::main()->screenNumber(), number);
    EXPECT_EQ(Screen::main()->frame(), (Rect{0, 0, static_cast<double>(geometry.width),
                                             static_cast<double>(geometry.height)}));
    const Point topLeft = rootPoint(*window, {0, 160});
    EXPECT_EQ(topLeft, (Point{400, geometry.height - 300.0 - 160}));
}

TEST_F(GtkTest, SwitchingToTheDarkAppearanceRedrawsWithTheDarkColours) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    auto window = show({120, 80});
    auto swatch = make<Swatch>(Rect{10, 10, 40, 40});
    swatch->refresh();
    window->contentView()->addSubview(swatch);
    waitForPaint(*window);
    Rgba lightAccent, darkAccent, lightBackground, darkBackground;
    {
        AppearanceScope light(Appearance::light());
        lightAccent = Color::controlAccentColor().cgColor();
        lightBackground = Color::windowBackgroundColor().cgColor();
    }
    {
        AppearanceScope dark(Appearance::dark());
        darkAccent = Color::controlAccentColor().cgColor();
        darkBackground = Color::windowBackgroundColor().cgColor();
    }
    Bitmap before = screenshot(*window);
    EXPECT_TRUE(before.colorAt({30, 50}).nearlyEquals(lightAccent, 2.0 / 255));
    EXPECT_TRUE(before.colorAt({100, 20}).nearlyEquals(lightBackground, 2.0 / 255));

    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_TRUE(Application::shared().effectiveAppearance().isDark());
    waitForPaint(*window);
    Bitmap after = screenshot(*window);
    EXPECT_TRUE(after.colorAt({30, 50}).nearlyEquals(darkAccent, 2.0 / 255));
    EXPECT_TRUE(after.colorAt({100, 20}).nearlyEquals(darkBackground, 2.0 / 255));
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
}  // namespace dudodozo::platform::ui::gtk
