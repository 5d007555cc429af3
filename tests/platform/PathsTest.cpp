#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace dudodozo::platform {
namespace {

using dudodozo::testing::ScopedEnv;
using dudodozo::testing::TempDir;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The temporary root may itself lie behind a link; tests compare against its real path.
std::string realPath(const fs::path& path) {
    return fs::canonical(path).string();
}

class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
    ~ScopedCwd() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

struct XdgCase {
    const char* variable;
    std::function<Result<std::string>()> folder;
    const char* defaultBelowHome;
    const char* belowVariable;  // what the folder adds to the variable's value
};

const std::vector<XdgCase>& xdgCases() {
    static const std::vector<XdgCase> cases = {
        {"XDG_DATA_HOME", paths::applicationSupport, ".local/share", ""},
        {"XDG_CACHE_HOME", paths::caches, ".cache", ""},
        {"XDG_CONFIG_HOME", paths::config, ".config", ""},
        {"XDG_STATE_HOME", paths::logs, ".local/state/corvantis/logs", "/corvantis/logs"},
    };
    return cases;
}

TEST(Paths, XdgVariableIsUsedOnlyWhenAbsolute) {
    for (const XdgCase& c : xdgCases()) {
        SCOPED_TRACE(c.variable);
        TempDir home("home");
        ScopedEnv homeEnv("HOME", home.str());
        std::string fallback = home.str() + "/" + c.defaultBelowHome;
        for (std::optional<std::string> ignored :
             {std::optional<std::string>(), std::optional<std::string>(""),
              std::optional<std::string>("relative/dir"), std::optional<std::string>("./x")}) {
            SCOPED_TRACE(ignored.value_or("(unset)"));
            ScopedEnv xdg(c.variable, ignored);
            auto folder = c.folder();
            ASSERT_TRUE(folder) << folder.error().message;
            EXPECT_EQ(*folder, fallback);
            EXPECT_TRUE(isFolder(*folder));
        }
        TempDir custom("xdg");
        ScopedEnv xdg(c.variable, custom.str() + "/base/");
        auto folder = c.folder();
        ASSERT_TRUE(folder) << folder.error().message;
        EXPECT_EQ(*folder, custom.str() + "/base" + c.belowVariable);
        EXPECT_TRUE(isFolder(*folder));
    }
}

TEST(Paths, CreatedFoldersAreOwnerOnlyWhateverTheUmaskAndExistingOnesKeepTheirMode) {
    ScopedUmask umask(022);
    TempDir root("modes");
    ScopedEnv home("HOME", (root / "fresh-home").string());
    ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    auto logs = paths::logs();
    ASSERT_TRUE(logs) << logs.error().message;
    for (const char* created :
         {"fresh-home", "fresh-home/.local", "fresh-home/.local/state",
          "fresh-home/.local/state/corvantis", "fresh-home/.local/state/corvantis/logs"}) {
        EXPECT_EQ(modeOf((root / created).string()), 0700u) << created;
    }

    fs::create_directories(root / "shared");
    ::chmod((root / "shared").c_str(), 0755);
    ScopedEnv cache("XDG_CACHE_HOME", (root / "shared").string());
    ASSERT_TRUE(paths::caches());
    EXPECT_EQ(modeOf((root / "shared").string()), 0755u);
}

TEST(Paths, FolderBlockedByAFileIsAnError) {
    TempDir root("blocked");
    dudodozo::testing::writeText(root / "file", "x");
    ScopedEnv data("XDG_DATA_HOME", (root / "file" / "below").string());
    auto folder = paths::applicationSupport();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, ENOTDIR);
}

TEST(Paths, ApplicationsFolderIsInTheHomeFolder) {
    TempDir home("home");
    ScopedEnv homeEnv("HOME", home.str());
    auto folder = paths::applications();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home.str() + "/Applications");
    EXPECT_EQ(modeOf(*folder), 0700u);
}

TEST(Paths, RuntimeFolderMustBeSetAndPrivate) {
    TempDir root("runtime");
    {
        ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_FALSE(paths::runtime());
    }
    {
        ScopedEnv relative("XDG_RUNTIME_DIR", "run/user");
        EXPECT_FALSE(paths::runtime());
    }
    {
        ScopedEnv fresh("XDG_RUNTIME_DIR", (root / "fresh").string());
        auto folder = paths::runtime();
        ASSERT_TRUE(folder) << folder.error().message;
        EXPECT_EQ(*folder, (root / "fresh").string());
        EXPECT_EQ(modeOf(*folder), 0700u);
    }
    {
        fs::create_directories(root / "open");
        ::chmod((root / "open").c_str(), 0755);
        ScopedEnv open("XDG_RUNTIME_DIR", (root / "open").string());
        EXPECT_FALSE(paths::runtime());
    }
}

std::string passwordHomeOfRealUser() {
    struct passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_dir : "";
}

TEST(Paths, HomeComesFromAnAbsoluteHomeElseThePasswordEntry) {
    {
        ScopedEnv home("HOME", "/somewhere/else//");
        EXPECT_EQ(paths::home().value_or(""), "/somewhere/else");
    }
    for (std::optional<std::string> unusable :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative")}) {
        ScopedEnv home("HOME", unusable);
        EXPECT_EQ(paths::home().value_or(""), passwordHomeOfRealUser());
    }
}

TEST(Paths, ExpandTilde) {
    std::string rootHome = ::getpwnam("root") ? ::getpwnam("root")->pw_dir : "/root";
    struct Case {
        const char* home;
        const char* input;
        std::string expected;
    };
    const Case cases[] = {
        {"/home/tester", "~", "/home/tester"},
        {"/home/tester", "~/", "/home/tester"},
        {"/home/tester", "~/Decks", "/home/tester/Decks"},
        {"/home/tester", "~/a//b/", "/home/tester/a//b"},
        {"/home/tester/", "~/x", "/home/tester/x"},
        {"/", "~", "/"},
        {"/", "~/x", "/x"},
        {"/home/tester", "~root", rootHome},
        {"/home/tester", "~root/x", rootHome + "/x"},
        {"/home/tester", "~no-such-user-corvantis/x", "~no-such-user-corvantis/x"},
        {"/home/tester", "~~", "~~"},
        {"/home/tester", "", ""},
        {"/home/tester", "/abs/~/x", "/abs/~/x"},
        {"/home/tester", "rel/~", "rel/~"},
        {"/home/tester", " ~/x", " ~/x"},
        {"/home/tester", "dudodozo/", "dudodozo/"},
    };
    for (const Case& c : cases) {
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(paths::expandTilde(c.input), c.expected) << "HOME=" << c.home << " " << c.input;
    }
}

TEST(Paths, AbbreviateWithTilde) {
    struct Case {
        const char* path;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/home/tester", "/home/tester", "~"},
        {"/home/tester/dudodozo", "/home/tester", "~/dudodozo"},
        {"/home/tester2/dudodozo", "/home/tester", "/home/tester2/dudodozo"},
        {"/home/test", "/home/tester", "/home/test"},
        {"/dudodozo", "/", "/dudodozo"},
        {"/dudodozo", "", "/dudodozo"},
        {"relative/x", "/home/tester", "relative/x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths::abbreviateWithTilde(c.path, c.home), c.expected)
            << c.path << " under " << c.home;
    }
}

TEST(Paths, Standardize) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/", "/"},
        {"//", "/"},
        {"/a//b///c/", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../..", "/"},
        {"/../a", "/a"},
        {"/a/b/c/../../d/./e/..", "/a/d"},
        {".", "."},
        {"./", "."},
        {"a/..", "."},
        {"a/./b/", "a/b"},
        {"a/../../b", "../b"},
        {"../../a/./b/..", "../../a"},
        {"~/x/../y", "~/y"},
        {"/a/...", "/a/..."},
        {"/a/..b/c", "/a/..b/c"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(paths::standardize(input), expected) << "input: " << input;
    }
}

class ResolveSymlinks : public ::testing::Test {
  protected:
    void SetUp() override {
        root = realPath(dir.path());
        fs::create_directories(root + "/real/sub");
        dudodozo::testing::writeText(root + "/real/file", "x");
        fs::create_directory_symlink(root + "/real", root + "/abs");
        fs::create_directory_symlink("real/sub", root + "/relsub");
        fs::create_directory_symlink("abs", root + "/chain");
        fs::create_symlink("missing/target", root + "/dangling");
        fs::create_symlink("loop2", root + "/loop1");
        fs::create_symlink("loop1", root + "/loop2");
        fs::create_symlink("../file", root + "/real/sub/up");
    }

    TempDir dir{"links"};
    std::string root;
};

TEST_F(ResolveSymlinks, ResolvesWhatExistsAndKeepsAMissingTailAsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"/abs/file", "/real/file"},
        {"/relsub", "/real/sub"},
        {"/chain/sub", "/real/sub"},
        {"/real/./sub//", "/real/sub"},
        // ".." goes to the parent of the link's target, not of the link.
        {"/relsub/..", "/real"},
        {"/relsub/../file", "/real/file"},
        {"/real/sub/up", "/real/file"},
        {"/abs/missing/tail", "/real/missing/tail"},
        {"/abs/missing/../file", "/real/file"},
        {"/abs/missing/../../chain", "/real"},
        {"/dangling", "/missing/target"},
        {"/dangling/x/../y", "/missing/target/y"},
        {"/real/file/below", "/real/file/below"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(paths::resolveSymlinks(root + input), root + expected) << "input: " << input;
    }
}

TEST_F(ResolveSymlinks, RelativePathIsTakenAgainstTheCurrentFolder) {
    ScopedCwd cwd(root);
    EXPECT_EQ(paths::resolveSymlinks("chain/file"), root + "/real/file");
    EXPECT_EQ(paths::resolveSymlinks("."), root);
    EXPECT_EQ(paths::resolveSymlinks(""), "");
}

TEST_F(ResolveSymlinks, LinkLoopEndsWithTheRestKeptAsWritten) {
    std::string resolved = paths::resolveSymlinks(root + "/loop1/x");
    EXPECT_EQ(resolved.rfind(root + "/loop", 0), 0u) << resolved;
    EXPECT_TRUE(resolved.ends_with("/x")) << resolved;
}

}  // namespace
}  // namespace dudodozo::platform
