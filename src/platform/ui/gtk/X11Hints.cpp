#include <gdk/x11/gdkx.h>

#include "platform/ui/gtk/Backend.h"

namespace dudodozo::platform::ui::gtk {
namespace {

// The X window of a realized toplevel on an X11 display, else 0.
Window xidOf(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!GDK_IS_X11_DISPLAY(display) || !gtk_widget_get_realized(window)) return 0;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface ? gdk_x11_surface_get_xid(surface) : 0;
}

}  // namespace

void moveToplevel(GtkWidget* window, int x, int y) {
    const ::Window xid = xidOf(window);
    if (!xid) return;
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
    XMoveWindow(display, xid, x, y);
}

void setKeepAbove(GtkWidget* window, bool above) {
    const ::Window xid = xidOf(window);
    if (!xid) return;
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(window));
    // _NET_WM_STATE: the window manager, when there is one, keeps the window above.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid;
    e.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = above ? 1 : 0;
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
    e.xclient.data.l[3] = 1;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace dudodozo::platform::ui::gtk
