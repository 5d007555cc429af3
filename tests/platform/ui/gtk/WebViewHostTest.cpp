// A WebKitGTK view hosted at its place in a window's tree.
#include "GtkFixture.h"
#include "platform/ui/gtk/WebViewHost.h"
#include "platform/web/webkit/WebKitWebEngine.h"

namespace dudodozo::platform::ui::gtk {
namespace {

TEST_F(GtkTest, AHostedWebViewShowsItsPageUnderTheViewsDrawnAfterIt) {
    auto engine = web::webKitEngine({web::bundledExtensionDirectory(CORVANTIS_BUNDLE_DIR),
                                     std::string(std::getenv("XDG_CACHE_HOME")) + "/rule-lists"});
    auto page = engine->createWebView({.ephemeral = true, .width = 200, .height = 100});
    bool loaded = false;
    page->setNavigationDelegate({.loadChanged = [&](const web::LoadEvent& e) {
        loaded = loaded || e.kind == web::LoadEvent::Kind::finished;
    }});
    page->loadHTML("<body style='margin:0;background:rgb(0,200,0)'></body>", std::nullopt);
    ASSERT_TRUE(MainLoop::runUntil([&] { return loaded; }, 20s));

    auto window = show({240, 140});
    auto hosted = hostWebView(page, Rect{20, 20, 200, 100});
    window->contentView()->addSubview(hosted);
    auto badge = make<View>(Rect{150, 60, 50, 40});
    badge->setWantsLayer(true);
    badge->layer().backgroundColor = Rgba{0.9, 0.1, 0.1, 1};
    window->contentView()->addSubview(badge);
    waitForPaint(*window);
    GtkWidget* widget = hosted->widget();
    EXPECT_EQ(gtk_widget_get_parent(widget), canvasWidget(*window));
    // The page paints in its own process: wait until its colour shows.
    const Rgba green{0, 200.0 / 255, 0, 1};
    EXPECT_TRUE(MainLoop::runUntil(
        [&] {
            waitForPaint(*window);
            return screenshot(*window).colorAt({60, 80}).nearlyEquals(green, 2.0 / 255);
        },
        20s));
    Bitmap screen = screenshot(*window);
    EXPECT_TRUE(screen.colorAt({175, 60}).nearlyEquals({0.9, 0.1, 0.1, 1}, 2.0 / 255));
    EXPECT_TRUE(
        screen.colorAt({10, 10}).nearlyEquals(window->backgroundColor().cgColor(), 2.0 / 255));

    // Removed from the tree, the view lets the widget go.
    hosted->removeFromSuperview();
    waitForPaint(*window);
    EXPECT_EQ(gtk_widget_get_parent(widget), nullptr);
}

}  // namespace
}  // namespace dudodozo::platform::ui::gtk
