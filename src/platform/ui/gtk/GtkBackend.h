// The GTK 4 backend of the interface layer: each Window on screen is a GtkWindow holding one
// canvas widget that paints our view tree and hosts native widgets where the tree has them
// (GtkText and GtkTextView behind text fields and text views, web views, menus, file choosers).
//
// start() initialises GTK and installs the backend behind every seam of the headless layer: the
// application backend (a window backend for each window ordered front, modal runs in nested main
// loops, native file choosers, beeps, the main menu as each window's menubar), native text
// engines, the desktop clipboard behind the general pasteboard, the desktop's appearance (the
// Settings portal, else GTK's dark-theme preference), screens from the monitors, reduce motion
// from the animation setting, the animation clock, and platform::MainQueue drained by GLib's main
// context (platform/MainLoop.h). From then on, ordering a Window front shows it; the process runs
// by iterating that main context (MainLoop::runUntil).
//
// The application is a GtkApplication flagged G_APPLICATION_NON_UNIQUE: every launch is its own
// instance.
//
// Main thread only.
#pragma once

#include <string>

#include "platform/Error.h"
#include "platform/ui/Window.h"

typedef struct _GtkWidget GtkWidget;

namespace dudodozo::platform::ui::gtk {

struct StartOptions {
    // The GtkApplication's identifier (a D-Bus name, "org.example.App").
    std::string applicationID;
};

// Initialises GTK and installs the backend; later calls answer the first one's outcome. Fails
// when there is no display.
Result<void> start(const StartOptions& options);
bool isStarted();

// The GTK widgets that show a window on screen (the GtkWindow, or a popover's GtkPopover, and the
// canvas inside it); nullptr while the window is not shown through this backend.
GtkWidget* nativeWindow(const Window& window);
GtkWidget* canvasWidget(const Window& window);
// The context menu shown on a window, if any (a GtkPopoverMenu).
GtkWidget* contextMenuPopover(const Window& window);

// Brings every shown window's native side up to date with the model now (layout, hosted widgets,
// accessibility, focus) instead of before the next frame.
void syncWindows();

}  // namespace dudodozo::platform::ui::gtk
