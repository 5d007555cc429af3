#include "platform/PathText.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace dudodozo::platform {
namespace {

TEST(PathText, ComponentsSplitAtSlashesWithOrWithoutTheEmptyOnes) {
    using V = std::vector<std::string>;
    struct Case {
        std::string_view path;
        V named, all;
    };
    const Case cases[] = {
        {"", {}, {""}},
        {"a", {"a"}, {"a"}},
        {"a/b.html", {"a", "b.html"}, {"a", "b.html"}},
        {"/a//b/", {"a", "b"}, {"", "a", "", "b", ""}},
        {"/", {}, {"", ""}},
        {"a\\b", {"a\\b"}, {"a\\b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathComponents(c.path), c.named) << c.path;
        EXPECT_EQ(pathComponentsKeepingEmpty(c.path), c.all) << c.path;
    }
}

TEST(PathText, EveryComponentMustBeAName) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view path;
        bool slashOnly, slashOrBackslash;
    };
    const Case cases[] = {
        {"a", true, true},
        {"assets/img.png", true, true},
        {"a/.b/c..d", true, true},  // dots inside a name are fine
        {"", false, false},
        {"/a", false, false},
        {"a/", false, false},
        {"a//b", false, false},
        {".", false, false},
        {"a/../b", false, false},
        {"a/./b", false, false},
        {"..", false, false},
        {"a\\b", true, true},
        {"a\\..\\b", true, false},  // ".." hides behind the second separator only
        {"a\\", true, false},
        {"a\0b"sv, true, true},  // NUL is the caller's check
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasOnlyNamedComponents(c.path), c.slashOnly) << c.path;
        EXPECT_EQ(hasOnlyNamedComponents(c.path, "/\\"), c.slashOrBackslash) << c.path;
    }
}

TEST(PathText, RulesRefuseWhatTheirFieldsSay) {
    using namespace std::string_view_literals;
    using B = PathRule::Backslash;
    const PathRule plain{}, separated{.backslash = B::separator},
        noBackslash{.backslash = B::refused}, shortPaths{.maxBytes = 5};
    struct Case {
        std::string_view path;
        bool plain, separated, noBackslash, shortPaths;
    };
    const Case cases[] = {
        {"a/b", true, true, true, true},
        {"abcde", true, true, true, true},  // exactly the bound
        {"abcdef", true, true, true, false},
        {"", false, false, false, false},
        {"/a", false, false, false, false},
        {"a/", false, false, false, false},
        {"a/../b", false, false, false, false},
        {"a\0b"sv, false, false, false, false},
        {"a\\b", true, true, false, true},
        {"a\\..", true, false, false, true},
        {"\\a", true, false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain.accepts(c.path), c.plain) << c.path;
        EXPECT_EQ(separated.accepts(c.path), c.separated) << c.path;
        EXPECT_EQ(noBackslash.accepts(c.path), c.noBackslash) << c.path;
        EXPECT_EQ(shortPaths.accepts(c.path), c.shortPaths) << c.path;
    }
}

TEST(PathText, AComponentBoundCountsTheBytesBetweenSeparators) {
    using B = PathRule::Backslash;
    const PathRule names{.maxComponentBytes = kMaxComponentBytes},
        separatedNames{.backslash = B::separator, .maxComponentBytes = kMaxComponentBytes};
    const std::string longest(kMaxComponentBytes, 'x');
    const std::string tooLong = longest + "x";
    struct Case {
        std::string path;
        bool names, separatedNames;
    };
    const Case cases[] = {
        {longest, true, true},
        {"a/" + longest + "/b", true, true},
        {tooLong, false, false},
        {"a/" + tooLong, false, false},
        {tooLong + "/a", false, false},
        {"a\\" + longest, false, true},  // one component unless a backslash separates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names.accepts(c.path), c.names) << c.path.size();
        EXPECT_EQ(separatedNames.accepts(c.path), c.separatedNames) << c.path.size();
    }
    EXPECT_TRUE(PathRule{}.accepts(tooLong));  // unbounded unless the rule says so
}

}  // namespace
}  // namespace dudodozo::platform
