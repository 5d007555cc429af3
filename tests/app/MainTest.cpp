// Runs the built executable in both of its roles, from its bundle and from copies of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "support/TempDir.h"

extern char** environ;

namespace dudodozo {
namespace {

using dudodozo::testing::readText;
using dudodozo::testing::TempDir;
using dudodozo::testing::writeText;
namespace fs = std::filesystem;

const std::string kBundle = CORVANTIS_BUNDLE_DIR;
const std::string kExecutable = kBundle + "/Contents/MacOS/corvantis";
// The status of a launch that ran its headless steps and had no display for its window.
constexpr int kNoDisplay = 3;

struct Outcome {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs exe with args, HOME set to home and the rest of the environment inherited, without a
// display: the launch runs its headless steps only.
Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::string& home) {
    TempDir capture("capture");
    std::string outPath = capture.str() + "/out", errPath = capture.str() + "/err";
    std::vector<std::string> env{"HOME=" + home};
    for (char** entry = environ; *entry; ++entry) {
        const std::string entryText(*entry);
        if (entryText.rfind("HOME=", 0) == 0 || entryText.rfind("DISPLAY=", 0) == 0 ||
            entryText.rfind("WAYLAND_DISPLAY=", 0) == 0) {
            continue;
        }
        env.emplace_back(entryText);
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    Outcome result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
}

std::string bundledLine(const std::string& bundle, const std::string& id, const std::string& root,
                        const std::string& toolkit) {
    return "corvantis: needs a graphical session to show its window; bundle " + platform::paths::resolveSymlinks(bundle) + " (" + id +
           "), install root " + root + ", toolkit " + toolkit + "\n";
}

// A fresh home: the launch installs the toolkit, sets up the starter deck and its registry entry
// and says so; the next launch finds the toolkit unchanged and shows nothing.
TEST(Main, ALaunchInstallsTheToolkitAndTheNextFindsItUnchanged) {
    TempDir home("home");
    Outcome first = run(kExecutable, {}, home.str());
    EXPECT_EQ(first.status, kNoDisplay) << first.err;
    EXPECT_EQ(first.out, bundledLine(kBundle, "eu.tovrik.corvantis.mac", home.str() + "/dudodozo",
                                     "installed"));
    EXPECT_NE(first.err.find("corvantis alert: corvantis is set up"), std::string::npos)
        << first.err;
    EXPECT_TRUE(fs::exists(home / "dudodozo/dudodozo-release.json"));
    EXPECT_TRUE(fs::exists(home / "Decks/starter/deck.html"));
    EXPECT_NE(readText(home / ".dudodozo-registry.json").find("starter"), std::string::npos);

    Outcome second = run(kExecutable, {}, home.str());
    EXPECT_EQ(second.status, kNoDisplay) << second.err;
    EXPECT_EQ(second.out, bundledLine(kBundle, "eu.tovrik.corvantis.mac", home.str() + "/dudodozo",
                                      "unchanged"));
    EXPECT_EQ(second.err.find("corvantis alert"), std::string::npos) << second.err;
}

TEST(Main, WorkerFlagIsRecognisedFirstAndRefused) {
    TempDir home("home");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--dudodozo-native-mcp-projection-worker"},
             {"--dudodozo-open-deck", "x", "--dudodozo-native-mcp-projection-worker"}}) {
        Outcome r = run(kExecutable, args, home.str());
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("projection worker is not available"), std::string::npos) << r.err;
    }
}

// A copy of the bundle with the Info.plist each case needs.
TEST(Main, InstallRootFollowsTheInfoDictionary) {
    TempDir dir("app");
    TempDir home("home");
    std::string app = dir.str() + "/Copy.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::copy_file(kExecutable, app + "/Contents/MacOS/corvantis");
    fs::copy(kBundle + "/Contents/Resources", app + "/Contents/Resources",
             fs::copy_options::recursive);
    const std::string info = readText(kBundle + "/Contents/Info.plist");
    const std::string entry = "<string>~/dudodozo</string>";
    ASSERT_NE(info.find(entry), std::string::npos);
    struct Case {
        std::string value, expected, toolkit;
    };
    const Case cases[] = {
        {"<string>~/elsewhere/kit</string>", home.str() + "/elsewhere/kit", "installed"},
        // A trailing slash still installs beside the folder, not inside it.
        {"<string>" + home.str() + "/trailing/</string>", home.str() + "/trailing/", "installed"},
        {"<string></string>", home.str() + "/dudodozo", "installed"},
        {"<integer>5</integer>", home.str() + "/dudodozo", "unchanged"},
    };
    for (const auto& [value, expected, toolkit] : cases) {
        std::string edited = info;
        edited.replace(edited.find(entry), entry.size(), value);
        writeText(app + "/Contents/Info.plist", edited);
        Outcome r = run(app + "/Contents/MacOS/corvantis", {}, home.str());
        EXPECT_EQ(r.status, kNoDisplay) << value << "\n" << r.err;
        EXPECT_EQ(r.out, bundledLine(app, "eu.tovrik.corvantis.mac", expected, toolkit));
        EXPECT_TRUE(fs::exists(fs::path(expected) / "dudodozo-release.json")) << value;
    }

    writeText(app + "/Contents/Info.plist", "<plist><dict>");
    Outcome broken = run(app + "/Contents/MacOS/corvantis", {}, home.str());
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_NE(broken.err.find("cannot read the application bundle"), std::string::npos)
        << broken.err;
}

// Without the release keys of its build, the launch refuses to install anything.
TEST(Main, ExecutableOutsideABundleInstallsNothing) {
    TempDir dir("loose");
    TempDir home("home");
    fs::copy_file(kExecutable, dir / "corvantis");
    Outcome r = run((dir / "corvantis").string(), {}, home.str());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              bundledLine(dir.str(), "no identifier", home.str() + "/dudodozo", "not installed"));
    EXPECT_NE(r.err.find("corvantis installation stopped: operation=preflight"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(home / "dudodozo"));
}

}  // namespace
}  // namespace dudodozo
