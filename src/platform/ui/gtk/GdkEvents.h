// Translation of GDK's input to the model's events (internal to the backend): modifier bits as
// AppKit's (Ctrl is command, Alt is option, Super is control), key codes and the characters
// AppKit gives to named keys.
#pragma once

#include <gdk/gdk.h>

#include "platform/ui/Event.h"

namespace dudodozo::platform::ui::gtk {

ModifierFlags modifiersFrom(GdkModifierType state);

// A key press or release as keyDown, keyUp, or flagsChanged for a modifier key.
Event keyEventFrom(GdkEvent* event, bool isRepeat);

// Whether a keyval is a modifier key alone (Shift, Ctrl, Alt, Super, Caps Lock).
bool isModifierKey(guint keyval);

}  // namespace dudodozo::platform::ui::gtk
