#include "platform/ui/Responder.h"

namespace dudodozo::platform::ui {

#define CORVANTIS_PASS(name)                                      \
    void Responder::name(const Event& event) {                    \
        if (Responder* next = nextResponder()) next->name(event); \
    }
CORVANTIS_PASS(mouseDown)
CORVANTIS_PASS(mouseDragged)
CORVANTIS_PASS(mouseUp)
CORVANTIS_PASS(rightMouseDown)
CORVANTIS_PASS(rightMouseDragged)
CORVANTIS_PASS(rightMouseUp)
CORVANTIS_PASS(otherMouseDown)
CORVANTIS_PASS(otherMouseDragged)
CORVANTIS_PASS(otherMouseUp)
CORVANTIS_PASS(mouseMoved)
CORVANTIS_PASS(mouseEntered)
CORVANTIS_PASS(mouseExited)
CORVANTIS_PASS(cursorUpdate)
CORVANTIS_PASS(scrollWheel)
CORVANTIS_PASS(magnify)
CORVANTIS_PASS(keyDown)
CORVANTIS_PASS(keyUp)
CORVANTIS_PASS(flagsChanged)
#undef CORVANTIS_PASS

bool Responder::performKeyEquivalent(const Event&) {
    return false;
}

void Responder::insertText(const std::string& text) {
    if (Responder* next = nextResponder()) next->insertText(text);
}

bool Responder::doCommand(const std::string& selector) {
    return tryToPerform(selector, this);
}

std::string commandForKeyEvent(const Event& event) {
    using K = ModifierFlags;
    bool shift = has(event.modifierFlags, K::shift);
    bool command = has(event.modifierFlags, K::command);
    bool option = has(event.modifierFlags, K::option);
    switch (event.keyCode) {
        case KeyCode::returnKey:
        case KeyCode::keypadEnter:
            return "insertNewline:";
        case KeyCode::tab:
            return shift ? "insertBacktab:" : "insertTab:";
        case KeyCode::escape:
            return "cancelOperation:";
        case KeyCode::deleteKey:
            return option ? "deleteWordBackward:" : "deleteBackward:";
        case KeyCode::forwardDelete:
            return "deleteForward:";
        case KeyCode::leftArrow:
            if (command)
                return shift ? "moveToBeginningOfLineAndModifySelection:"
                             : "moveToBeginningOfLine:";
            return shift ? "moveLeftAndModifySelection:" : option ? "moveWordLeft:" : "moveLeft:";
        case KeyCode::rightArrow:
            if (command) return shift ? "moveToEndOfLineAndModifySelection:" : "moveToEndOfLine:";
            return shift    ? "moveRightAndModifySelection:"
                   : option ? "moveWordRight:"
                            : "moveRight:";
        case KeyCode::upArrow:
            if (command) return "moveToBeginningOfDocument:";
            return shift ? "moveUpAndModifySelection:" : "moveUp:";
        case KeyCode::downArrow:
            if (command) return "moveToEndOfDocument:";
            return shift ? "moveDownAndModifySelection:" : "moveDown:";
        case KeyCode::home:
            return "scrollToBeginningOfDocument:";
        case KeyCode::end:
            return "scrollToEndOfDocument:";
        case KeyCode::pageUp:
            return "scrollPageUp:";
        case KeyCode::pageDown:
            return "scrollPageDown:";
        default:
            break;
    }
    if (command && event.charactersIgnoringModifiers == "a") return "selectAll:";
    return "";
}

void Responder::interpretKeyEvent(const Event& event) {
    std::string command = commandForKeyEvent(event);
    if (!command.empty()) {
        if (!doCommand(command))
            if (Responder* next = nextResponder()) next->keyDown(event);
        return;
    }
    bool modified = has(event.modifierFlags, ModifierFlags::command) ||
                    has(event.modifierFlags, ModifierFlags::control);
    if (!modified && !event.characters.empty() &&
        static_cast<unsigned char>(event.characters[0]) >= 0x20 && event.characters[0] != 0x7F)
        insertText(event.characters);
    else if (Responder* next = nextResponder())
        next->keyDown(event);
}

bool Responder::performAction(const std::string& action, Responder* sender) {
    auto it = actions_.find(action);
    if (it == actions_.end()) return false;
    auto handler = it->second;  // the handler may replace itself
    handler(sender);
    return true;
}

bool Responder::respondsToAction(const std::string& action) const {
    return actions_.contains(action);
}

Responder* Responder::targetForAction(const std::string& action) {
    for (Responder* r = this; r; r = r->nextResponder())
        if (r->respondsToAction(action)) return r;
    return nullptr;
}

bool Responder::tryToPerform(const std::string& action, Responder* sender) {
    for (Responder* r = this; r; r = r->nextResponder())
        if (r->respondsToAction(action) && r->performAction(action, sender)) return true;
    return false;
}

void Responder::setActionHandler(const std::string& action,
                                 std::function<void(Responder*)> handler) {
    actions_[action] = std::move(handler);
}

void Responder::removeActionHandler(const std::string& action) {
    actions_.erase(action);
}

bool Responder::validateMenuItem(MenuItem&) {
    return true;
}

}  // namespace dudodozo::platform::ui
