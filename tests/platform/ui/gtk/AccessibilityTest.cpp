// Drawn views in the desktop's accessibility tree, read and pressed over AT-SPI from another
// process (needs a D-Bus session: scripts/test.sh runs the tests under dbus-run-session).
#include <unistd.h>
#include <sstream>

#include "GtkFixture.h"
#include "platform/ui/Button.h"

namespace dudodozo::platform::ui::gtk {
namespace {

TEST_F(GtkTest, ADrawnButtonIsListedOverAtSpiAndPressingItThereClicksIt) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        if (std::getenv("CI")) FAIL() << "no D-Bus session: scripts/test.sh starts one";
        GTEST_SKIP() << "no D-Bus session";
    }
    auto window = show({260, 140});
    int clicks = 0;
    auto button = Button::withTitle("Send Feedback", [&](Control&) { ++clicks; });
    button->setFrame({30, 40, 120, 24});
    window->contentView()->addSubview(button);
    waitForPaint(*window);

    std::string output;
    const int status =
        run({CORVANTIS_ATSPI_PROBE, std::to_string(getpid()), "Send Feedback"}, &output);
    ASSERT_EQ(status, 0) << output;
    std::istringstream in(output);
    int x = 0, y = 0, width = 0, height = 0;
    in >> x >> y >> width >> height;
    // The frame in window coordinates (top left), where the canvas shows the button.
    GtkWidget* canvas = canvasWidget(*window);
    double cx = 0, cy = 0;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_translate_coordinates(canvas, nativeWindow(*window), 0, 0, &cx, &cy);
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_EQ(x, static_cast<int>(cx) + 30);
    EXPECT_EQ(y, static_cast<int>(cy) + 140 - 40 - 24);
    EXPECT_EQ(width, 120);
    EXPECT_EQ(height, 24);
    EXPECT_TRUE(MainLoop::runUntil([&] { return clicks == 1; }, 5s));
}

}  // namespace
}  // namespace dudodozo::platform::ui::gtk
