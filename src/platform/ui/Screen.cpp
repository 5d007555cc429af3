#include "platform/ui/Screen.h"

#include <atomic>

#include "platform/ui/TrackingArea.h"

namespace dudodozo::platform::ui {
namespace {

std::vector<Screen> headlessScreens() {
    return {Screen({0, 0, 1440, 900}, {0, 0, 1440, 875}, 1, "Headless")};
}

std::vector<Screen>& screenList() {
    static std::vector<Screen> screens = headlessScreens();
    return screens;
}

std::atomic<bool> gReduceMotion{false};
Cursor::Kind gCursor = Cursor::Kind::arrow;

}  // namespace

std::uint32_t Screen::screenNumberForConnector(std::string_view connector) {
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : connector) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

const std::vector<Screen>& Screen::screens() {
    return screenList();
}

Screen* Screen::main() {
    return &screenList().front();
}

void Screen::setScreens(std::vector<Screen> screens) {
    screenList() = screens.empty() ? headlessScreens() : std::move(screens);
}

Screen* Screen::forRect(const Rect& rect) {
    Screen* best = main();
    double bestArea = -1;
    for (auto& s : screenList()) {
        Rect i = s.frame().intersection(rect);
        double area = i.width() * i.height();
        if (area > bestArea) {
            bestArea = area;
            best = &s;
        }
    }
    return best;
}

bool Workspace::accessibilityDisplayShouldReduceMotion() {
    return gReduceMotion.load();
}

void Workspace::setReduceMotion(bool value) {
    gReduceMotion.store(value);
}

std::string Cursor::cssName() const {
    switch (kind_) {
        case Kind::arrow:
            return "default";
        case Kind::iBeam:
            return "text";
        case Kind::pointingHand:
            return "pointer";
        case Kind::openHand:
            return "grab";
        case Kind::closedHand:
            return "grabbing";
        case Kind::crosshair:
            return "crosshair";
        case Kind::resizeLeftRight:
            return "col-resize";
        case Kind::resizeUpDown:
            return "row-resize";
        case Kind::resizeLeft:
            return "w-resize";
        case Kind::resizeRight:
            return "e-resize";
        case Kind::resizeUp:
            return "n-resize";
        case Kind::resizeDown:
            return "s-resize";
        case Kind::operationNotAllowed:
            return "not-allowed";
        case Kind::dragCopy:
            return "copy";
        case Kind::dragLink:
            return "alias";
        case Kind::contextualMenu:
            return "context-menu";
    }
    return "default";
}

void Cursor::set() const {
    gCursor = kind_;
}

Cursor Cursor::current() {
    return Cursor(gCursor);
}

}  // namespace dudodozo::platform::ui
