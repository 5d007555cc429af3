// Process entry. One executable serves two roles: the projection worker, recognised first by its
// flag, and the application. Until the application shell exists, the application role reports
// its bundle and the resolved installation root on one line and exits.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Bundle.h"
#include "platform/Paths.h"

namespace {

constexpr const char* kWorkerFlag = "--dudodozo-native-mcp-projection-worker";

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
    // The installation root as the installation settings read it: the info-dictionary text,
    // else the default, with a leading tilde expanded and nothing else changed.
    std::string installRoot = dudodozo::platform::paths::expandTilde(
        (*bundle)->string("DudodozoInstallRoot").value_or("~/dudodozo"));
    std::printf("corvantis: bundle %s (%s), install root %s\n", (*bundle)->bundlePath().c_str(),
                (*bundle)->identifier().value_or("no identifier").c_str(), installRoot.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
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
