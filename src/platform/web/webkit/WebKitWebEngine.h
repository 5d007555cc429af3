// The WebKitGTK 6.0 implementation of platform::web. Only this library links GTK and WebKit.
//
// Each view starts in its own undecorated GTK window of the configured size (presented, since
// snapshots need a mapped window); the interface layer takes it from there to host it in its own
// windows (takeWidgetForHosting, ui::gtk::hostWebView).
// Message channels exist in the page world only: their messages come through our web-process
// extension, which reports the sending view and frame; the engine's own script-message signal,
// which reports neither, is never used.
//
// Main thread only. GTK's main context must be iterated for anything to happen:
// platform::MainLoop does that, draining platform::MainQueue in the same loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/web/WebView.h"

typedef struct _GtkWidget GtkWidget;

namespace dudodozo::platform::web {

struct WebKitEngineOptions {
    // The folder holding our web-process extension (libcorvantis-web-extension.so).
    std::string extensionDirectory;
    // Where compiled content rule lists are kept.
    std::string ruleListDirectory;
};

// Initialises GTK once; false (with the reason) when there is no display.
Result<void> initializeGtk();

// The process's one engine; the options of the first call hold for the life of the process.
// REQUIRES: initializeGtk() succeeded.
std::shared_ptr<WebEngine> webKitEngine(const WebKitEngineOptions& options);

// Takes a view out of the window it was shown in, for the interface layer to host at a place in
// its own windows' trees; answers the view's widget, which the view keeps a reference to. Later
// calls answer the same widget. REQUIRES: `view` was made by webKitEngine.
GtkWidget* takeWidgetForHosting(WebView& view);

// The folder of the extension inside an application bundle ("<bundle>/Contents/PlugIns/web").
std::string bundledExtensionDirectory(const std::string& bundlePath);

}  // namespace dudodozo::platform::web
