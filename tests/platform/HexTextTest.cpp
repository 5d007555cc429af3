#include "platform/HexText.h"

#include <gtest/gtest.h>

#include <string>

namespace dudodozo::platform {
namespace {

TEST(HexText, UUIDShapeByCase) {
    struct Case {
        std::string text;
        bool lower, upper, either;
    };
    const Case cases[] = {
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true, false, true},
        {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", false, true, true},
        {"0f1e2d3c-4B5A-4978-8695-a4b3c2d1e0f9", false, false, true},
        {"01234567-0123-0123-0123-0123456789ab", true, false, true},  // digits only in most groups
        {"0f1e2d3c4b5a-4978-8695-a4b3c2d1e0f9-", false, false, false},   // hyphens misplaced
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false, false, false},    // one short
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f90", false, false, false},  // one long
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", false, false, false},   // not hex
        {"{f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUUIDText(c.text, HexCase::lower), c.lower) << c.text;
        EXPECT_EQ(isUUIDText(c.text, HexCase::upper), c.upper) << c.text;
        EXPECT_EQ(isUUIDText(c.text, HexCase::either), c.either) << c.text;
    }
}

TEST(HexText, DigitsOfExactLength) {
    const std::string digest(64, 'a');
    EXPECT_TRUE(isHexText(digest, 64));
    EXPECT_FALSE(isHexText(digest, 40));
    EXPECT_FALSE(isHexText(std::string(64, 'A'), 64));
    EXPECT_TRUE(isHexText(std::string(64, 'A'), 64, HexCase::upper));
    EXPECT_FALSE(isHexText(std::string(63, '0') + "g", 64, HexCase::either));
    EXPECT_FALSE(isHexText(std::string(63, '0') + '\0', 64));
    EXPECT_TRUE(isHexText("", 0));
}

}  // namespace
}  // namespace dudodozo::platform
