// Process entry. One executable serves two roles: the projection worker, recognised first by its
// flag, and the application. The application starts the GTK backend of the interface layer and
// runs its launch; the launch opens the main window and serves decks, and the process runs until
// the launch stops or the main window is closed.
//
// Without a graphical session the launch runs its headless steps (the toolkit install and the
// first-run set-up, whose alerts and notices are echoed to standard error) and stops: the
// process prints one line saying it needs a graphical session, with its bundle, install root and
// what the launch did to the toolkit, and exits with status 3 (1 when the launch stopped first).
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/AppDelegate.h"
#include "install/Inst.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/JsContext.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"
#include "platform/Ui.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "platform/ui/gtk/WebViewHost.h"
#include "platform/web/webkit/WebKitWebEngine.h"

namespace {

namespace ui = dudodozo::platform::ui;
namespace web = dudodozo::platform::web;

constexpr const char* kWorkerFlag = "--dudodozo-native-mcp-projection-worker";
constexpr int kNoGraphicalSession = 3;

bool startedAsWorker(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kWorkerFlag) == 0) return true;
    }
    return false;
}

// Starts the GTK backend and the web engine; false when there is no display after all.
bool startInterface(dudodozo::AppDelegate& delegate, const dudodozo::platform::Bundle& bundle) {
    if (!ui::gtk::start({bundle.identifier().value_or("eu.tovrik.corvantis")})) return false;
    auto cache = dudodozo::platform::paths::caches().value_or("/tmp");
    delegate.windowServices.webEngine =
        web::webKitEngine({web::bundledExtensionDirectory(bundle.bundlePath()),
                           cache + "/corvantis/content-rules"});
    delegate.windowServices.hostWebView = [](std::shared_ptr<web::WebView> page) {
        return std::static_pointer_cast<ui::View>(ui::gtk::hostWebView(std::move(page)));
    };
    return true;
}

int runApplication() {
    using dudodozo::platform::Bundle;
    auto bundle = Bundle::main();
    if (!bundle) {
        std::fprintf(stderr, "corvantis: cannot read the application bundle: %s\n",
                     bundle.error().message.c_str());
        return 1;
    }
    auto delegate = dudodozo::AppDelegate::create();
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    const bool display =
        (set("DISPLAY") || set("WAYLAND_DISPLAY")) && startInterface(*delegate, **bundle);
    if (!display) dudodozo::platform::ui::echoTo(STDERR_FILENO);
    ui::Application::shared().terminateHandler = [weak = std::weak_ptr(delegate)] {
        if (auto self = weak.lock()) self->terminate();
    };
    delegate->applicationDidFinishLaunching({});
    // The launch may be held for an installed update, then entered again; it ends when the
    // application is asked to terminate or its main window is closed.
    dudodozo::platform::MainLoop::runUntil(
        [&] {
            if (delegate->terminationRequested) return true;
            if (!display) return !delegate->updateStartupInFlight;
            return delegate->launchUIReady && delegate->window && !delegate->window->isVisible();
        },
        std::chrono::hours(24 * 365));
    if (display && !delegate->stoppedWithoutDisplay) {
        delegate->applicationWillTerminate();
        return delegate->kitInstallFailed || !delegate->launchUIReady ? 1 : 0;
    }
    const bool stoppedEarly = !delegate->stoppedWithoutDisplay;
    std::string toolkit = delegate->kitInstallDisposition
                              ? dudodozo::toString(*delegate->kitInstallDisposition)
                              : "not installed";
    std::printf("corvantis: needs a graphical session to show its window; bundle %s (%s), "
                "install root %s, toolkit %s\n",
                (*bundle)->bundlePath().c_str(),
                (*bundle)->identifier().value_or("no identifier").c_str(),
                dudodozo::Inst::installRoot().c_str(), toolkit.c_str());
    if (std::fflush(stdout) != 0) return 1;
    return stoppedEarly ? 1 : kNoGraphicalSession;
}

}  // namespace

int main(int argc, char** argv) {
    // Linux has no per-descriptor switch for SIGPIPE: a closed pipe must fail a write, not end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any web view or script context exists: the engine takes options only then.
    dudodozo::platform::JsContext::prepareEngine();
    if (startedAsWorker(argc, argv)) {
        std::fprintf(stderr, "corvantis: the projection worker is not available in this build\n");
        return 2;
    }
    return runApplication();
}
