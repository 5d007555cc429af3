// Private windows: the windows only the presenter sees are kept off the audience's display.
#include <algorithm>

#include "app/AppDelegate.h"
#include "app/AppDelegateDisplay.h"
#include "app/kit/DudodozoPrivateWindowPlacement.h"
#include "platform/ui/Screen.h"

namespace dudodozo {

namespace ui = platform::ui;

std::optional<std::uint32_t> AppDelegate::privateMainDisplay() const {
    if (!window) return std::nullopt;
    const ui::Rect frame = window->frame();
    const auto& screens = ui::Screen::screens();
    // The display the main window is on, else one that holds it whole, else the main screen.
    const ui::Screen* on = ui::Screen::forRect(frame);
    if (!on || !on->frame().intersects(frame)) {
        auto whole = std::find_if(screens.begin(), screens.end(),
                                  [&](const ui::Screen& s) { return s.frame().contains(frame); });
        on = whole != screens.end() ? &*whole : ui::Screen::main();
    }
    return on ? AppDelegateDisplay::displayID(*on) : std::nullopt;
}

void AppDelegate::placePrivateWindow(const shell::WindowRef& target, bool preservingCurrentScreen) {
    if (!target) return;
    const bool known = std::any_of(privateWindows.begin(), privateWindows.end(),
                                   [&](const shell::WeakWindow& w) { return w.lock() == target; });
    if (!known) {
        std::erase_if(privateWindows, [](const shell::WeakWindow& w) { return w.expired(); });
        privateWindows.push_back(target);
    }
    // A placement under way only checks the audience's safety, which the audience window brings.
    if (placingPrivateWindows) return;
    placingPrivateWindows = true;
    const bool inTransition =
        std::any_of(privateFullscreenTransitions.begin(), privateFullscreenTransitions.end(),
                    [&](const auto& entry) { return entry.first.lock() == target; });
    if (!target->isFullScreen() && !inTransition) {
        std::vector<DudodozoPrivateWindowPlacement::Screen> screens;
        for (const auto& screen : ui::Screen::screens()) {
            screens.push_back({AppDelegateDisplay::displayID(screen), screen.frame(),
                               screen.visibleFrame(), std::nullopt});
        }
        auto frame = DudodozoPrivateWindowPlacement::privateFrame(
            target->frame(), screens, privateMainDisplay(), audienceDisplayID,
            preservingCurrentScreen, false, false);
        if (frame && *frame != target->frame()) target->setFrame(*frame, false);
    }
    placingPrivateWindows = false;
}

}  // namespace dudodozo
