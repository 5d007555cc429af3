#include "platform/Base64.h"

#include <gtest/gtest.h>

namespace dudodozo::platform {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
    struct Case {
        std::string bytes, text;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}, {"GIF89a", "R0lGODlh"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(asBytes(c.bytes)), c.text);
        EXPECT_EQ(base64::encodedLength(c.bytes.size()), c.text.size());
        EXPECT_EQ(base64::decodeStrict(c.text), toBytes(c.bytes)) << c.text;
    }
}

TEST(Base64, StrictDecodingRefusesAnythingElse) {
    for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9v", "Zg==Zg==", "Zm-v", "=Zg="}) {
        EXPECT_FALSE(base64::decodeStrict(text)) << text;
    }
    EXPECT_EQ(base64::decodeIgnoringUnknown("Zm9v\r\nYmFy"), toBytes("foobar"));
    EXPECT_EQ(base64::decodeIgnoringUnknown("Z m 8 ="), toBytes("fo"));
    EXPECT_FALSE(base64::decodeIgnoringUnknown("Zm9"));
}

}  // namespace
}  // namespace dudodozo::platform
