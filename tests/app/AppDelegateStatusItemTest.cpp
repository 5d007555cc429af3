// The status item: a button in the main window's toolbar strip with the health dot and the
// status menu, the server's health shown on it, the sleep observation made once in the
// "combined" profile and stopped when the application terminates.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/AppDelegate.h"
#include "app/BundleFixture.h"
#include "platform/Dispatch.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/web/FakeWebView.h"

namespace dudodozo {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using testing::BundleFixture;

// A loopback port nothing listens on now, so that the status poll finds no server.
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

bool pumpUntil(const std::function<bool()>& ready) {
    return platform::MainQueue::shared().runUntil(ready, 20s);
}

std::string statusLine(const AppDelegate& app) {
    return app.statusMenu->itemWithTag(AppDelegate::statusLineTag)->title();
}

class StatusItem : public ::testing::Test {
  protected:
    void TearDown() override { ui::Application::shared().reset(); }
    platform::workspace::NotificationCenter center_;
};

TEST_F(StatusItem, CombinedShowsTheServersHealthAndFollowsSleepUntilTermination) {
    BundleFixture bundle({{"DudodozoPort", freePort()}});
    auto app = AppDelegate::create();
    app->workspaceNotificationCenter = &center_;
    app->setupStatusItem();

    ASSERT_TRUE(app->statusItem);
    EXPECT_EQ(app->statusItem->title(), " Mixed");
    auto* line = app->statusMenu->items().front().get();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->tag(), AppDelegate::statusLineTag);
    EXPECT_FALSE(line->isEnabled());
    ASSERT_TRUE(app->statusHealthDot);
    EXPECT_FALSE(app->statusHealthDot->isHidden());
    EXPECT_EQ(app->statusHealthDot->superview(), app->statusItem.get());
    EXPECT_EQ(app->statusHealthDot->color(), ui::Color::systemRed());

    // The poll started at once: no server answers on the port, so the dot stays red.
    ASSERT_TRUE(app->serverConnection);
    ASSERT_TRUE(pumpUntil([&] {
        return statusLine(*app) != "" &&
               statusLine(*app) != "Mixed: checking deck connection\u2026";
    }));
    EXPECT_EQ(app->statusHealthDot->color(), ui::Color::systemRed());
    EXPECT_EQ(app->statusItem->toolTip(), "corvantis Mixed \u2014 connection unavailable");

    // A checked connection turns the dot green with its tooltip and status line.
    app->showStatusIndicator({.checked = true, .statusLine = "Mixed: connection checked"});
    EXPECT_EQ(app->statusHealthDot->color(), ui::Color::systemGreen());
    EXPECT_EQ(app->statusItem->toolTip(), "corvantis Mixed \u2014 connection checked");
    EXPECT_EQ(statusLine(*app), "Mixed: connection checked");

    // One sleep observation, however often the status item is set up.
    ASSERT_TRUE(app->periodicStatusSleepObservation);
    auto* observation = app->periodicStatusSleepObservation.get();
    EXPECT_EQ(observation->tokens().size(), 2u);
    app->setupStatusItem();
    EXPECT_EQ(app->periodicStatusSleepObservation.get(), observation);

    center_.post(platform::workspace::willSleepNotification);
    ASSERT_TRUE(pumpUntil([&] { return statusLine(*app) == "Mixed: connection check paused"; }));
    EXPECT_EQ(app->statusHealthDot->color(), ui::Color::systemRed());

    // Terminating stops the observation: a wake no longer resumes the checks.
    app->applicationWillTerminate();
    EXPECT_TRUE(app->periodicStatusSleepObservation->tokens().empty());
    center_.post(platform::workspace::didWakeNotification);
    platform::MainQueue::shared().runOnce(50ms);
    EXPECT_TRUE(app->serverConnection->periodicServerStatus().sleeping());
    EXPECT_EQ(statusLine(*app), "Mixed: connection check paused");
}

TEST_F(StatusItem, TheMacProfileHidesTheDotAndPollsNothing) {
    BundleFixture bundle({{"DudodozoRuntimeProfile", "mac"}, {"DudodozoRuntimeMode", "native"}});
    auto app = AppDelegate::create();
    app->workspaceNotificationCenter = &center_;
    app->setupStatusItem();
    ASSERT_TRUE(app->statusItem);
    EXPECT_TRUE(app->statusHealthDot->isHidden());
    EXPECT_FALSE(app->serverConnection);
    EXPECT_FALSE(app->periodicStatusSleepObservation);
}

TEST_F(StatusItem, SitsAtTheEndOfTheToolbarStripAndOpensTheStatusMenu) {
    BundleFixture bundle({{"DudodozoPort", freePort()}});
    auto app = AppDelegate::create();
    app->workspaceNotificationCenter = &center_;
    app->windowServices.webEngine = std::make_shared<platform::web::FakeWebEngine>();
    // Built before the window, as the launch does; placed when the window is built.
    app->setupStatusItem();
    EXPECT_EQ(app->statusItem->superview(), nullptr);
    app->buildMainWindow();
    app->showMainWindow();
    app->window->layoutIfNeeded();

    auto strip = app->toolbar->view();
    ASSERT_EQ(app->statusItem->superview(), strip.get());
    const ui::Rect item = app->statusItem->frame();
    EXPECT_DOUBLE_EQ(item.maxX(), strip->bounds().width() - 12);
    EXPECT_NEAR(item.midY(), strip->bounds().midY(), 0.5);
    // The dot: 4 by 4, 10 from the button's leading edge, centred vertically.
    const ui::Rect dot = app->statusHealthDot->frame();
    EXPECT_EQ(dot.size, (ui::Size{4, 4}));
    EXPECT_DOUBLE_EQ(dot.minX(), 10);
    EXPECT_NEAR(dot.midY(), item.height() / 2, 0.5);

    app->statusItem->performClick();
    const auto& presented = app->window->presentedMenu();
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->menu, app->statusMenu);
    EXPECT_EQ(presented->view, app->statusItem.get());
    app->applicationWillTerminate();
}

TEST_F(StatusItem, TheWindowShowsOneTransientNotice) {
    BundleFixture bundle;
    auto app = AppDelegate::create();
    app->windowServices.webEngine = std::make_shared<platform::web::FakeWebEngine>();
    app->buildMainWindow();
    ASSERT_TRUE(app->transientNotice);
    EXPECT_TRUE(app->transientNotice->isHidden());
    EXPECT_EQ(app->transientNotice->layer().cornerRadius, 9);
    int notices = 0;
    for (const auto& view : app->mainContentView()->subviews()) {
        if (view == app->transientNotice) ++notices;
    }
    EXPECT_EQ(notices, 1);
}

TEST_F(StatusItem, TheScreenLayoutIsMeasuredByDisplayNumber) {
    BundleFixture bundle;
    ui::Screen::setScreens({
        ui::Screen({0, 0, 1440, 900}, {0, 0, 1440, 875}, 2, "Built-in", 7u),
        ui::Screen({1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1, "Projector"),
        ui::Screen({-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, 1, "HDMI", 42u),
    });
    auto app = AppDelegate::create();
    EXPECT_EQ(app->audienceFocusPhysicalScreenLayout(),
              (std::map<std::uint32_t, ui::Rect>{{7u, {0, 0, 1440, 900}},
                                                 {42u, {-1920, 0, 1920, 1080}}}));
    ui::Screen::setScreens({});
}

}  // namespace
}  // namespace dudodozo
