#include "platform/ui/gtk/CanvasWindow.h"

#include <algorithm>

#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/gtk/GdkEvents.h"
#include "platform/ui/gtk/MenuModel.h"
#include "platform/ui/gtk/NativeView.h"

// Input of a window on screen (events to the model, native presses and keys) and its context
// menus.

namespace dudodozo::platform::ui::gtk {

// ---- Input ----

Window& CanvasWindow::keyTarget() const {
    Window* w = &window_;
    while (Window* sheet = w->attachedSheet())
        w = sheet;
    return *w;
}

View* CanvasWindow::hostedViewAt(Point p) const {
    // The view a press there goes to, in the innermost sheet when there is one.
    Window* target = &window_;
    Point local = p;
    for (const auto& layer : drawnWindows()) {
        target = layer.window;
        local = {p.x - layer.offset.x, p.y - layer.offset.y};
    }
    for (View* v = target->viewAt(local); v; v = v->superview())
        if (v->isHostedNativeView()) {
            GtkWidget* w = hostedWidget(*v);
            return w && gtk_widget_get_parent(w) == canvas_ ? v : nullptr;
        }
    return nullptr;
}

View* CanvasWindow::hostedFirstResponder() const {
    auto* v = dynamic_cast<View*>(keyTarget().firstResponder());
    if (!v || !v->isHostedNativeView()) return nullptr;
    GtkWidget* w = hostedWidget(*v);
    if (!w || gtk_widget_get_parent(w) != canvas_) return nullptr;
    GtkWidget* focus = gtk_root_get_focus(gtk_widget_get_root(canvas_));
    return focus && (focus == w || gtk_widget_is_ancestor(focus, w)) ? v : nullptr;
}

bool CanvasWindow::blockedByModal() const {
    Window* modal = Application::shared().modalWindow();
    if (!modal || modal == &window_) return false;
    // A popover of the modal window still works.
    const auto& anchor = window_.popoverAnchor();
    return !(popover_ && anchor && anchor->parent == modal);
}

bool CanvasWindow::canvasPoint(GdkEvent* event, double* x, double* y) const {
    double sx, sy;
    if (!gdk_event_get_position(event, &sx, &sy)) return false;
    GtkNative* native = gtk_widget_get_native(canvas_);
    if (!native) return false;
    double nx, ny;
    gtk_native_get_surface_transform(native, &nx, &ny);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_widget_translate_coordinates(GTK_WIDGET(native), canvas_, sx - nx, sy - ny, x, y);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean CanvasWindow::capturedEvent(GdkEvent* event) {
    switch (gdk_event_get_event_type(event)) {
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
        case GDK_MOTION_NOTIFY:
        case GDK_SCROLL:
        case GDK_TOUCHPAD_PINCH:
            return pointerEvent(event);
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
            return keyCaptured(event);
        default:
            return FALSE;
    }
}

gboolean CanvasWindow::pointerEvent(GdkEvent* gdk) {
    const GdkEventType type = gdk_event_get_event_type(gdk);
    double cx, cy;
    if (!canvasPoint(gdk, &cx, &cy)) return FALSE;
    auto keep = window_.weak_from_this().lock();
    Application& app = Application::shared();
    Event e;
    e.window = &window_;
    e.locationInWindow = windowPoint(cx, cy);
    e.modifierFlags = modifiersFrom(gdk_event_get_modifier_state(gdk));
    e.timestamp = gdk_event_get_time(gdk) / 1000.0;
    auto typeFor = [](guint button, Event::Type left, Event::Type right, Event::Type other) {
        return button == 1 ? left : button == 3 ? right : other;
    };
    switch (type) {
        case GDK_BUTTON_PRESS: {
            const guint button = gdk_button_event_get_button(gdk);
            if (blockedByModal()) {
                app.beep();
                return TRUE;
            }
            e.type = typeFor(button, Event::Type::leftMouseDown, Event::Type::rightMouseDown,
                             Event::Type::otherMouseDown);
            e.buttonNumber = button == 1 ? 0 : button == 3 ? 1 : static_cast<int>(button) - 1;
            if (hostedViewAt(e.locationInWindow)) {
                // The native widget's own press; monitors still see it (a popover closes).
                nativePress_ = true;
                e.clickCount = 1;
                app.filterThroughMonitors(e);
                return FALSE;
            }
            // Click counting with the desktop's double-click time and distance.
            int time = 400, distance = 5;
            g_object_get(gtk_widget_get_settings(canvas_), "gtk-double-click-time", &time,
                         "gtk-double-click-distance", &distance, nullptr);
            const guint32 now = gdk_event_get_time(gdk);
            const bool again = lastClick_.button == button &&
                               now - lastClick_.time <= static_cast<guint32>(time) &&
                               std::hypot(cx - lastClick_.x, cy - lastClick_.y) <= distance;
            lastClick_ = {button, now, cx, cy, again ? lastClick_.count + 1 : 1};
            e.clickCount = lastClick_.count;
            pressedButtons_ |= 1 << std::min<guint>(button, 8);
            if (!popover_ && !window_.isKeyWindow() && window_.canBecomeKeyWindow())
                window_.makeKeyWindow();
            app.sendEvent(e);
            return TRUE;
        }
        case GDK_BUTTON_RELEASE: {
            const guint button = gdk_button_event_get_button(gdk);
            if (nativePress_) {
                nativePress_ = false;
                return FALSE;
            }
            const int bit = 1 << std::min<guint>(button, 8);
            if (!(pressedButtons_ & bit)) return FALSE;
            pressedButtons_ &= ~bit;
            e.type = typeFor(button, Event::Type::leftMouseUp, Event::Type::rightMouseUp,
                             Event::Type::otherMouseUp);
            e.buttonNumber = button == 1 ? 0 : button == 3 ? 1 : static_cast<int>(button) - 1;
            e.clickCount = lastClick_.count;
            app.sendEvent(e);
            return TRUE;
        }
        case GDK_MOTION_NOTIFY: {
            if (nativePress_) return FALSE;
            if (pressedButtons_ & (1 << 1))
                e.type = Event::Type::leftMouseDragged;
            else if (pressedButtons_ & (1 << 3))
                e.type = Event::Type::rightMouseDragged;
            else if (pressedButtons_)
                e.type = Event::Type::otherMouseDragged;
            else
                e.type = Event::Type::mouseMoved;
            if (blockedByModal()) return FALSE;
            app.sendEvent(e);
            return pressedButtons_ ? TRUE : FALSE;
        }
        case GDK_SCROLL: {
            if (blockedByModal()) return TRUE;
            if (hostedViewAt(e.locationInWindow)) return FALSE;
            e.type = Event::Type::scrollWheel;
            const GdkScrollDirection direction = gdk_scroll_event_get_direction(gdk);
            if (direction == GDK_SCROLL_SMOOTH) {
                double dx = 0, dy = 0;
                gdk_scroll_event_get_deltas(gdk, &dx, &dy);
                // Content moves with the fingers: positive y when it moves down.
                e.hasPreciseScrollingDeltas =
                    gdk_scroll_event_get_unit(gdk) == GDK_SCROLL_UNIT_SURFACE;
                e.scrollingDeltaX = -dx;
                e.scrollingDeltaY = -dy;
                if (gdk_scroll_event_is_stop(gdk)) e.phase = Event::Phase::ended;
            } else {
                e.hasPreciseScrollingDeltas = false;
                e.scrollingDeltaY = direction == GDK_SCROLL_UP     ? 1
                                    : direction == GDK_SCROLL_DOWN ? -1
                                                                   : 0;
                e.scrollingDeltaX = direction == GDK_SCROLL_LEFT    ? 1
                                    : direction == GDK_SCROLL_RIGHT ? -1
                                                                    : 0;
            }
            app.sendEvent(e);
            return TRUE;
        }
        case GDK_TOUCHPAD_PINCH: {
            if (blockedByModal() || hostedViewAt(e.locationInWindow)) return FALSE;
            const double scale = gdk_touchpad_event_get_pinch_scale(gdk);
            switch (gdk_touchpad_event_get_gesture_phase(gdk)) {
                case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN:
                    lastPinchScale_ = 1;
                    e.phase = Event::Phase::began;
                    break;
                case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE:
                    e.phase = Event::Phase::changed;
                    break;
                case GDK_TOUCHPAD_GESTURE_PHASE_END:
                    e.phase = Event::Phase::ended;
                    break;
                case GDK_TOUCHPAD_GESTURE_PHASE_CANCEL:
                    e.phase = Event::Phase::cancelled;
                    break;
            }
            e.type = Event::Type::magnify;
            e.magnification = lastPinchScale_ > 0 ? scale / lastPinchScale_ - 1 : 0;
            lastPinchScale_ = scale;
            app.sendEvent(e);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

gboolean CanvasWindow::keyCaptured(GdkEvent* gdk) {
    const bool press = gdk_event_get_event_type(gdk) == GDK_KEY_PRESS;
    const guint code = gdk_key_event_get_keycode(gdk);
    const bool repeat = press && code == lastKeyDown_;
    if (press)
        lastKeyDown_ = code;
    else if (code == lastKeyDown_)
        lastKeyDown_ = 0;
    pendingNativeKey_.reset();
    auto keep = window_.weak_from_this().lock();
    Event e = keyEventFrom(gdk, repeat);
    e.window = &window_;
    Application& app = Application::shared();
    if (blockedByModal()) {
        if (press && e.type == Event::Type::keyDown) app.beep();
        return TRUE;
    }
    View* hosted = hostedFirstResponder();
    if (!hosted) {
        app.sendEvent(e);
        return TRUE;
    }
    // A native first responder: monitors and key equivalents first, then the widget (so input
    // methods compose); what it does not use comes back in the bubble phase.
    auto filtered = app.filterThroughMonitors(e);
    if (!filtered) return TRUE;
    if (filtered->type != Event::Type::keyDown) return FALSE;
    if (keyTarget().handleKeyEquivalent(*filtered)) return TRUE;
    pendingNativeKey_ = *filtered;
    return FALSE;
}

gboolean CanvasWindow::bubbledEvent(GdkEvent* gdk) {
    if (gdk_event_get_event_type(gdk) != GDK_KEY_PRESS || !pendingNativeKey_) return FALSE;
    Event e = *pendingNativeKey_;
    pendingNativeKey_.reset();
    auto keep = window_.weak_from_this().lock();
    if (View* v = hostedFirstResponder()) {
        auto strong = v->shared_from_this();
        v->keyDown(e);
    }
    return TRUE;
}

// ---- Menus ----

bool CanvasWindow::presentMenu(Window&, const std::shared_ptr<Menu>& menu, Point location, View*) {
    if (!gtk_widget_get_mapped(canvas_)) return false;
    auto model = std::make_unique<MenuModel>(menu, "context");
    model->validate();
    GtkWidget* popover = gtk_popover_menu_new_from_model(model->model());
    gtk_widget_insert_action_group(popover, "context", model->actions());
    gtk_widget_set_parent(popover, canvas_);
    const Point at = {location.x,
                      window_.contentRectForFrameRect(window_.frame()).height() - location.y};
    GdkRectangle pointing{static_cast<int>(at.x), static_cast<int>(at.y), 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &pointing);
    gtk_popover_set_has_arrow(GTK_POPOVER(popover), FALSE);
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_BOTTOM);
    gtk_widget_set_halign(popover, GTK_ALIGN_START);
    g_signal_connect(popover, "closed", G_CALLBACK(+[](GtkPopover* p, gpointer self) {
                         // After the chosen item's action: it runs once the menu has closed.
                         g_object_ref(p);
                         struct Done {
                             CanvasWindow* self;
                             GtkPopover* popover;
                         };
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT_IDLE,
                             [](gpointer data) {
                                 std::unique_ptr<Done> done(static_cast<Done*>(data));
                                 // The window may have gone in between.
                                 const auto live = allCanvasWindows();
                                 if (std::find(live.begin(), live.end(), done->self) != live.end())
                                     done->self->closeMenu(GTK_WIDGET(done->popover));
                                 g_object_unref(done->popover);
                                 return G_SOURCE_REMOVE;
                             },
                             new Done{static_cast<CanvasWindow*>(self), p}, nullptr);
                     }),
                     this);
    menus_.push_back({popover, std::move(model)});
    gtk_popover_popup(GTK_POPOVER(popover));
    return true;
}

void CanvasWindow::closeMenu(GtkWidget* popover) {
    auto it = std::find_if(menus_.begin(), menus_.end(),
                           [&](const OpenMenu& m) { return m.popover == popover; });
    if (it == menus_.end()) return;
    std::shared_ptr<Menu> menu = it->model->menu();
    g_signal_handlers_disconnect_by_data(popover, this);
    if (gtk_widget_get_parent(popover)) gtk_widget_unparent(popover);
    menus_.erase(it);
    if (menu && menu->menuDidClose) menu->menuDidClose(*menu);
}

GtkWidget* CanvasWindow::openMenuPopover() const {
    return menus_.empty() ? nullptr : menus_.back().popover;
}

}  // namespace dudodozo::platform::ui::gtk
