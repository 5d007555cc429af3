// DudodozoUIResources: the interface kit's shared look: the chrome colours every window uses, the
// brand colour and the filmstrip's open width.
//
// Not built yet: the kit's buttons, pills, capsules, glyphs and toggles; the toolbar's native look
// switch is kept here for when they are.
#pragma once

#include "platform/ui/Color.h"

namespace dudodozo::DudodozoUIResources {

// The background of windows and of the area around slides (UI.chrome).
platform::ui::Color chrome();
// Muted text (UI.mut).
platform::ui::Color muted();
platform::ui::Color brand();

inline constexpr double filmstripOpenWidth = 176;

// Whether toolbars take the system's own look; always false on this system.
inline bool nativeToolbar = false;

}  // namespace dudodozo::DudodozoUIResources
