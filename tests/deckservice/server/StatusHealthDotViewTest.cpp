#include "deckservice/server/StatusHealthDotView.h"

#include <gtest/gtest.h>

#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/Driver.h"

namespace dudodozo {
namespace {

using namespace platform::ui;

class StatusHealthDotViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Application::shared().reset();
        window = std::make_shared<Window>(Rect{100, 100, 120, 40});
        window->makeKeyAndOrderFront();
        button = Button::withTitle(ServerStatusIndicator::title, [this](Control&) { ++clicks; });
        button->setFrame({10, 9, 80, 22});
        window->contentView()->addSubview(button);
        dot = StatusHealthDotView::addTo(*button);
        window->layoutIfNeeded();
    }
    void TearDown() override { Application::shared().reset(); }

    // The colour at the dot's centre, in window pixels (origin top left).
    Rgba centreColour(double scale) {
        const Rect r = dot->convertTo(dot->bounds(), nullptr);
        const Point centre{r.midX(), window->contentView()->frame().height() - r.midY()};
        return window->renderToImage(scale).colorAt(centre);
    }

    std::shared_ptr<Window> window;
    std::shared_ptr<Button> button;
    std::shared_ptr<StatusHealthDotView> dot;
    int clicks = 0;
};

TEST_F(StatusHealthDotViewTest, SitsTenPointsInAndCentredInTheButton) {
    EXPECT_EQ(dot->frame(), (Rect{10, 9, 4, 4}));
    EXPECT_FALSE(dot->isOpaque());
}

TEST_F(StatusHealthDotViewTest, RedUntilTheConnectionIsCheckedThenGreen) {
    const auto red = Color::systemRed().cgColor();
    const auto green = Color::systemGreen().cgColor();
    EXPECT_TRUE(centreColour(1).nearlyEquals(red));
    dot->show({.checked = true, .statusLine = "Mixed: connection checked"});
    EXPECT_TRUE(centreColour(2).nearlyEquals(green));
    dot->show({.checked = false, .statusLine = "Mixed: waiting for deck connection"});
    EXPECT_TRUE(centreColour(1).nearlyEquals(red));
}

TEST_F(StatusHealthDotViewTest, AClickOnTheDotReachesTheButton) {
    const Point centre = testing::Driver::centerOf(*dot);
    EXPECT_EQ(window->contentView()->hitTest(centre), button.get());
    testing::Driver(*window).click(centre);
    EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace dudodozo
