// The private frame of a window: which display it goes to, where on it, and when it stays put.
#include <gtest/gtest.h>

#include "app/kit/DudodozoPrivateWindowPlacement.h"

namespace dudodozo {
namespace {

namespace P = DudodozoPrivateWindowPlacement;
using platform::ui::Rect;

// A main display with a menu bar, and a projector to its right.
const P::Screen kMain{1, {0, 0, 1440, 900}, {0, 0, 1440, 875}, {}};
const P::Screen kProjector{2, {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, {}};
const P::Screen kUnnumbered{std::nullopt, {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, {}};

TEST(DudodozoPrivateWindowPlacement, PlacesPrivateWindowsAwayFromTheAudience) {
    struct Case {
        const char* name;
        Rect frame;
        std::vector<P::Screen> screens;
        std::optional<std::uint32_t> main, audience;
        bool preserving, reconciling, recovering;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        {"a window on the audience display goes to the main display's centre",
         {1600, 100, 800, 600},
         {kMain, kProjector},
         1,
         2,
         false,
         false,
         false,
         Rect{320, 137.5, 800, 600}},
        {"without a main display, the first display that is not the audience's",
         {1600, 100, 800, 600},
         {kProjector, kMain},
         std::nullopt,
         2,
         false,
         false,
         false,
         Rect{320, 137.5, 800, 600}},
        {"one display shared with the audience",
         {100, 100, 800, 600},
         {kMain},
         1,
         1,
         false,
         false,
         false,
         Rect{320, 137.5, 800, 600}},
        {"preserving: a window mostly on the audience display stays there, clamped",
         {3000, 900, 800, 600},
         {kMain, kProjector},
         1,
         2,
         true,
         false,
         false,
         Rect{2560, 480, 800, 600}},
        {"preserving: a window already inside stays where it is",
         {120, 120, 800, 600},
         {kMain, kProjector},
         1,
         2,
         true,
         false,
         false,
         Rect{120, 120, 800, 600}},
        {"a window wider than the display is narrowed",
         {0, 0, 1600, 600},
         {kMain},
         1,
         std::nullopt,
         true,
         false,
         false,
         Rect{0, 0, 1440, 600}},
        {"preserving on a display without a number: the main display, origin kept",
         {-1000, 100, 800, 600},
         {kUnnumbered, kMain},
         1,
         std::nullopt,
         true,
         false,
         false,
         Rect{0, 100, 800, 600}},
        {"preserving on no display: the main display, origin kept as far as it fits",
         {5000, 100, 800, 600},
         {kMain, kProjector},
         1,
         2,
         true,
         false,
         false,
         Rect{640, 100, 800, 600}},
        {"no numbered display",
         {100, 100, 800, 600},
         {kUnnumbered},
         std::nullopt,
         std::nullopt,
         false,
         false,
         false,
         std::nullopt},
        {"reconciling never moves without recovery",
         {5000, 100, 800, 600},
         {kMain, kProjector},
         1,
         2,
         false,
         true,
         false,
         std::nullopt},
        {"recovering leaves a window on a display",
         {1600, 100, 800, 600},
         {kMain, kProjector},
         1,
         2,
         false,
         true,
         true,
         std::nullopt},
        {"recovering moves a window on no display",
         {5000, 100, 800, 600},
         {kMain, kProjector},
         1,
         2,
         false,
         true,
         true,
         Rect{320, 137.5, 800, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(P::privateFrame(c.frame, c.screens, c.main, c.audience, c.preserving,
                                  c.reconciling, c.recovering),
                  c.expected);
    }
}

}  // namespace
}  // namespace dudodozo
