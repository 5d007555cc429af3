#include "platform/ui/gtk/GdkEvents.h"

#include <glib.h>

namespace dudodozo::platform::ui::gtk {
namespace {

std::string utf8(char32_t c) {
    char buffer[8] = {};
    const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buffer);
    return std::string(buffer, static_cast<std::size_t>(n));
}

struct NamedKey {
    guint keyval;
    std::uint16_t code;
    char32_t character;
};

const NamedKey kNamedKeys[] = {
    {GDK_KEY_Return, KeyCode::returnKey, '\r'},
    {GDK_KEY_KP_Enter, KeyCode::keypadEnter, 0x03},
    {GDK_KEY_ISO_Enter, KeyCode::returnKey, '\r'},
    {GDK_KEY_Tab, KeyCode::tab, '\t'},
    {GDK_KEY_ISO_Left_Tab, KeyCode::tab, 0x19},
    {GDK_KEY_space, KeyCode::space, ' '},
    {GDK_KEY_BackSpace, KeyCode::deleteKey, 0x7F},
    {GDK_KEY_Escape, KeyCode::escape, 0x1B},
    {GDK_KEY_Delete, KeyCode::forwardDelete, FunctionKey::deleteForward},
    {GDK_KEY_KP_Delete, KeyCode::forwardDelete, FunctionKey::deleteForward},
    {GDK_KEY_Home, KeyCode::home, FunctionKey::home},
    {GDK_KEY_KP_Home, KeyCode::home, FunctionKey::home},
    {GDK_KEY_End, KeyCode::end, FunctionKey::end},
    {GDK_KEY_KP_End, KeyCode::end, FunctionKey::end},
    {GDK_KEY_Page_Up, KeyCode::pageUp, FunctionKey::pageUp},
    {GDK_KEY_Page_Down, KeyCode::pageDown, FunctionKey::pageDown},
    {GDK_KEY_Left, KeyCode::leftArrow, FunctionKey::leftArrow},
    {GDK_KEY_KP_Left, KeyCode::leftArrow, FunctionKey::leftArrow},
    {GDK_KEY_Right, KeyCode::rightArrow, FunctionKey::rightArrow},
    {GDK_KEY_KP_Right, KeyCode::rightArrow, FunctionKey::rightArrow},
    {GDK_KEY_Up, KeyCode::upArrow, FunctionKey::upArrow},
    {GDK_KEY_KP_Up, KeyCode::upArrow, FunctionKey::upArrow},
    {GDK_KEY_Down, KeyCode::downArrow, FunctionKey::downArrow},
    {GDK_KEY_KP_Down, KeyCode::downArrow, FunctionKey::downArrow},
    {GDK_KEY_F1, KeyCode::f1, 0xF704},
    {GDK_KEY_F2, KeyCode::f2, 0xF705},
    {GDK_KEY_F3, KeyCode::f3, 0xF706},
    {GDK_KEY_F4, KeyCode::f4, 0xF707},
    {GDK_KEY_F5, KeyCode::f5, 0xF708},
    {GDK_KEY_F6, KeyCode::f6, 0xF709},
    {GDK_KEY_F7, KeyCode::f7, 0xF70A},
    {GDK_KEY_F8, KeyCode::f8, 0xF70B},
};

}  // namespace

ModifierFlags modifiersFrom(GdkModifierType state) {
    ModifierFlags flags = ModifierFlags::none;
    if (state & GDK_SHIFT_MASK) flags = flags | ModifierFlags::shift;
    if (state & GDK_LOCK_MASK) flags = flags | ModifierFlags::capsLock;
    if (state & GDK_CONTROL_MASK) flags = flags | ModifierFlags::command;
    if (state & GDK_ALT_MASK) flags = flags | ModifierFlags::option;
    if (state & GDK_SUPER_MASK) flags = flags | ModifierFlags::control;
    return flags;
}

bool isModifierKey(guint keyval) {
    switch (keyval) {
        case GDK_KEY_Shift_L:
        case GDK_KEY_Shift_R:
        case GDK_KEY_Control_L:
        case GDK_KEY_Control_R:
        case GDK_KEY_Alt_L:
        case GDK_KEY_Alt_R:
        case GDK_KEY_Meta_L:
        case GDK_KEY_Meta_R:
        case GDK_KEY_Super_L:
        case GDK_KEY_Super_R:
        case GDK_KEY_Caps_Lock:
        case GDK_KEY_ISO_Level3_Shift:
            return true;
        default:
            return false;
    }
}

Event keyEventFrom(GdkEvent* event, bool isRepeat) {
    const bool press = gdk_event_get_event_type(event) == GDK_KEY_PRESS;
    const guint keyval = gdk_key_event_get_keyval(event);
    Event e;
    e.timestamp = gdk_event_get_time(event) / 1000.0;
    e.modifierFlags = modifiersFrom(gdk_event_get_modifier_state(event));
    e.isARepeat = isRepeat;
    if (isModifierKey(keyval)) {
        e.type = Event::Type::flagsChanged;
        // The state is the one before the key: carry the key's own bit as after it.
        ModifierFlags bit = ModifierFlags::none;
        switch (keyval) {
            case GDK_KEY_Shift_L:
            case GDK_KEY_Shift_R:
                bit = ModifierFlags::shift;
                break;
            case GDK_KEY_Control_L:
            case GDK_KEY_Control_R:
                bit = ModifierFlags::command;
                break;
            case GDK_KEY_Alt_L:
            case GDK_KEY_Alt_R:
            case GDK_KEY_Meta_L:
            case GDK_KEY_Meta_R:
                bit = ModifierFlags::option;
                break;
            case GDK_KEY_Super_L:
            case GDK_KEY_Super_R:
                bit = ModifierFlags::control;
                break;
            default:
                break;
        }
        e.modifierFlags = press ? (e.modifierFlags | bit) : (e.modifierFlags & ~bit);
        return e;
    }
    e.type = press ? Event::Type::keyDown : Event::Type::keyUp;
    for (const auto& k : kNamedKeys) {
        if (k.keyval != keyval) continue;
        e.keyCode = k.code;
        e.characters = e.charactersIgnoringModifiers = utf8(k.character);
        if (keyval == GDK_KEY_ISO_Left_Tab)
            e.modifierFlags = e.modifierFlags | ModifierFlags::shift;
        if (k.character >= 0xF700) e.modifierFlags = e.modifierFlags | ModifierFlags::function;
        return e;
    }
    const gunichar c = gdk_keyval_to_unicode(keyval);
    if (c != 0) {
        e.characters = e.charactersIgnoringModifiers = utf8(c);
        e.keyCode = keyCodeForCharacter(g_unichar_tolower(c));
    } else {
        e.keyCode = 0xFFFF;
    }
    return e;
}

}  // namespace dudodozo::platform::ui::gtk
