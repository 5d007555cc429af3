#include "platform/ui/Event.h"

#include <cctype>
#include <map>

namespace dudodozo::platform::ui {

std::uint16_t keyCodeForCharacter(char32_t c) {
    static const std::map<char32_t, std::uint16_t> codes = {
        {'a', 0},
        {'s', 1},
        {'d', 2},
        {'f', 3},
        {'h', 4},
        {'g', 5},
        {'z', 6},
        {'x', 7},
        {'c', 8},
        {'v', 9},
        {'b', 11},
        {'q', 12},
        {'w', 13},
        {'e', 14},
        {'r', 15},
        {'y', 16},
        {'t', 17},
        {'1', 18},
        {'2', 19},
        {'3', 20},
        {'4', 21},
        {'6', 22},
        {'5', 23},
        {'=', 24},
        {'9', 25},
        {'7', 26},
        {'-', 27},
        {'8', 28},
        {'0', 29},
        {']', 30},
        {'o', 31},
        {'u', 32},
        {'[', 33},
        {'i', 34},
        {'p', 35},
        {'\r', 36},
        {'l', 37},
        {'j', 38},
        {'\'', 39},
        {'k', 40},
        {';', 41},
        {'\\', 42},
        {',', 43},
        {'/', 44},
        {'n', 45},
        {'m', 46},
        {'.', 47},
        {'\t', 48},
        {' ', 49},
        {'`', 50},
        {0x7F, 51},
        {0x1B, 53},
        {FunctionKey::leftArrow, 123},
        {FunctionKey::rightArrow, 124},
        {FunctionKey::downArrow, 125},
        {FunctionKey::upArrow, 126},
        {FunctionKey::deleteForward, 117},
        {FunctionKey::home, 115},
        {FunctionKey::end, 119},
        {FunctionKey::pageUp, 116},
        {FunctionKey::pageDown, 121},
    };
    char32_t lower = c < 128 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c;
    auto it = codes.find(lower);
    return it == codes.end() ? 0xFFFF : it->second;
}

Event Event::mouse(Type type, Point location, ModifierFlags flags, int clickCount) {
    Event e;
    e.type = type;
    e.locationInWindow = location;
    e.modifierFlags = flags;
    e.clickCount = clickCount;
    e.buttonNumber = (type == Type::rightMouseDown || type == Type::rightMouseUp ||
                      type == Type::rightMouseDragged)
                         ? 1
                     : (type == Type::otherMouseDown || type == Type::otherMouseUp ||
                        type == Type::otherMouseDragged)
                         ? 2
                         : 0;
    return e;
}

Event Event::key(Type type, const std::string& characters, std::uint16_t keyCode,
                 ModifierFlags flags) {
    Event e;
    e.type = type;
    e.characters = characters;
    e.charactersIgnoringModifiers = characters;
    e.keyCode = keyCode;
    e.modifierFlags = flags;
    return e;
}

namespace {

// Decodes the first character of UTF-8 text.
char32_t firstCharacter(const std::string& s) {
    if (s.empty()) return 0;
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) return b;
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    char32_t c = b & (0x3F >> n);
    for (int i = 1; i <= n && i < static_cast<int>(s.size()); ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return c;
}

}  // namespace

bool matchesKeyEquivalent(const Event& event, const std::string& keyEquivalent,
                          ModifierFlags mask) {
    if (keyEquivalent.empty() || event.type != Event::Type::keyDown) return false;
    char32_t want = firstCharacter(keyEquivalent);
    ModifierFlags required = keyEquivalentModifiers(mask);
    if (want < 128 && std::isupper(static_cast<int>(want))) {
        required = required | ModifierFlags::shift;
        want = static_cast<char32_t>(std::tolower(static_cast<int>(want)));
    }
    if (keyEquivalentModifiers(event.modifierFlags) != required) return false;
    char32_t got = firstCharacter(event.charactersIgnoringModifiers);
    if (got < 128) got = static_cast<char32_t>(std::tolower(static_cast<int>(got)));
    // Backspace arrives as DEL (0x7F); AppKit spells the key equivalent with either.
    if (want == 0x08) want = 0x7F;
    return got == want;
}

std::string keyEquivalentDisplay(const std::string& keyEquivalent, ModifierFlags flags) {
    if (keyEquivalent.empty()) return "";
    char32_t c = firstCharacter(keyEquivalent);
    bool impliedShift = c < 128 && std::isupper(static_cast<int>(c));
    std::string key;
    switch (c) {
        case '\r':
            key = "Return";
            break;
        case 0x1B:
            key = "Escape";
            break;
        case '\t':
            key = "Tab";
            break;
        case ' ':
            key = "Space";
            break;
        case 0x08:
        case 0x7F:
            key = "Backspace";
            break;
        case FunctionKey::deleteForward:
            key = "Delete";
            break;
        case FunctionKey::upArrow:
            key = "Up";
            break;
        case FunctionKey::downArrow:
            key = "Down";
            break;
        case FunctionKey::leftArrow:
            key = "Left";
            break;
        case FunctionKey::rightArrow:
            key = "Right";
            break;
        case FunctionKey::home:
            key = "Home";
            break;
        case FunctionKey::end:
            key = "End";
            break;
        case FunctionKey::pageUp:
            key = "Page Up";
            break;
        case FunctionKey::pageDown:
            key = "Page Down";
            break;
        default:
            if (c < 128)
                key = std::string(1, static_cast<char>(std::toupper(static_cast<int>(c))));
            else
                key = keyEquivalent;
    }
    std::string text;
    if (has(flags, ModifierFlags::command)) text += "Ctrl+";
    if (has(flags, ModifierFlags::control)) text += "Super+";
    if (has(flags, ModifierFlags::option)) text += "Alt+";
    if (has(flags, ModifierFlags::shift) || impliedShift) text += "Shift+";
    return text + key;
}

}  // namespace dudodozo::platform::ui
