#include "app/AppDelegateDisplay.h"

#include <gtest/gtest.h>

#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace dudodozo {
namespace {

using namespace platform::ui;

TEST(AppDelegateDisplayTest, DisplayIDIsTheScreenNumberWhenThereIsOne) {
    const Rect frame{0, 0, 1440, 900};
    EXPECT_EQ(AppDelegateDisplay::displayID(Screen(frame, frame, 1, "A", 69733568u)), 69733568u);
    EXPECT_EQ(AppDelegateDisplay::displayID(Screen(frame, frame, 1, "B")), std::nullopt);
    // A connector's number is FNV-1a of its name: the same in every session, distinct per
    // connector.
    EXPECT_EQ(Screen::screenNumberForConnector(""), 0x811c9dc5u);
    EXPECT_EQ(Screen::screenNumberForConnector("a"), 0xe40c292cu);
    EXPECT_NE(Screen::screenNumberForConnector("HDMI-1"),
              Screen::screenNumberForConnector("HDMI-2"));
}

// The application's hint label kind stands in here: the notice is made as any field kind.
class HintField : public TextField {};

TEST(AppDelegateDisplayTest, TheTransientNoticeIsAHiddenRoundedDarkLabel) {
    Application::shared().reset();
    auto window = std::make_shared<Window>(Rect{100, 100, 200, 60});
    window->makeKeyAndOrderFront();
    std::shared_ptr<HintField> notice = AppDelegateDisplay::makeTransientNotice<HintField>();
    EXPECT_EQ(notice->stringValue(), "");
    EXPECT_FALSE(notice->isEditable());
    EXPECT_EQ(notice->maximumNumberOfLines(), 0);
    EXPECT_EQ(notice->alignment(), TextAlignment::center);
    EXPECT_EQ(notice->font().pointSize(), 13);
    EXPECT_EQ(notice->font().weight(), FontWeight::semibold);
    EXPECT_EQ(notice->textColor().cgColor(), Color::whiteColor().cgColor());
    notice->setFrame({0, 0, 200, 60});
    window->contentView()->addSubview(notice);

    const Rgba background = window->renderToImage().colorAt({30, 30});
    EXPECT_TRUE(notice->isHidden());
    notice->setHidden(false);
    const Bitmap shown = window->renderToImage();
    // 0.08 white at 0.92 alpha over the window; the rounded corner leaves the window showing.
    const double blended = background.red * 0.08 + 0.08 * 0.92;
    EXPECT_TRUE(shown.colorAt({30, 30}).nearlyEquals({blended, blended, blended, 1}, 2.0 / 255))
        << shown.colorAt({30, 30}).red;
    EXPECT_TRUE(shown.colorAt({0.5, 0.5}).nearlyEquals(background));
    EXPECT_FALSE(shown.colorAt({4, 4}).nearlyEquals(background));
    Application::shared().reset();
}

}  // namespace
}  // namespace dudodozo
