// Window: a top-level rectangle holding a content view, as NSWindow.
//
// The frame is in global coordinates with the origin at the bottom left of the main screen (y
// up), as AppKit's; on Wayland a backend treats positions and levels as requests and this model
// frame stays authoritative. Without a backend (headless) nothing is shown: the window lays out,
// dispatches and renders (renderToImage) all the same.
//
// Dispatch (sendEvent) follows AppKit:
// - Mouse: the press goes to the deepest view under it (hitTest, topmost sibling first), which
//   becomes first responder when it accepts it; drags and the release go to that same view until
//   the release. A right press goes to the hit view, whose default shows its context menu.
//   Movement updates tracking areas, cursor and tooltip.
// - Keys: the application's local monitors first (Application::sendEvent); then, with Ctrl
//   (command) or Super (control), key equivalents over the window's views, then the main menu;
//   then the first responder and its chain; at the end of the chain (keyDown here) key
//   equivalents without modifiers (Return, Escape), then the Tab key-view loop, then a beep.
// - While a sheet is attached, events for the parent go to the sheet (input is exclusive).
//
// Windows live on the interface's thread; the application holds every window that is on screen.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/Bitmap.h"
#include "platform/ui/Color.h"
#include "platform/ui/DragTypes.h"
#include "platform/ui/Event.h"
#include "platform/ui/Responder.h"
#include "platform/ui/TrackingArea.h"
#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

class Menu;
class MenuItem;
class WindowController;
class ViewController;
class Screen;
class Window;

// Style mask bits (AppKit's values).
enum class StyleMask : unsigned {
    borderless = 0,
    titled = 1u << 0,
    closable = 1u << 1,
    miniaturizable = 1u << 2,
    resizable = 1u << 3,
    utilityWindow = 1u << 4,
    docModalWindow = 1u << 6,
    nonactivatingPanel = 1u << 7,
    hudWindow = 1u << 13,
    fullScreen = 1u << 14,
    fullSizeContentView = 1u << 15,
};
constexpr StyleMask operator|(StyleMask a, StyleMask b) {
    return static_cast<StyleMask>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(StyleMask set, StyleMask bit) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(bit)) != 0;
}

// Window levels (AppKit's values).
namespace WindowLevel {
inline constexpr int normal = 0;
inline constexpr int floating = 3;
inline constexpr int modalPanel = 8;
inline constexpr int mainMenu = 24;
inline constexpr int statusBar = 25;
inline constexpr int popUpMenu = 101;
inline constexpr int screenSaver = 1000;
}  // namespace WindowLevel

// Modal responses (AppKit's values).
namespace ModalResponse {
inline constexpr int ok = 1;
inline constexpr int cancel = 0;
inline constexpr int stop = -1000;
inline constexpr int abort = -1001;
inline constexpr int continueResponse = -1002;
inline constexpr int alertFirstButtonReturn = 1000;
inline constexpr int alertSecondButtonReturn = 1001;
inline constexpr int alertThirdButtonReturn = 1002;
}  // namespace ModalResponse

// What a backend paints the hosted native views with; see View::isHostedNativeView.
struct RenderHooks {
    // Paints a hosted view's native widget into the context (already in the view's bounds
    // coordinates). Unset: the view's draw() paints it.
    std::function<void(View&, GraphicsContext&)> hostedView;
};

// The seam to an on-screen backend: the model tells it what changed; it never decides.
class WindowBackend {
  public:
    virtual ~WindowBackend() = default;
    enum class Change {
        frame,
        title,
        visibility,
        key,
        firstResponder,
        level,
        display,
        cursor,
        appearance,
        sheet,
        style,
        menu
    };
    virtual void windowChanged(Window& window, Change change) = 0;
    // Shows a context or pop-up menu at `location` (window coordinates) for `view`; answers
    // false to leave it to the headless record (Window::presentedMenu).
    virtual bool presentMenu(Window& window, const std::shared_ptr<Menu>& menu, Point location,
                             View* view) {
        (void)window, (void)menu, (void)location, (void)view;
        return false;
    }
};

class Window : public Responder, public std::enable_shared_from_this<Window> {
  public:
    // `contentRect` in global coordinates (origin bottom left).
    explicit Window(Rect contentRect = {0, 0, 480, 360}, StyleMask style = StyleMask::titled |
                                                                           StyleMask::closable |
                                                                           StyleMask::resizable);
    ~Window() override;

    // ---- Content and geometry ----
    const std::shared_ptr<View>& contentView() const { return contentView_; }
    void setContentView(std::shared_ptr<View> view);
    ViewController* contentViewController() const { return contentViewController_.get(); }
    void setContentViewController(std::shared_ptr<ViewController> controller);
    Rect frame() const { return frame_; }
    void setFrame(const Rect& frame, bool display = true);
    void setFrameOrigin(Point origin) { setFrame(Rect{origin, frame_.size}); }
    // Frame autosave, as NSWindow's frameAutosaveName: the frame is kept in the standard user
    // defaults under "NSWindow Frame <name>" (the frame and its screen's frame, "x y w h sx sy sw
    // sh"). Naming takes the kept frame at once when there is one that lies at least partly on a
    // screen; each later frame change is kept, once per turn of the main queue. False, changing
    // nothing, when another window uses the name; an empty name stops keeping the frame.
    bool setFrameAutosaveName(const std::string& name);
    const std::string& frameAutosaveName() const { return frameAutosaveName_; }
    void setContentSize(Size size);
    Rect contentRectForFrameRect(const Rect& frame) const;
    Rect frameRectForContentRect(const Rect& content) const;
    Rect contentLayoutRect() const;
    // The height of the drawn title bar (0 for borderless and full-size content windows).
    double titlebarHeight() const;
    Size minSize() const { return minSize_; }
    void setMinSize(Size size) { minSize_ = size; }
    Size maxSize() const { return maxSize_; }
    void setMaxSize(Size size) { maxSize_ = size; }
    void setContentMinSize(Size size);
    void center();
    Screen* screen() const;
    double backingScaleFactor() const;
    Point convertPointToScreen(Point p) const { return {p.x + frame_.minX(), p.y + frame_.minY()}; }
    Point convertPointFromScreen(Point p) const {
        return {p.x - frame_.minX(), p.y - frame_.minY()};
    }
    Rect convertRectToScreen(const Rect& r) const {
        return r.offsetBy(frame_.minX(), frame_.minY());
    }

    // ---- Style and state ----
    StyleMask styleMask() const { return style_; }
    void setStyleMask(StyleMask style);
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    int level() const { return level_; }
    void setLevel(int level);
    Color backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(Color color);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool value) { opaque_ = value; }
    bool hasShadow() const { return hasShadow_; }
    void setHasShadow(bool value) { hasShadow_ = value; }
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);
    bool ignoresMouseEvents() const { return ignoresMouseEvents_; }
    void setIgnoresMouseEvents(bool value) { ignoresMouseEvents_ = value; }
    bool isMovableByWindowBackground() const { return movableByBackground_; }
    void setMovableByWindowBackground(bool value) { movableByBackground_ = value; }
    bool acceptsMouseMovedEvents() const { return acceptsMouseMoved_; }
    void setAcceptsMouseMovedEvents(bool value) { acceptsMouseMoved_ = value; }
    unsigned collectionBehavior() const { return collectionBehavior_; }
    void setCollectionBehavior(unsigned value) { collectionBehavior_ = value; }
    std::optional<Appearance> appearance() const { return appearance_; }
    void setAppearance(std::optional<Appearance> appearance);
    Appearance effectiveAppearance() const;
    // Runs the appearance hooks of every view (after the application's appearance changed).
    void appearanceDidChange();

    // ---- Ordering, key and main ----
    bool isVisible() const { return visible_; }
    void orderFront();
    void orderFrontRegardless() { orderFront(); }
    void orderOut();
    void makeKeyAndOrderFront();
    void makeKeyWindow();
    void makeMainWindow();
    bool isKeyWindow() const;
    bool isMainWindow() const;
    virtual bool canBecomeKeyWindow() const;
    virtual bool canBecomeMainWindow() const;
    // Asks windowShouldClose, then closes (orders out, runs windowWillClose).
    void performClose();
    void close();
    bool isMiniaturized() const { return miniaturized_; }
    void miniaturize() {
        miniaturized_ = true;
        notify(WindowBackend::Change::visibility);
    }
    void deminiaturize() {
        miniaturized_ = false;
        notify(WindowBackend::Change::visibility);
    }
    bool isFullScreen() const { return has(style_, StyleMask::fullScreen); }
    void toggleFullScreen();

    // Delegate hooks.
    std::function<bool(Window&)> windowShouldClose;
    std::function<void(Window&)> windowWillClose;
    std::function<void(Window&)> windowDidResize;
    std::function<void(Window&)> windowDidMove;
    std::function<void(Window&)> windowDidBecomeKey;
    std::function<void(Window&)> windowDidResignKey;
    std::function<void(Window&)> windowDidChangeOcclusionState;

    // ---- Responders ----
    Responder* firstResponder() const { return firstResponder_; }
    // Asks the current first responder to resign and `responder` to become; nullptr makes the
    // window itself first responder. Answers false when either refuses.
    bool makeFirstResponder(Responder* responder);
    View* initialFirstResponder() const { return initialFirstResponder_; }
    void setInitialFirstResponder(View* view) { initialFirstResponder_ = view; }
    void selectNextKeyView();
    void selectPreviousKeyView();
    // The views that can take focus in key-view order: the explicit loop when one is set,
    // else by position (top to bottom, then left to right).
    std::vector<View*> keyViewLoop() const;
    Responder* nextResponder() const override;
    WindowController* windowController() const { return windowController_; }

    // ---- Events ----
    void sendEvent(Event event);
    // The steps of a key down before the first responder: Escape closes a presented menu; with
    // Ctrl or Super, the key equivalents of the views, then the main menu's. True when one took
    // the key. (A backend whose native first responder takes the key next runs these alone.)
    bool handleKeyEquivalent(const Event& event);
    // End of the key chain: Return and Escape key equivalents, Tab loop, beep.
    void keyDown(const Event& event) override;
    bool performKeyEquivalent(const Event& event) override;
    bool doCommand(const std::string& selector) override;
    // The last pointer location in window coordinates, when the pointer is over the window.
    std::optional<Point> mouseLocation() const { return mouseLocation_; }
    // The tooltip shown for the pointer's position (empty for none).
    std::string currentToolTip() const;
    // The view under a window point (hit test of the content view).
    View* viewAt(Point windowPoint) const;

    // ---- Drag destinations ----
    // A drag over the window (a backend's drop target, or a test): the view under the pointer
    // (or its nearest ancestor) registered for one of the dragged types hears draggingEntered,
    // then draggingUpdated, and draggingExited when the pointer leaves it; a drop asks it to
    // prepare and perform, then concludes. Answers the operation the destination accepts.
    DragOperation draggingUpdated(const DraggingInfo& info);
    void draggingExited();
    bool performDragOperation(const DraggingInfo& info);

    // ---- Sheets ----
    // Attaches `sheet` (drawn inside this window, at the top, centred; input exclusive) and calls
    // `completion` with the response given to endSheet.
    void beginSheet(std::shared_ptr<Window> sheet, std::function<void(int)> completion = {});
    void endSheet(Window* sheet, int response = ModalResponse::stop);
    Window* attachedSheet() const {
        return sheets_.empty() ? nullptr : sheets_.back().window.get();
    }
    Window* sheetParent() const { return sheetParent_; }
    bool isSheet() const { return sheetParent_ != nullptr; }
    // The sheet's frame inside this window, in this window's coordinates.
    Rect sheetFrame(const Window& sheet) const;

    // ---- Menus (headless record of what a backend would show) ----
    struct PresentedMenu {
        std::shared_ptr<Menu> menu;
        Point location;
        View* view = nullptr;
    };
    const std::optional<PresentedMenu>& presentedMenu() const { return presentedMenu_; }
    // Shows a menu for a view (context menu or pop-up); a backend takes it when it can.
    void presentMenu(std::shared_ptr<Menu> menu, Point location, View* view);
    // Chooses an item of the presented menu (what a user's click in it does) and closes it.
    bool choosePresentedMenuItem(const std::string& title);
    void dismissPresentedMenu();

    // ---- Layout and display ----
    void layoutIfNeeded();
    void updateConstraintsIfNeeded();
    bool viewsNeedDisplay() const { return needsDisplay_; }
    void setViewsNeedDisplay(bool value);
    void displayIfNeeded();
    // Renders the whole window (content, then any attached sheets) at `scale`.
    Bitmap renderToImage(double scale = 1);
    // Renders into a context whose space is the window's (origin bottom left, y up).
    void render(GraphicsContext& context, const RenderHooks& hooks = {});
    // The layout engine's answer of the last pass for an item: its rectangle relative to its
    // superview's (or owning view's) top left, y down; nullopt for items the engine did not place.
    std::optional<Rect> solvedFrame(const LayoutItem* item) const;
    // Constraints or intrinsic sizes changed: the next layoutIfNeeded solves again.
    void constraintsChanged() {
        constraintsDirty_ = true;
        needsLayout_ = true;
    }

    // ---- Popovers ----
    // Set on a popover's window while it is shown: the window it points into, the rectangle it
    // points at (in that window's coordinates) and the side of it where it sits. A backend shows
    // such a window as a popover of its parent.
    struct PopoverAnchor {
        Window* parent = nullptr;
        Rect rect;
        RectEdge edge = RectEdge::maxY;
    };
    const std::optional<PopoverAnchor>& popoverAnchor() const { return popoverAnchor_; }
    void setPopoverAnchor(std::optional<PopoverAnchor> anchor) { popoverAnchor_ = anchor; }

    // ---- Backend ----
    WindowBackend* backend() const { return backend_.get(); }
    void setBackend(std::unique_ptr<WindowBackend> backend) { backend_ = std::move(backend); }
    void notify(WindowBackend::Change change);

  private:
    friend class View;
    friend class Application;
    friend class WindowController;
    friend class LayoutPass;
    struct SheetEntry {
        std::shared_ptr<Window> window;
        std::function<void(int)> completion;
    };
    void dispatchMouse(const Event& event);
    void dispatchKey(const Event& event);
    void updateTracking(const Event& event);
    void viewWillLeave(View* view);
    void layoutContentView();

    Rect frame_;
    StyleMask style_;
    std::string title_;
    std::string frameAutosaveName_;
    bool frameSavePending_ = false;
    void keepFrame();
    int level_ = WindowLevel::normal;
    Color backgroundColor_ = Color::windowBackgroundColor();
    bool opaque_ = true;
    bool hasShadow_ = true;
    double alpha_ = 1;
    bool ignoresMouseEvents_ = false;
    bool movableByBackground_ = false;
    bool acceptsMouseMoved_ = false;
    unsigned collectionBehavior_ = 0;
    std::optional<Appearance> appearance_;
    bool visible_ = false;
    bool miniaturized_ = false;
    Rect savedFrameBeforeFullScreen_;
    Size minSize_{0, 0};
    Size maxSize_{1e7, 1e7};
    std::shared_ptr<View> contentView_;
    std::shared_ptr<ViewController> contentViewController_;
    Responder* firstResponder_ = nullptr;
    View* initialFirstResponder_ = nullptr;
    WindowController* windowController_ = nullptr;
    View* mouseCapture_ = nullptr;
    View* dragDestination_ = nullptr;
    int captureButton_ = 0;
    std::optional<Point> mouseLocation_;
    std::vector<std::pair<const TrackingArea*, Responder*>> inside_;
    std::vector<SheetEntry> sheets_;
    Window* sheetParent_ = nullptr;
    std::optional<PresentedMenu> presentedMenu_;
    std::optional<PopoverAnchor> popoverAnchor_;
    void noteFrameChange(View* view);
    bool needsDisplay_ = true;
    bool needsLayout_ = true;
    bool constraintsDirty_ = true;
    bool inLayout_ = false;
    bool applyingSolution_ = false;
    std::unordered_map<const LayoutItem*, Rect> solved_;
    std::unique_ptr<WindowBackend> backend_;
};

// A window for auxiliary content, as NSPanel.
class Panel : public Window {
  public:
    using Window::Window;
    bool isFloatingPanel() const { return floating_; }
    void setFloatingPanel(bool value);
    bool becomesKeyOnlyIfNeeded() const { return keyOnlyIfNeeded_; }
    void setBecomesKeyOnlyIfNeeded(bool value) { keyOnlyIfNeeded_ = value; }
    bool worksWhenModal() const { return worksWhenModal_; }
    void setWorksWhenModal(bool value) { worksWhenModal_ = value; }
    bool hidesOnDeactivate() const { return hidesOnDeactivate_; }
    void setHidesOnDeactivate(bool value) { hidesOnDeactivate_ = value; }
    bool canBecomeKeyWindow() const override;
    bool canBecomeMainWindow() const override { return false; }

  private:
    bool floating_ = false;
    bool keyOnlyIfNeeded_ = false;
    bool worksWhenModal_ = false;
    bool hidesOnDeactivate_ = false;
};

}  // namespace dudodozo::platform::ui
