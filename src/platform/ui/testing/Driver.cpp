#include "platform/ui/testing/Driver.h"

#include <map>

#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui::testing {

namespace {

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

struct Named {
    std::uint16_t code;
    char32_t character;
};

const std::map<std::string, Named>& namedKeys() {
    static const std::map<std::string, Named> keys = {
        {"Return", {KeyCode::returnKey, '\r'}},
        {"Enter", {KeyCode::keypadEnter, 3}},
        {"Escape", {KeyCode::escape, 0x1B}},
        {"Tab", {KeyCode::tab, '\t'}},
        {"Space", {KeyCode::space, ' '}},
        {"Delete", {KeyCode::deleteKey, 0x7F}},
        {"ForwardDelete", {KeyCode::forwardDelete, FunctionKey::deleteForward}},
        {"Left", {KeyCode::leftArrow, FunctionKey::leftArrow}},
        {"Right", {KeyCode::rightArrow, FunctionKey::rightArrow}},
        {"Up", {KeyCode::upArrow, FunctionKey::upArrow}},
        {"Down", {KeyCode::downArrow, FunctionKey::downArrow}},
        {"Home", {KeyCode::home, FunctionKey::home}},
        {"End", {KeyCode::end, FunctionKey::end}},
        {"PageUp", {KeyCode::pageUp, FunctionKey::pageUp}},
        {"PageDown", {KeyCode::pageDown, FunctionKey::pageDown}},
    };
    return keys;
}

// Decodes UTF-8 text into code points.
std::vector<char32_t> codePoints(const std::string& s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        char32_t c = n == 0 ? b : (b & (0x3F >> n));
        for (int k = 1; k <= n && i + k < s.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(n) + 1;
    }
    return out;
}

}  // namespace

Point Driver::centerOf(const View& view) {
    Rect r = view.convertTo(view.visibleRect(), nullptr);
    return {r.midX(), r.midY()};
}

Event Driver::keyEvent(Event::Type type, const std::string& name, ModifierFlags flags) {
    Event e;
    e.type = type;
    e.modifierFlags = flags;
    auto it = namedKeys().find(name);
    if (it != namedKeys().end()) {
        e.keyCode = it->second.code;
        e.characters = e.charactersIgnoringModifiers = utf8(it->second.character);
        return e;
    }
    auto cps = codePoints(name);
    char32_t c = cps.empty() ? 0 : cps.front();
    e.keyCode = keyCodeForCharacter(c);
    e.charactersIgnoringModifiers = utf8(c);
    e.characters = e.charactersIgnoringModifiers;
    if (c < 128 && std::isupper(static_cast<int>(c)))
        e.modifierFlags = e.modifierFlags | ModifierFlags::shift;
    return e;
}

void Driver::send(Event event) {
    event.window = window_;
    event.timestamp = (time_ += 0.05);
    window_->layoutIfNeeded();
    Application::shared().sendEvent(event);
}

void Driver::mouseDown(Point p, ModifierFlags flags, int clickCount) {
    send(Event::mouse(Event::Type::leftMouseDown, p, flags, clickCount));
}

void Driver::mouseDragged(Point p, ModifierFlags flags) {
    send(Event::mouse(Event::Type::leftMouseDragged, p, flags, 1));
}

void Driver::mouseUp(Point p, ModifierFlags flags, int clickCount) {
    send(Event::mouse(Event::Type::leftMouseUp, p, flags, clickCount));
}

void Driver::click(Point p, ModifierFlags flags, int clickCount) {
    for (int i = 1; i <= clickCount; ++i) {
        mouseDown(p, flags, i);
        mouseUp(p, flags, i);
    }
}

void Driver::click(const View& view, ModifierFlags flags, int clickCount) {
    window_->layoutIfNeeded();
    click(centerOf(view), flags, clickCount);
}

void Driver::rightClick(Point p) {
    send(Event::mouse(Event::Type::rightMouseDown, p));
    send(Event::mouse(Event::Type::rightMouseUp, p));
}

void Driver::rightClick(const View& view) {
    window_->layoutIfNeeded();
    rightClick(centerOf(view));
}

void Driver::drag(Point from, Point to, int steps, ModifierFlags flags) {
    mouseDown(from, flags);
    for (int i = 1; i <= steps; ++i) {
        double t = static_cast<double>(i) / steps;
        mouseDragged({from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t}, flags);
    }
    mouseUp(to, flags);
}

void Driver::hover(Point p) {
    send(Event::mouse(Event::Type::mouseMoved, p, ModifierFlags::none, 0));
}

void Driver::hover(const View& view) {
    window_->layoutIfNeeded();
    hover(centerOf(view));
}

void Driver::scroll(Point p, double dx, double dy, bool precise) {
    Event e = Event::mouse(Event::Type::scrollWheel, p, ModifierFlags::none, 0);
    e.scrollingDeltaX = dx;
    e.scrollingDeltaY = dy;
    e.hasPreciseScrollingDeltas = precise;
    send(e);
}

void Driver::scroll(const View& view, double dx, double dy, bool precise) {
    window_->layoutIfNeeded();
    scroll(centerOf(view), dx, dy, precise);
}

bool Driver::drop(Pasteboard& pasteboard, Point from, Point to, DragOperation mask) {
    DraggingInfo info{&pasteboard, from, mask, 1};
    for (int i = 0; i <= 4; ++i) {
        double t = i / 4.0;
        info.draggingLocation = {from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t};
        window_->draggingUpdated(info);
    }
    return window_->performDragOperation(info);
}

void Driver::keyDown(const std::string& name, ModifierFlags flags) {
    send(keyEvent(Event::Type::keyDown, name, flags));
}

void Driver::keyUp(const std::string& name, ModifierFlags flags) {
    send(keyEvent(Event::Type::keyUp, name, flags));
}

void Driver::key(const std::string& name, ModifierFlags flags) {
    keyDown(name, flags);
    keyUp(name, flags);
}

void Driver::type(const std::string& text) {
    for (char32_t c : codePoints(text)) {
        if (c == '\n') {
            key("Return");
            continue;
        }
        Event down = keyEvent(Event::Type::keyDown, utf8(c), ModifierFlags::none);
        send(down);
        Event up = down;
        up.type = Event::Type::keyUp;
        send(up);
    }
}

}  // namespace dudodozo::platform::ui::testing
