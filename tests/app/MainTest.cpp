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

struct Outcome {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs exe with args, HOME set to home and the rest of the environment inherited.
Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::string& home) {
    TempDir capture("capture");
    std::string outPath = capture.str() + "/out", errPath = capture.str() + "/err";
    std::vector<std::string> env{"HOME=" + home};
    for (char** entry = environ; *entry; ++entry) {
        if (std::string(*entry).rfind("HOME=", 0) != 0) env.emplace_back(*entry);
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

std::string infoPlist(const std::string& installRootEntry) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>eu.tovrik.copy</string>" +
           installRootEntry + "</dict></plist>\n";
}

TEST(Main, ApplicationRoleNamesItsBundleAndTheInstallRoot) {
    TempDir home("home");
    Outcome r = run(kExecutable, {}, home.str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "corvantis: bundle " + platform::paths::resolveSymlinks(kBundle) +
                         " (eu.tovrik.corvantis.mac), install root " + home.str() + "/dudodozo\n");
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

// A copy of the executable in a bundle of the test's own, with the Info.plist each case needs.
TEST(Main, InstallRootFollowsTheInfoDictionary) {
    TempDir dir("app");
    TempDir home("home");
    std::string app = dir.str() + "/Copy.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::copy_file(kExecutable, app + "/Contents/MacOS/corvantis");
    std::string prefix = "corvantis: bundle " + platform::paths::resolveSymlinks(app) +
                         " (eu.tovrik.copy), install root ";
    const std::pair<std::string, std::string> cases[] = {
        {"<key>DudodozoInstallRoot</key><string>~/elsewhere/kit</string>",
         home.str() + "/elsewhere/kit"},
        {"<key>DudodozoInstallRoot</key><string>/opt/kit/</string>", "/opt/kit/"},
        {"<key>DudodozoInstallRoot</key><string></string>", home.str() + "/dudodozo"},
        {"<key>DudodozoInstallRoot</key><integer>5</integer>", home.str() + "/dudodozo"},
        {"", home.str() + "/dudodozo"},
    };
    for (const auto& [entry, expected] : cases) {
        writeText(app + "/Contents/Info.plist", infoPlist(entry));
        Outcome r = run(app + "/Contents/MacOS/corvantis", {}, home.str());
        EXPECT_EQ(r.status, 0) << entry << "\n" << r.err;
        EXPECT_EQ(r.out, prefix + expected + "\n") << entry;
    }

    writeText(app + "/Contents/Info.plist", "<plist><dict>");
    Outcome broken = run(app + "/Contents/MacOS/corvantis", {}, home.str());
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_NE(broken.err.find("cannot read the application bundle"), std::string::npos)
        << broken.err;
}

TEST(Main, ExecutableOutsideABundleUsesItsFolder) {
    TempDir dir("loose");
    TempDir home("home");
    fs::copy_file(kExecutable, dir / "corvantis");
    Outcome r = run((dir / "corvantis").string(), {}, home.str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "corvantis: bundle " + platform::paths::resolveSymlinks(dir.str()) +
                         " (no identifier), install root " + home.str() + "/dudodozo\n");
}

}  // namespace
}  // namespace dudodozo
