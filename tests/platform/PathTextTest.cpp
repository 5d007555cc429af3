#include "platform/PathText.h"

#include <gtest/gtest.h>

#include <string_view>

namespace dudodozo::platform {
namespace {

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

}  // namespace
}  // namespace dudodozo::platform
