// Responder: an object in the responder chain (views, view controllers, windows, the
// application), as NSResponder.
//
// Events a responder does not handle go to its next responder: a view's is its view controller
// (when it has one) or its superview, the content view's is its window, a window's is its window
// controller, then the application. Key events end at the window, which runs the end of the key
// chain (see Window::keyDown).
//
// Actions by name ("copy:", "undo:") travel the same chain: a responder handles an action when
// it has a handler for it (setActionHandler) or overrides performAction.
//
// Responders live on the interface's thread and are not copied.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/ui/Event.h"

namespace dudodozo::platform::ui {

class MenuItem;

class Responder {
  public:
    Responder() = default;
    virtual ~Responder() = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    virtual Responder* nextResponder() const { return next_; }
    void setNextResponder(Responder* next) { next_ = next; }

    virtual bool acceptsFirstResponder() const { return false; }
    // Asked when the window makes this the first responder, or takes that away; false refuses.
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }

    // Each passes the event to the next responder unless overridden.
    virtual void mouseDown(const Event& event);
    virtual void mouseDragged(const Event& event);
    virtual void mouseUp(const Event& event);
    virtual void rightMouseDown(const Event& event);
    virtual void rightMouseDragged(const Event& event);
    virtual void rightMouseUp(const Event& event);
    virtual void otherMouseDown(const Event& event);
    virtual void otherMouseDragged(const Event& event);
    virtual void otherMouseUp(const Event& event);
    virtual void mouseMoved(const Event& event);
    virtual void mouseEntered(const Event& event);
    virtual void mouseExited(const Event& event);
    virtual void cursorUpdate(const Event& event);
    virtual void scrollWheel(const Event& event);
    virtual void magnify(const Event& event);
    virtual void keyDown(const Event& event);
    virtual void keyUp(const Event& event);
    virtual void flagsChanged(const Event& event);

    // Key equivalents: true when handled. Views ask their subviews; the default declines.
    virtual bool performKeyEquivalent(const Event& event);

    // Text input after key interpretation: insertText and commands by name ("insertNewline:",
    // "cancelOperation:", "insertTab:", "deleteBackward:", "moveLeft:"). insertText goes to the
    // next responder unless overridden; doCommand answers whether it was handled (by default:
    // whether a responder of the chain has an action of that name).
    virtual void insertText(const std::string& text);
    virtual bool doCommand(const std::string& selector);
    // Turns a key down into insertText or doCommand, as interpretKeyEvents; a command nobody
    // handles sends the key on to the next responder (so Tab and Return reach the window).
    void interpretKeyEvent(const Event& event);

    // Actions by name. performAction answers whether this responder handled it.
    virtual bool performAction(const std::string& action, Responder* sender);
    virtual bool respondsToAction(const std::string& action) const;
    // Asks this responder and then its chain; true when one handled it.
    bool tryToPerform(const std::string& action, Responder* sender);
    // The responder in the chain from this one that handles `action`, or nullptr.
    Responder* targetForAction(const std::string& action);
    void setActionHandler(const std::string& action,
                          std::function<void(Responder* sender)> handler);
    void removeActionHandler(const std::string& action);
    // Validation of a menu item whose action this responder handles (enabled unless overridden).
    virtual bool validateMenuItem(MenuItem& item);

  private:
    Responder* next_ = nullptr;
    std::map<std::string, std::function<void(Responder*)>> actions_;
};

// The command name a key down maps to for text input ("insertNewline:"), or empty when the key
// inserts text.
std::string commandForKeyEvent(const Event& event);

}  // namespace dudodozo::platform::ui
