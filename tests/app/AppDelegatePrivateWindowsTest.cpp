// Private windows: the main window takes the frame it was left with and is kept on a screen;
// private windows are placed away from the audience's display and registered once.
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/BundleFixture.h"
#include "platform/Defaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/web/FakeWebView.h"

namespace dudodozo {
namespace {

namespace ui = platform::ui;
using testing::BundleFixture;

class PrivateWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::Screen::setScreens({
            ui::Screen({0, 0, 1920, 1080}, {0, 0, 1920, 1055}, 1, "Built-in", 1u),
            ui::Screen({1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1, "Projector", 2u),
        });
    }
    void TearDown() override {
        ui::Screen::setScreens({});
        ui::Application::shared().reset();
    }
    std::shared_ptr<AppDelegate> launchWindow() {
        auto app = AppDelegate::create();
        app->windowServices.webEngine = std::make_shared<platform::web::FakeWebEngine>();
        app->buildMainWindow();
        return app;
    }
    BundleFixture bundle_;
};

TEST_F(PrivateWindows, TheMainWindowTakesTheFrameItWasLeftWithOnAScreen) {
    struct Case {
        const char* name;
        std::optional<std::string> kept;
        std::optional<ui::Rect> expected;  // none: the first launch's frame
    };
    const Case cases[] = {
        {"no kept frame", std::nullopt, std::nullopt},
        {"a kept frame", "300 200 1200 800 0 0 1920 1080 ", ui::Rect{300, 200, 1200, 800}},
        {"a kept frame partly off its screen stays on that screen",
         "1000 500 1200 800 0 0 1920 1080 ", ui::Rect{720, 255, 1200, 800}},
        {"a kept frame mostly on the projector stays there", "2500 100 1200 800 0 0 1920 1080 ",
         ui::Rect{2500, 100, 1200, 800}},
    };
    const ui::Rect first = launchWindow()->window->frame();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& defaults = platform::UserDefaults::standard();
        if (c.kept) {
            ASSERT_TRUE(defaults.setString("NSWindow Frame deck.main", *c.kept));
        } else {
            ASSERT_TRUE(defaults.remove("NSWindow Frame deck.main"));
        }
        auto app = launchWindow();
        EXPECT_EQ(app->window->frame(), c.expected.value_or(first));
        EXPECT_EQ(app->window->frameAutosaveName(), "deck.main");
        ASSERT_EQ(app->privateWindows.size(), 1u);
        EXPECT_EQ(app->privateWindows[0].lock(), app->window);
    }
}

TEST_F(PrivateWindows, APrivateWindowLeavesTheAudiencesDisplayAndIsRegisteredOnce) {
    auto app = launchWindow();
    app->audienceDisplayID = 2;
    auto dialog = std::make_shared<ui::Window>(ui::Rect{2200, 100, 800, 600});
    app->placePrivateWindow(dialog, false);
    const ui::Rect moved = dialog->frame();
    EXPECT_LT(moved.maxX(), 1920);
    EXPECT_DOUBLE_EQ(moved.midX(), 960);

    // Preserving the current screen keeps it on the display that holds most of it.
    dialog->setFrame({2200, 100, 800, 600});
    app->placePrivateWindow(dialog, true);
    EXPECT_EQ(dialog->frame(), (ui::Rect{2200, 100, 800, 600}));
    EXPECT_EQ(app->privateWindows.size(), 2u);

    // A placement under way moves nothing.
    app->placingPrivateWindows = true;
    app->placePrivateWindow(dialog, false);
    EXPECT_EQ(dialog->frame(), (ui::Rect{2200, 100, 800, 600}));
}

}  // namespace
}  // namespace dudodozo
