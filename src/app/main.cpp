// Process entry. One executable serves two roles: the projection worker, recognised first by its
// flag, and the application. Until the application's windows exist, the application role runs
// its launch sequence headless (alerts and notices are echoed to standard error), then reports
// its bundle, the installation root and what the launch did to the toolkit on one line and exits.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "app/AppDelegate.h"
#include "install/Inst.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"

namespace {

constexpr const char* kWorkerFlag = "--dudodozo-native-mcp-projection-worker";
// How long a held launch may wait for its update admission before giving up.
constexpr auto kAdmissionWait = std::chrono::minutes(5);

bool startedAsWorker(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kWorkerFlag) == 0) return true;
    }
    return false;
}

int runApplication() {
    using dudodozo::platform::Bundle;
    auto bundle = Bundle::main();
    if (!bundle) {
        std::fprintf(stderr, "corvantis: cannot read the application bundle: %s\n",
                     bundle.error().message.c_str());
        return 1;
    }
    dudodozo::platform::ui::echoTo(STDERR_FILENO);
    auto delegate = dudodozo::AppDelegate::create();
    delegate->applicationDidFinishLaunching({});
    dudodozo::platform::MainQueue::shared().runUntil(
        [&] { return !delegate->updateStartupInFlight; }, kAdmissionWait);
    bool launched = !delegate->kitInstallFailed && !delegate->terminationRequested;

    std::string toolkit = delegate->kitInstallDisposition
                              ? dudodozo::toString(*delegate->kitInstallDisposition)
                              : "not installed";
    std::printf("corvantis: bundle %s (%s), install root %s, toolkit %s\n",
                (*bundle)->bundlePath().c_str(),
                (*bundle)->identifier().value_or("no identifier").c_str(),
                dudodozo::Inst::installRoot().c_str(), toolkit.c_str());
    if (std::fflush(stdout) != 0) return 1;
    return launched ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Linux has no per-descriptor switch for SIGPIPE: a closed pipe must fail a write, not end
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (startedAsWorker(argc, argv)) {
        std::fprintf(stderr, "corvantis: the projection worker is not available in this build\n");
        return 2;
    }
    return runApplication();
}
