// The WebKitGTK 6.0 implementation of platform::web. Only this library links GTK and WebKit.
//
// Each view lives in its own undecorated GTK window of the configured size (presented, since
// snapshots need a mapped window) until the interface layer hosts views in its own windows.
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

// The folder of the extension inside an application bundle ("<bundle>/Contents/PlugIns/web").
std::string bundledExtensionDirectory(const std::string& bundlePath);

}  // namespace dudodozo::platform::web
