// TrackingArea and Cursor: where a view wants to hear of the pointer, and what the pointer shows.
//
// The window keeps, for the pointer's last position, which tracking areas it is inside: moving
// across an edge sends mouseEntered/mouseExited to the area's owner, moving inside one that asks
// for it sends mouseMoved, and one that asks for cursor updates gets cursorUpdate, whose handler
// sets the cursor (Cursor::set). Cursor rectangles of views (addCursorRect) apply where no area's
// owner set a cursor. Headless, Cursor::current() tells what is shown; a backend maps the kind to
// its own cursor by name.
#pragma once

#include <string>

#include "platform/ui/Geometry.h"

namespace dudodozo::platform::ui {

class Responder;

class Cursor {
  public:
    enum class Kind {
        arrow,
        iBeam,
        pointingHand,
        openHand,
        closedHand,
        crosshair,
        resizeLeftRight,
        resizeUpDown,
        resizeLeft,
        resizeRight,
        resizeUp,
        resizeDown,
        operationNotAllowed,
        dragCopy,
        dragLink,
        contextualMenu,
    };
    constexpr explicit Cursor(Kind kind = Kind::arrow) : kind_(kind) {}
    static Cursor arrow() { return Cursor(Kind::arrow); }
    static Cursor iBeam() { return Cursor(Kind::iBeam); }
    static Cursor pointingHand() { return Cursor(Kind::pointingHand); }
    static Cursor openHand() { return Cursor(Kind::openHand); }
    static Cursor closedHand() { return Cursor(Kind::closedHand); }
    static Cursor crosshair() { return Cursor(Kind::crosshair); }
    static Cursor resizeLeftRight() { return Cursor(Kind::resizeLeftRight); }
    static Cursor resizeUpDown() { return Cursor(Kind::resizeUpDown); }
    static Cursor operationNotAllowed() { return Cursor(Kind::operationNotAllowed); }

    Kind kind() const { return kind_; }
    // The CSS cursor name a toolkit knows ("default", "text", "pointer", "col-resize").
    std::string cssName() const;
    // Shows this cursor.
    void set() const;
    static Cursor current();
    bool operator==(const Cursor&) const = default;

  private:
    Kind kind_;
};

class TrackingArea {
  public:
    enum Options : unsigned {
        mouseEnteredAndExited = 0x01,
        mouseMoved = 0x02,
        cursorUpdate = 0x04,
        activeWhenFirstResponder = 0x10,
        activeInKeyWindow = 0x20,
        activeInActiveApp = 0x40,
        activeAlways = 0x80,
        assumeInside = 0x100,
        inVisibleRect = 0x200,
        enabledDuringMouseDrag = 0x400,
    };

    // `rect` is in the owning view's coordinates (ignored with inVisibleRect); `owner` receives
    // the events and must outlive the area's use; `userInfo` is echoed in the events.
    TrackingArea(Rect rect, unsigned options, Responder* owner, int userInfo = 0)
        : rect_(rect), options_(options), owner_(owner), userInfo_(userInfo) {}

    Rect rect() const { return rect_; }
    unsigned options() const { return options_; }
    Responder* owner() const { return owner_; }
    int userInfo() const { return userInfo_; }

  private:
    Rect rect_;
    unsigned options_;
    Responder* owner_;
    int userInfo_;
};

}  // namespace dudodozo::platform::ui
