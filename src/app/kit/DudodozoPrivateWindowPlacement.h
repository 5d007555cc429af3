// DudodozoPrivateWindowPlacement: where a private window goes (the deck's main window, the
// presenter window, dialogs), away from the display that shows the audience whenever another
// display exists. Pure functions over display records; no state.
//
// Built so far: the private frame of a window. The audience and private display choices, the
// menu display and screen-relative rectangles arrive with the presenter and audience windows.
//
// Any thread (pure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace dudodozo::DudodozoPrivateWindowPlacement {

// One display: its number (none when the system gives it none), frame and visible frame in
// global coordinates, and an optional identifier callers here leave empty.
struct Screen {
    std::optional<std::uint32_t> identifier;
    platform::ui::Rect frame;
    platform::ui::Rect visibleFrame;
    std::optional<std::string> uuid;
    bool operator==(const Screen&) const = default;
};

// The frame `frame` is clamped into `visible`: its size capped to the visible size, its origin
// moved just far enough to bring it inside.
platform::ui::Rect clamped(const platform::ui::Rect& frame, const platform::ui::Rect& visible);

// The frame a private window should take, or none to leave it where it is.
// preservingCurrentScreen: keep the window on the display holding most of it, at its origin;
// reconciling: a pass after displays changed (nothing moves unless recovering); recovering:
// with reconciling, move windows that lie on no display.
std::optional<platform::ui::Rect> privateFrame(const platform::ui::Rect& frame,
                                               const std::vector<Screen>& screens,
                                               std::optional<std::uint32_t> main,
                                               std::optional<std::uint32_t> audience,
                                               bool preservingCurrentScreen, bool reconciling,
                                               bool recoveringDisconnectedDisplays);

}  // namespace dudodozo::DudodozoPrivateWindowPlacement
