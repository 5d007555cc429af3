// Event: a mouse, key or scroll event in AppKit's terms.
//
// Modifier bits and key codes are AppKit's, so masks such as 0x1E0000 keep their meaning. On
// Linux, Command is the Ctrl key, Option is Alt and Control is Super: a backend maps the keys it
// sees to these bits (Ctrl sets `command`), and menus show the Linux names.
// Locations are in window coordinates (origin at the bottom left, y up), as locationInWindow.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/Geometry.h"

namespace dudodozo::platform::ui {

class Window;

enum class ModifierFlags : std::uint64_t {
    none = 0,
    capsLock = 1ull << 16,
    shift = 1ull << 17,
    control = 1ull << 18,  // the Super key on Linux
    option = 1ull << 19,   // Alt
    command = 1ull << 20,  // Ctrl
    numericPad = 1ull << 21,
    help = 1ull << 22,
    function = 1ull << 23,
    deviceIndependentFlagsMask = 0xFFFF0000ull,
};

constexpr ModifierFlags operator|(ModifierFlags a, ModifierFlags b) {
    return static_cast<ModifierFlags>(static_cast<std::uint64_t>(a) |
                                      static_cast<std::uint64_t>(b));
}
constexpr ModifierFlags operator&(ModifierFlags a, ModifierFlags b) {
    return static_cast<ModifierFlags>(static_cast<std::uint64_t>(a) &
                                      static_cast<std::uint64_t>(b));
}
constexpr ModifierFlags operator~(ModifierFlags a) {
    return static_cast<ModifierFlags>(~static_cast<std::uint64_t>(a));
}
constexpr bool has(ModifierFlags set, ModifierFlags flag) {
    return (static_cast<std::uint64_t>(set) & static_cast<std::uint64_t>(flag)) != 0;
}
// The modifiers that decide a key equivalent: shift, control, option and command.
constexpr ModifierFlags keyEquivalentModifiers(ModifierFlags flags) {
    return flags & (ModifierFlags::shift | ModifierFlags::control | ModifierFlags::option |
                    ModifierFlags::command);
}

// The macOS virtual key codes the interface uses.
namespace KeyCode {
inline constexpr std::uint16_t a = 0, s = 1, d = 2, f = 3, h = 4, g = 5, z = 6, x = 7, c = 8, v = 9;
inline constexpr std::uint16_t b = 11, q = 12, w = 13, e = 14, r = 15, y = 16, t = 17;
inline constexpr std::uint16_t o = 31, u = 32, i = 34, p = 35, l = 37, j = 38, k = 40, n = 45,
                               m = 46;
inline constexpr std::uint16_t returnKey = 36, tab = 48, space = 49, deleteKey = 51, escape = 53;
inline constexpr std::uint16_t forwardDelete = 117, home = 115, end = 119, pageUp = 116,
                               pageDown = 121;
inline constexpr std::uint16_t leftArrow = 123, rightArrow = 124, downArrow = 125, upArrow = 126;
inline constexpr std::uint16_t keypadEnter = 76;
inline constexpr std::uint16_t f1 = 122, f2 = 120, f3 = 99, f4 = 118, f5 = 96, f6 = 97, f7 = 98,
                               f8 = 100;
}  // namespace KeyCode

// The key code of a character typed without modifiers (US layout); 0xFFFF when none.
std::uint16_t keyCodeForCharacter(char32_t c);

// Private-use characters AppKit gives to function keys.
namespace FunctionKey {
inline constexpr char32_t upArrow = 0xF700, downArrow = 0xF701, leftArrow = 0xF702,
                          rightArrow = 0xF703;
inline constexpr char32_t deleteForward = 0xF728, home = 0xF729, end = 0xF72B, pageUp = 0xF72C,
                          pageDown = 0xF72D;
}  // namespace FunctionKey

class Event {
  public:
    enum class Type {
        leftMouseDown,
        leftMouseUp,
        rightMouseDown,
        rightMouseUp,
        otherMouseDown,
        otherMouseUp,
        mouseMoved,
        leftMouseDragged,
        rightMouseDragged,
        otherMouseDragged,
        mouseEntered,
        mouseExited,
        cursorUpdate,
        keyDown,
        keyUp,
        flagsChanged,
        scrollWheel,
        magnify,
    };
    enum class Phase { none, began, changed, ended, cancelled, mayBegin };

    Type type = Type::mouseMoved;
    Point locationInWindow;
    ModifierFlags modifierFlags = ModifierFlags::none;
    double timestamp = 0;
    Window* window = nullptr;
    int clickCount = 0;
    int buttonNumber = 0;
    // Keys: UTF-8 text the key produced with and without modifiers (AppKit's private-use
    // characters for function keys), the key code, and whether it repeats.
    std::string characters;
    std::string charactersIgnoringModifiers;
    std::uint16_t keyCode = 0;
    bool isARepeat = false;
    // Scrolling: deltas in points (precise) or lines, y positive when the content moves down.
    double scrollingDeltaX = 0;
    double scrollingDeltaY = 0;
    bool hasPreciseScrollingDeltas = true;
    Phase phase = Phase::none;
    Phase momentumPhase = Phase::none;
    double magnification = 0;
    // Entered and exited: the tracking area's user info tag.
    int trackingNumber = 0;

    bool isMouseDown() const {
        return type == Type::leftMouseDown || type == Type::rightMouseDown ||
               type == Type::otherMouseDown;
    }
    bool isMouseUp() const {
        return type == Type::leftMouseUp || type == Type::rightMouseUp ||
               type == Type::otherMouseUp;
    }
    bool isDrag() const {
        return type == Type::leftMouseDragged || type == Type::rightMouseDragged ||
               type == Type::otherMouseDragged;
    }
    bool isKey() const {
        return type == Type::keyDown || type == Type::keyUp || type == Type::flagsChanged;
    }

    static Event mouse(Type type, Point locationInWindow, ModifierFlags flags = ModifierFlags::none,
                       int clickCount = 1);
    // A key down for a typed character or a named key; see keyCodeForCharacter.
    static Event key(Type type, const std::string& characters, std::uint16_t keyCode,
                     ModifierFlags flags = ModifierFlags::none);
};

// Whether a key down matches a key equivalent with its modifier mask: the same key (letters
// compared without case; an upper-case letter implies Shift) and exactly the same Shift, Super,
// Alt and Ctrl modifiers (Caps Lock, the keypad and function bits are ignored).
bool matchesKeyEquivalent(const Event& event, const std::string& keyEquivalent, ModifierFlags mask);

// The text a menu shows for a key equivalent on Linux: "Ctrl+Shift+Z", "Ctrl+Alt+S".
std::string keyEquivalentDisplay(const std::string& keyEquivalent, ModifierFlags flags);

}  // namespace dudodozo::platform::ui
