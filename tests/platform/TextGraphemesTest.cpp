#include "platform/TextGraphemes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dudodozo::platform {
namespace {

TEST(TextGraphemes, CountsUserPerceivedCharacters) {
    struct Case {
        const char* text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                         // e + combining acute
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},  // regional indicators D E
        {"\r\n", 1},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
        {"a\xE2\x80\xA8"
         "b",
         3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
}

TEST(TextGraphemes, ClustersAndTheirCommonEnds) {
    const std::string accented =
        "ae\xCC\x81"
        "b";
    EXPECT_EQ(graphemeClusters(accented), (std::vector<std::string_view>{"a", "e\xCC\x81", "b"}));
    EXPECT_EQ(lastGraphemes(accented, 2),
              "e\xCC\x81"
              "b");
    EXPECT_EQ(lastGraphemes(accented, 9), accented);

    struct Case {
        const char* first;
        const char* second;
        GraphemeComparison expected;
    };
    const Case cases[] = {
        {"", "", {0, 0, 0, 0}},
        {"abc", "abc", {3, 3, 3, 0}},
        {"abXcd", "abYYcd", {5, 6, 2, 2}},
        {"aaa", "aa", {3, 2, 2, 0}},         // the suffix never overlaps the prefix
        {"xe\xCC\x81", "xe", {2, 2, 1, 0}},  // a combining mark changes the whole cluster
    };
    for (const auto& c : cases)
        EXPECT_EQ(compareGraphemes(c.first, c.second), c.expected) << c.first << " / " << c.second;
}

}  // namespace
}  // namespace dudodozo::platform
