// AppDelegateDisplay: two small display helpers of the application delegate that several windows
// share: the number that tells displays apart, and the label in which the deck window shows brief
// messages.
//
// Main thread only (they make and read views).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/ui/Screen.h"
#include "platform/ui/TextField.h"

namespace dudodozo::AppDelegateDisplay {

// The screen's display number; none when the screen has none.
std::optional<std::uint32_t> displayID(const platform::ui::Screen& screen);

// Gives a wrapping label the transient notice's look: empty, centred, semibold system font of 13
// points in white, on a rounded (9 points) near-black layer of 0.92 alpha; hidden until used.
void styleTransientNotice(platform::ui::TextField& label);

// A new transient notice, made once at launch. `Field` is the hint text field kind the
// application's labels use.
template <class Field = platform::ui::TextField>
std::shared_ptr<Field> makeTransientNotice() {
    auto label = platform::ui::TextField::wrappingLabelWithString<Field>("");
    styleTransientNotice(*label);
    return label;
}

}  // namespace dudodozo::AppDelegateDisplay
