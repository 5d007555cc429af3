// Screen and Workspace: the displays and the desktop settings the interface asks about.
//
// Screens are in global coordinates with the origin at the bottom left of the main screen (y up),
// as AppKit's. Headless there is one screen of 1440 x 900 points at scale 1 unless a test or a
// backend sets others (setScreens).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Geometry.h"

namespace dudodozo::platform::ui {

class Screen {
  public:
    Screen(Rect frame, Rect visibleFrame, double backingScaleFactor, std::string localizedName,
           std::optional<std::uint32_t> screenNumber = std::nullopt)
        : frame_(frame),
          visibleFrame_(visibleFrame),
          scale_(backingScaleFactor),
          name_(std::move(localizedName)),
          number_(screenNumber) {}

    Rect frame() const { return frame_; }
    Rect visibleFrame() const { return visibleFrame_; }
    double backingScaleFactor() const { return scale_; }
    const std::string& localizedName() const { return name_; }
    // The display's number (the device description's "NSScreenNumber"), by which windows and
    // menus tell displays apart; absent when the backend knows none (headless, or a monitor that
    // names no connector).
    std::optional<std::uint32_t> screenNumber() const { return number_; }
    // The number of the display on a connector ("HDMI-1", "eDP-1"): the same for the same
    // connector in every session and under X11 and Wayland alike (FNV-1a of its name).
    static std::uint32_t screenNumberForConnector(std::string_view connector);

    // The screens, main first; never empty.
    static const std::vector<Screen>& screens();
    static Screen* main();
    // Replaces the screens (a backend from its monitors, or a test); an empty list restores the
    // headless default.
    static void setScreens(std::vector<Screen> screens);
    // The screen holding most of `rect`, or the main one.
    static Screen* forRect(const Rect& rect);

  private:
    Rect frame_;
    Rect visibleFrame_;
    double scale_;
    std::string name_;
    std::optional<std::uint32_t> number_;
};

// Desktop settings (NSWorkspace's accessibility options).
struct Workspace {
    static bool accessibilityDisplayShouldReduceMotion();
    static void setReduceMotion(bool value);
};

}  // namespace dudodozo::platform::ui
