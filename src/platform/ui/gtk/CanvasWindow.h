// CanvasWindow: the window backend that shows one Window on screen (internal to the backend).
//
// A window is a GtkWindow (a GtkPopover for a popover's window) whose child is the canvas: one
// widget that paints the tree (Window::render) in segments, snapshotting each hosted native
// widget at its place in the paint order, and that turns input into events for Window::sendEvent.
// Sheets are drawn inside the parent's canvas, so their hosted widgets live there too.
//
// Model changes arrive through windowChanged; the backend folds them into one sync before the
// next frame (layout, hosted widgets, accessibility proxies, focus), then redraws the whole canvas.
// Changes that come from the desktop (a resize, a close button, focus moving inside the window)
// go to the model, guarded so that the model's echo is not sent back.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Event.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {
class Menu;
}

namespace dudodozo::platform::ui::gtk {

class MenuModel;

class CanvasWindow final : public WindowBackend {
  public:
    explicit CanvasWindow(Window& window);
    ~CanvasWindow() override;
    CanvasWindow(const CanvasWindow&) = delete;
    CanvasWindow& operator=(const CanvasWindow&) = delete;

    void windowChanged(Window& window, Change change) override;
    bool presentMenu(Window& window, const std::shared_ptr<Menu>& menu, Point location,
                     View* view) override;

    Window& model() const { return window_; }
    // The GtkWindow, or the GtkPopover of a popover's window.
    GtkWidget* toplevel() const { return toplevel_; }
    GtkWidget* canvas() const { return canvas_; }
    bool isPopover() const { return popover_; }

    // The main menu changed: the window's menubar follows.
    void rebuildMenubar();
    // Runs the pending sync now (tests and modal loops want the screen current).
    void syncNow();
    // The context menu on screen, if any (for tests).
    GtkWidget* openMenuPopover() const;

    // ---- Called by the canvas widget ----
    void measure(GtkOrientation orientation, int* minimum, int* natural) const;
    void allocate(int width, int height);
    void snapshot(GtkSnapshot* snapshot);
    gboolean capturedEvent(GdkEvent* event);
    gboolean bubbledEvent(GdkEvent* event);

  private:
    struct Hosted {
        std::weak_ptr<View> view;
        GtkWidget* widget;
        Window* owner;  // the window (or sheet) whose tree holds the view
    };
    struct Proxy {
        std::weak_ptr<View> view;
        GtkWidget* widget;
        AccessibilityRole role;
        std::string label;
        std::string help;
        Window* owner;
    };

    void createToplevel();
    void scheduleSync();
    void sync();
    void syncHosted();
    void syncProxies();
    void syncFocus();
    void syncFrame();
    void syncStyle();
    void startAnimationsIfNeeded();

    // The windows drawn in this canvas: the window and its chain of sheets, with where each
    // one's content sits in the window's coordinates.
    struct DrawnWindow {
        Window* window;
        Point offset;
    };
    std::vector<DrawnWindow> drawnWindows() const;
    // Window coordinates (y up) of `owner`'s content to canvas coordinates (y down) and back.
    Point sheetOffset(const Window* owner) const;
    graphene_rect_t canvasRect(const View& view, const Window* owner) const;
    graphene_rect_t canvasRect(const Rect& windowRect, const Window* owner) const;
    Point windowPoint(double canvasX, double canvasY) const;
    bool canvasPoint(GdkEvent* event, double* x, double* y) const;
    // The innermost attached sheet, or the window: where keys go.
    Window& keyTarget() const;
    // The hosted view under a canvas point, if the press there belongs to a native widget.
    View* hostedViewAt(Point windowPoint) const;
    View* hostedFirstResponder() const;
    void paintHosted(View& view, GraphicsContext& context, GtkSnapshot* snapshot,
                     std::vector<cairo_t*>& segments);

    void closeMenu(GtkWidget* popover);
    gboolean pointerEvent(GdkEvent* event);
    gboolean keyCaptured(GdkEvent* event);
    bool blockedByModal() const;

    static gboolean onCloseRequest(GtkWindow*, gpointer self);
    static void onFocusWidget(GObject*, GParamSpec*, gpointer self);
    static void onActive(GObject*, GParamSpec*, gpointer self);

    Window& window_;
    bool popover_ = false;
    GtkWidget* toplevel_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* canvas_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    std::unique_ptr<MenuModel> mainMenu_;
    guint syncSource_ = 0;
    guint tickCallback_ = 0;
    bool fromDesktop_ = false;  // applying a change the desktop made
    bool writingFocus_ = false;
    std::vector<Hosted> hosted_;
    std::map<const View*, Proxy> proxies_;
    // Input state.
    bool nativePress_ = false;
    int pressedButtons_ = 0;
    struct Click {
        guint button = 0;
        guint32 time = 0;
        double x = 0, y = 0;
        int count = 0;
    } lastClick_;
    double lastPinchScale_ = 1;
    std::optional<Event> pendingNativeKey_;
    guint lastKeyDown_ = 0;
    // Context menus on screen.
    struct OpenMenu {
        GtkWidget* popover;
        std::unique_ptr<MenuModel> model;
    };
    std::vector<OpenMenu> menus_;
    // The first segment's transform: from its user space to canvas coordinates.
    cairo_matrix_t canvasMatrix_{};
};

// The backend of a window, when it is on screen through this backend.
CanvasWindow* canvasWindowFor(const Window& window);
std::vector<CanvasWindow*> allCanvasWindows();

}  // namespace dudodozo::platform::ui::gtk
