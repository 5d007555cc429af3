// testing::Driver: sends real events to a window, as a user at the keyboard and pointer would,
// through Application::sendEvent (local monitors, then Window::sendEvent).
//
// Points are in window coordinates (origin bottom left) unless a view is given: then the centre
// of the view's visible part. The window lays out before each pointer event, so frames are
// current. Keys are named as on the keyboard: single characters ("d", "A", ","), or "Return",
// "Escape", "Tab", "Space", "Delete" (backspace), "ForwardDelete", "Left", "Right", "Up",
// "Down", "Home", "End", "PageUp", "PageDown". Modifiers are AppKit's bits (command is Ctrl).
#pragma once

#include <string>

#include "platform/ui/DragTypes.h"
#include "platform/ui/Event.h"
#include "platform/ui/Geometry.h"

namespace dudodozo::platform::ui {
class View;
class Window;
}  // namespace dudodozo::platform::ui

namespace dudodozo::platform::ui::testing {

class Driver {
  public:
    explicit Driver(Window& window) : window_(&window) {}

    void click(Point point, ModifierFlags flags = ModifierFlags::none, int clickCount = 1);
    void click(const View& view, ModifierFlags flags = ModifierFlags::none, int clickCount = 1);
    void doubleClick(const View& view) { click(view, ModifierFlags::none, 2); }
    void rightClick(Point point);
    void rightClick(const View& view);
    void mouseDown(Point point, ModifierFlags flags = ModifierFlags::none, int clickCount = 1);
    void mouseDragged(Point point, ModifierFlags flags = ModifierFlags::none);
    void mouseUp(Point point, ModifierFlags flags = ModifierFlags::none, int clickCount = 1);
    // Press at `from`, `steps` drags on the straight line, release at `to`.
    void drag(Point from, Point to, int steps = 4, ModifierFlags flags = ModifierFlags::none);
    void hover(Point point);
    void hover(const View& view);
    void scroll(Point point, double deltaX, double deltaY, bool precise = true);
    void scroll(const View& view, double deltaX, double deltaY, bool precise = true);
    // A key down and up.
    void key(const std::string& name, ModifierFlags flags = ModifierFlags::none);
    void keyDown(const std::string& name, ModifierFlags flags = ModifierFlags::none);
    void keyUp(const std::string& name, ModifierFlags flags = ModifierFlags::none);
    // Drags data over the window from `from` to `to` and drops it there; answers whether the
    // destination took it.
    bool drop(Pasteboard& pasteboard, Point from, Point to,
              DragOperation mask = DragOperation::every);

    // Types each character of UTF-8 text as a key press.
    void type(const std::string& text);

    // The centre of a view's visible part in window coordinates.
    static Point centerOf(const View& view);
    // The key event a key name makes.
    static Event keyEvent(Event::Type type, const std::string& name, ModifierFlags flags);

  private:
    void send(Event event);
    Window* window_;
    double time_ = 0;
};

}  // namespace dudodozo::platform::ui::testing
