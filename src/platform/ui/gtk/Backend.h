// Pieces of the GTK backend that its files share (internal to the backend).
#pragma once

#include <gtk/gtk.h>

namespace dudodozo::platform::ui::gtk {

class CanvasWindow;

// The registered GtkApplication, or nullptr before start().
GtkApplication* application();

// The canvas's drop target: drags over the window reach the views registered for their types.
void installDropTarget(CanvasWindow& window);

// The general pasteboard mirrored to the desktop clipboard.
void installClipboard();

// Revealed files and opened web addresses handed to the desktop.
void installDesktopHandoff();

// The desktop's appearance, screens and animation setting, followed from now on.
void followDesktopSettings();

// X11 hints (nothing on other displays): a toplevel's position in root coordinates, and whether
// it stays above normal windows.
void moveToplevel(GtkWidget* window, int x, int y);
void setKeepAbove(GtkWidget* window, bool above);

}  // namespace dudodozo::platform::ui::gtk
