// A real launch on the test display, on a fresh home: the toolkit is installed, the local deck
// server starts, the main window shows with its title and toolbar, and the starter deck's page
// loads in the slide web view, the status item finds the server checked; the drawn parts of the
// window equal its headless render.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/AppDelegate.h"
#include "app/BundleFixture.h"
#include "platform/ui/gtk/GtkFixture.h"
#include "platform/ui/gtk/WebViewHost.h"
#include "platform/web/webkit/WebKitWebEngine.h"

namespace dudodozo::platform::ui::gtk {
namespace {

// A loopback port nothing listens on now, for this launch's deck server.
std::string freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return std::to_string(ntohs(address.sin_port));
}

TEST_F(GtkTest, ALaunchShowsTheMainWindowWithTheStarterDeck) {
    dudodozo::testing::BundleFixture bundle({{"DudodozoPort", freePort()}});
    Application::shared().setModalAnswerer([](ModalRequest&) { return kFirstButtonResponse; });
    auto app = AppDelegate::create();
    app->windowServices.webEngine =
        web::webKitEngine({web::bundledExtensionDirectory(CORVANTIS_BUNDLE_DIR),
                           std::string(std::getenv("XDG_CACHE_HOME")) + "/rule-lists"});
    app->windowServices.hostWebView = [](std::shared_ptr<web::WebView> page) {
        return std::static_pointer_cast<View>(hostWebView(std::move(page)));
    };
    app->applicationDidFinishLaunching({});
    ASSERT_FALSE(app->terminationRequested);
    ASSERT_TRUE(app->launchUIReady);
    ASSERT_TRUE(MainLoop::runUntil([&] { return nativeWindow(*app->window) != nullptr; }, 10s));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(nativeWindow(*app->window))), "corvantis");
    EXPECT_EQ(app->toolbar->view()->window(), app->window.get());

    // The deck server lists the starter deck and the page loads it; its first slide's heading is
    // read back from the page.
    ASSERT_TRUE(MainLoop::runUntil([&] { return app->current() == "starter"; }, 60s))
        << "no deck opened";
    std::optional<std::string> heading;
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            bool answered = false;
            app->webView->page().callAsyncJavaScript(
                "const h = document.querySelector('section.slide h1'); return h ? h.textContent : "
                "null;",
                Json::object(), web::ContentWorld::page(), [&](web::ScriptResult r) {
                    if (r && r->is_string()) heading = r->get<std::string>();
                    answered = true;
                });
            MainLoop::runUntil([&] { return answered; }, 5s);
            if (!heading) settle(200ms);
            return heading.has_value();
        },
        60s));
    EXPECT_EQ(*heading, "Welcome");

    // The status item in the toolbar strip: the poll finds the verified server and the dot turns
    // green.
    ASSERT_TRUE(app->statusItem);
    EXPECT_EQ(app->statusItem->superview(), app->toolbar->view().get());
    ASSERT_TRUE(MainLoop::runUntil(
        [&] { return app->statusHealthDot->color() == Color::systemGreen(); }, 30s))
        << app->statusMenu->itemWithTag(AppDelegate::statusLineTag)->title();
    EXPECT_EQ(app->statusItem->toolTip(), "corvantis Mixed \u2014 connection checked");

    // The drawn region (the toolbar strip and the edge band above the page) equals the headless
    // render of the same window.
    waitForPaint(*app->window);
    Bitmap screen = screenshot(*app->window);
    Bitmap render = app->window->renderToImage(1);
    const double drawnHeight = Toolbar::height + 14;
    int differing = 0;
    for (int y = 0; y < static_cast<int>(drawnHeight); ++y) {
        for (int x = 0; x < 1440; x += 7) {
            if (!screen.colorAt({double(x), double(y)})
                     .nearlyEquals(render.colorAt({double(x), double(y)}), 2.0 / 255)) {
                ++differing;
            }
        }
    }
    EXPECT_EQ(differing, 0);
    app->applicationWillTerminate();
    MainLoop::runUntil([&] { return app->server && !app->server->ownsChild(); }, 15s);
}

}  // namespace
}  // namespace dudodozo::platform::ui::gtk
