// Windows of the GTK backend on the test display: shown, screenshot and driven with real input
// (xdotool), each test in a process of its own. Needs a display (scripts/test.sh starts Xvfb);
// without one the tests are skipped, except under CI where that is a failure.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bitmap.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkBackend.h"

namespace dudodozo::platform::ui::gtk {

using namespace std::chrono_literals;

class GtkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            if (std::getenv("CI")) FAIL() << "no display: scripts/test.sh starts Xvfb";
            GTEST_SKIP() << "no display";
        }
        ASSERT_TRUE(start({"org.corvantis.GtkTests"}));
        Application::shared().reset();
    }
    void TearDown() override { Application::shared().reset(); }

    // A window with a content view of `size` at a place of the screen, shown and painted.
    std::shared_ptr<Window> show(Size size, StyleMask style = StyleMask::borderless,
                                 Point origin = {400, 300});
    // Waits until the window's canvas has been painted at least twice since now.
    void waitForPaint(Window& window);
    // Iterates the main loop for a while (lets the desktop and GTK settle).
    void settle(std::chrono::milliseconds time = 100ms);

    // The canvas as the screen shows it, one pixel per point.
    Bitmap screenshot(Window& window);
    // A point of the window's content (y up) in root coordinates of the display.
    Point rootPoint(Window& window, Point windowPoint);
    // The centre of a shown widget in root coordinates.
    Point rootPointOf(GtkWidget* widget);
    // The label showing `text` among a widget's descendants.
    static GtkWidget* findLabel(GtkWidget* root, const std::string& text);

    // Runs xdotool with `arguments`, the main loop turning until it exits; answers its status.
    int xdotool(const std::vector<std::string>& arguments);
    // Runs a program with the main loop turning; answers its status and standard output.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr);

    // Counts how many pixels of `a` and `b` differ by more than `tolerance` in a component.
    static int differingPixels(const Bitmap& a, const Bitmap& b, double tolerance);
};

}  // namespace dudodozo::platform::ui::gtk
