#include "platform/Base64.h"

#include <gtest/gtest.h>

namespace dudodozo::platform {
namespace {

TEST(Base64, RoundTripsTheRfcVectors) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"},
                          {"\xff\xfe", "//4="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(asBytes(c.plain)), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded).value(), toBytes(c.plain));
    }
}

TEST(Base64, RefusesMalformedText) {
    for (const char* bad :
         {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm9*", "Zg==Zg==", "Zh==", "Zm9=Zm9v"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace dudodozo::platform
