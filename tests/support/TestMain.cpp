// Entry of every test suite: the suite runs with HOME and the XDG folders pointed at a private
// temporary folder, so that no test touches the real home folder, and with SIGPIPE ignored as the
// application ignores it.
#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/JsContext.h"

// Sanitizer options every suite runs with (the leak suppressions come from tests/lsan.supp,
// named by CTest's environment).
extern "C" const char* __asan_default_options() {
    return "detect_leaks=1";
}
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // As the application does, before any suite's web view or script context exists.
    dudodozo::platform::JsContext::prepareEngine();
    std::string root = (std::filesystem::temp_directory_path() / "corvantis-home-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) return 3;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/.local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/.cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
