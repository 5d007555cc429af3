#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace dudodozo::platform {
namespace {

constexpr JsonReadOptions kStrict{.strict = true};

TEST(JsonRead, ReadsValuesOfEveryKind) {
    Result<Json> value = parseJson(
        " \n\t{\"s\":\"a\\/b\\u00e9\\ud83d\\ude00\",\"i\":-7,\"u\":18446744073709551615,"
        "\"f\":0.5,\"t\":true,\"n\":null,\"a\":[1,[]],\"o\":{}}\r\n");
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ((*value)["s"], "a/bé😀");
    EXPECT_TRUE((*value)["i"].is_number_integer());
    EXPECT_EQ((*value)["i"].get<std::int64_t>(), -7);
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    EXPECT_EQ((*value)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE((*value)["f"].is_number_float());
    EXPECT_EQ((*value)["t"], true);
    EXPECT_TRUE((*value)["n"].is_null());
    EXPECT_EQ((*value)["a"], Json::array({1, Json::array()}));
    EXPECT_EQ((*value)["o"], Json::object());
}

TEST(JsonRead, BytesAndTextReadAlike) {
    const std::string text = "\xEF\xBB\xBF[\"/\", 2]";  // with a byte order mark
    Result<Json> fromText = parseJson(text);
    Result<Json> fromBytes = parseJson(asBytes(text));
    ASSERT_TRUE(fromText && fromBytes);
    EXPECT_EQ(*fromText, *fromBytes);
    EXPECT_EQ(*fromText, Json::array({"/", 2}));
}

TEST(JsonRead, RefusesWhatIsNotOneJsonValue) {
    const std::vector<std::string> bad = {
        "",
        "   ",
        "{",
        "[1,]",
        "{\"a\":1,}",
        "{'a':1}",
        "tru",
        "1 2",
        "{\"a\":1}x",
        "NaN",
        "[Infinity]",
        "01",
        "[1e400]",
        "/* c */ 1",
        "\"\\ud800\"",  // lone high surrogate
        "\"\\udc00\"",  // lone low surrogate
        "\"\\x41\"",
        std::string("\"a\nb\""),  // raw control character in a string
        std::string("[1]\0", 4),  // NUL must not end the text early
        std::string("[1]\0[2]", 7),
    };
    for (const std::string& text : bad) {
        for (JsonReadOptions options : {JsonReadOptions{}, kStrict}) {
            Result<Json> value = parseJson(text, options);
            ASSERT_FALSE(value.has_value()) << "accepted: " << text;
            EXPECT_FALSE(value.error().message.empty());
        }
    }
}

TEST(JsonRead, SyntaxErrorSaysWhere) {
    Result<Json> value = parseJson("{\n  \"a\": tru}");
    ASSERT_FALSE(value.has_value());
    EXPECT_NE(value.error().message.find("line 2"), std::string::npos) << value.error().message;
    EXPECT_EQ(value.error().message.find("[json.exception"), std::string::npos)
        << value.error().message;
}

TEST(JsonRead, RefusesInvalidUtf8) {
    const std::vector<std::string> bad = {
        "\"\xff\"",
        "\"\x80\"",              // lone continuation byte
        "\"\xc0\xaf\"",          // overlong "/"
        "\"\xe0\x80\xaf\"",      // overlong, three bytes
        "\"\xed\xa0\x80\"",      // encoded surrogate
        "\"\xe2\x82\"",          // truncated
        "\"\xf4\x90\x80\x80\"",  // beyond U+10FFFF
        "{\"k\xfe\":1}",         // in a key
        "[\"ok\",\"\xc3\"]",
        "\xc3\xa9",  // outside any string
    };
    for (const std::string& text : bad) {
        EXPECT_FALSE(parseJson(text).has_value()) << text;
    }
    Result<Json> good = parseJson("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "é€😀\U0010FFFF");
}

TEST(JsonRead, StrictRefusesRepeatedKeysAtAnyDepth) {
    struct Case {
        std::string text;
        std::string key;
        Json lenient;  // what the non-strict reader answers: the last member wins
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"a":2})", "a", Json::object({{"a", 2}})},
        {R"({"x":{"b":1,"c":0,"b":3}})", "b", Json::object({{"x", {{"b", 3}, {"c", 0}}}})},
        {R"([{"a":1},{"b":{"c":[{"d":1,"d":[2]}]}}])", "d",
         Json::parse(R"([{"a":1},{"b":{"c":[{"d":[2]}]}}])")},
        // The same key written two ways is still the same key.
        {R"({"a":1,"\u0061":2})", "a", Json::object({{"a", 2}})},
        {R"({"":1,"":{}})", "", Json::object({{"", Json::object()}})},
    };
    for (const Case& c : cases) {
        Result<Json> strict = parseJson(c.text, kStrict);
        ASSERT_FALSE(strict.has_value()) << c.text;
        EXPECT_NE(strict.error().message.find("\"" + c.key + "\""), std::string::npos)
            << strict.error().message;
        Result<Json> lenient = parseJson(c.text);
        ASSERT_TRUE(lenient.has_value()) << c.text;
        EXPECT_EQ(*lenient, c.lenient) << c.text;
    }
}

TEST(JsonRead, StrictAcceptsTheSameKeyInDifferentObjects) {
    for (std::string text : {R"([{"a":1},{"a":2}])", R"({"a":{"a":{"a":1}},"b":{"a":1}})",
                             R"({"a":1,"b":[{"a":1,"b":2}],"c":{"b":{}}})"}) {
        Result<Json> value = parseJson(text, kStrict);
        ASSERT_TRUE(value.has_value()) << text << ": " << value.error().message;
        EXPECT_EQ(*value, Json::parse(text));
    }
}

TEST(JsonRead, NestingLimit) {
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) +
               std::string(static_cast<std::size_t>(depth), close);
    };
    std::string objects;
    for (int i = 0; i < kJsonMaximumDepth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(kJsonMaximumDepth, '}');
    for (JsonReadOptions options : {JsonReadOptions{}, kStrict}) {
        EXPECT_TRUE(parseJson(nested(kJsonMaximumDepth, '[', ']'), options).has_value());
        EXPECT_TRUE(parseJson(objects, options).has_value());
        EXPECT_FALSE(parseJson(nested(kJsonMaximumDepth + 1, '[', ']'), options).has_value());
        EXPECT_FALSE(parseJson("{\"a\":" + objects + "}", options).has_value());
        // Far too deep and unfinished: refused without reading to the end.
        EXPECT_FALSE(parseJson(std::string(1000000, '['), options).has_value());
    }
}

TEST(JsonRead, NumberEdges) {
    struct Case {
        std::string text;
        Json::value_t type;
        Json value;
    };
    const std::vector<Case> cases = {
        {"-0", Json::value_t::number_integer, Json(0)},
        {"-0.0", Json::value_t::number_float, Json(-0.0)},
        {"9007199254740993", Json::value_t::number_unsigned, Json(9007199254740993u)},
        {"-9223372036854775808", Json::value_t::number_integer,
         Json(std::numeric_limits<std::int64_t>::min())},
        {"18446744073709551615", Json::value_t::number_unsigned,
         Json(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", Json::value_t::number_float, Json(18446744073709551616.0)},
        {"1e300", Json::value_t::number_float, Json(1e300)},
        {"3.0", Json::value_t::number_float, Json(3.0)},
    };
    for (const Case& c : cases) {
        Result<Json> value = parseJson(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(value->type(), c.type) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
    }
}

TEST(JsonRead, TypedMembers) {
    Result<Json> object = parseJson(R"({
        "s": "text", "i": -5, "big": 18446744073709551615, "max": 9223372036854775807,
        "f": 3.0, "t": true, "n": null, "o": {}, "zero": 0
    })");
    ASSERT_TRUE(object.has_value());
    const Json& o = *object;
    EXPECT_EQ(stringMember(o, "s"), "text");
    EXPECT_EQ(int64Member(o, "i"), -5);
    EXPECT_EQ(int64Member(o, "max"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(uint64Member(o, "big"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(uint64Member(o, "zero"), 0u);
    EXPECT_EQ(boolMember(o, "t"), true);

    EXPECT_EQ(int64Member(o, "big"), std::nullopt);  // beyond int64
    EXPECT_EQ(uint64Member(o, "i"), std::nullopt);   // negative
    EXPECT_EQ(int64Member(o, "f"), std::nullopt);    // written with a fraction
    EXPECT_EQ(int64Member(o, "t"), std::nullopt);    // a boolean is not a number
    EXPECT_EQ(boolMember(o, "zero"), std::nullopt);  // nor a number a boolean
    EXPECT_EQ(stringMember(o, "n"), std::nullopt);
    EXPECT_EQ(stringMember(o, "o"), std::nullopt);
    EXPECT_EQ(stringMember(o, "missing"), std::nullopt);
    EXPECT_EQ(stringMember(Json::array({"s"}), "s"), std::nullopt);
    EXPECT_EQ(stringMember(Json("s"), "s"), std::nullopt);
}

}  // namespace
}  // namespace dudodozo::platform
