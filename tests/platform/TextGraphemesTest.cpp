#include "platform/TextGraphemes.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dudodozo::platform
