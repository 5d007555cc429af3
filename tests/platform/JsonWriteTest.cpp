#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace dudodozo::platform {
namespace {

Json parsed(std::string_view text) {
    Result<Json> value = parseJson(text);
    EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message;
    return value.value_or(Json());
}

std::string written(const Json& value, JsonWriteOptions options = {}) {
    Result<std::string> text = writeJson(value, options);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text.value_or("<failed>");
}

constexpr JsonWriteOptions kCompact{};
constexpr JsonWriteOptions kCompactPlainSlashes{.prettyPrinted = false, .escapeSlashes = false};
constexpr JsonWriteOptions kPretty{.prettyPrinted = true, .escapeSlashes = true};
constexpr JsonWriteOptions kPrettyPlainSlashes{.prettyPrinted = true, .escapeSlashes = false};

struct WriteCase {
    std::string name;
    Json value;
    std::string compact;  // slashes escaped (the default)
    std::string compactPlainSlashes;
    std::string pretty;  // slashes escaped
    std::string prettyPlainSlashes;
};

TEST(JsonWrite, ExactBytesForEveryOption) {
    const std::vector<WriteCase> cases = {
        {"keys sorted at every level", parsed(R"({"b":{"z":1,"y":[{"d":1,"c":2}]},"a":"x"})"),
         R"({"a":"x","b":{"y":[{"c":2,"d":1}],"z":1}})",
         R"({"a":"x","b":{"y":[{"c":2,"d":1}],"z":1}})",
         "{\n  \"a\" : \"x\",\n  \"b\" : {\n    \"y\" : [\n      {\n        \"c\" : 2,\n"
         "        \"d\" : 1\n      }\n    ],\n    \"z\" : 1\n  }\n}",
         "{\n  \"a\" : \"x\",\n  \"b\" : {\n    \"y\" : [\n      {\n        \"c\" : 2,\n"
         "        \"d\" : 1\n      }\n    ],\n    \"z\" : 1\n  }\n}"},
        {"keys in byte order, not alphabetical",
         parsed(R"({"é":1,"aa":2,"a/b":3,"a":4,"_":5,"B":6})"),
         R"({"B":6,"_":5,"a":4,"a\/b":3,"aa":2,"é":1})",
         R"({"B":6,"_":5,"a":4,"a/b":3,"aa":2,"é":1})",
         "{\n  \"B\" : 6,\n  \"_\" : 5,\n  \"a\" : 4,\n  \"a\\/b\" : 3,\n  \"aa\" : 2,\n  \"é\" : "
         "1\n}",
         "{\n  \"B\" : 6,\n  \"_\" : 5,\n  \"a\" : 4,\n  \"a/b\" : 3,\n  \"aa\" : 2,\n  \"é\" : "
         "1\n}"},
        {"slashes in values", Json::array({"/a/b/", "https://x/y"}),
         R"(["\/a\/b\/","https:\/\/x\/y"])", R"(["/a/b/","https://x/y"])",
         "[\n  \"\\/a\\/b\\/\",\n  \"https:\\/\\/x\\/y\"\n]",
         "[\n  \"/a/b/\",\n  \"https://x/y\"\n]"},
        {"empty containers", parsed(R"({"o":{},"a":[],"n":[[],{}]})"),
         R"({"a":[],"n":[[],{}],"o":{}})", R"({"a":[],"n":[[],{}],"o":{}})",
         "{\n  \"a\" : [\n\n  ],\n  \"n\" : [\n    [\n\n    ],\n    {\n\n    }\n  ],\n"
         "  \"o\" : {\n\n  }\n}",
         "{\n  \"a\" : [\n\n  ],\n  \"n\" : [\n    [\n\n    ],\n    {\n\n    }\n  ],\n"
         "  \"o\" : {\n\n  }\n}"},
        {"empty object at the top", Json::object(), "{}", "{}", "{\n\n}", "{\n\n}"},
        {"empty array at the top", Json::array(), "[]", "[]", "[\n\n]", "[\n\n]"},
        {"scalars in an array", parsed(R"([true,false,null,0,-1,"",1.5])"),
         R"([true,false,null,0,-1,"",1.5])", R"([true,false,null,0,-1,"",1.5])",
         "[\n  true,\n  false,\n  null,\n  0,\n  -1,\n  \"\",\n  1.5\n]",
         "[\n  true,\n  false,\n  null,\n  0,\n  -1,\n  \"\",\n  1.5\n]"},
        {"a scalar at the top", Json("a/b"), R"("a\/b")", R"("a/b")", R"("a\/b")", R"("a/b")"},
    };
    for (const WriteCase& c : cases) {
        EXPECT_EQ(written(c.value, kCompact), c.compact) << c.name;
        EXPECT_EQ(written(c.value, kCompactPlainSlashes), c.compactPlainSlashes) << c.name;
        EXPECT_EQ(writeCanonicalJson(c.value).value_or("<failed>"), c.compactPlainSlashes)
            << c.name;
        EXPECT_EQ(written(c.value, kPretty), c.pretty) << c.name;
        EXPECT_EQ(written(c.value, kPrettyPlainSlashes), c.prettyPlainSlashes) << c.name;
    }
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string name;
        std::string value;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"named control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls in lowercase hex", std::string("\0\x01\x0b\x1a\x1f", 5),
         R"("\u0000\u0001\u000b\u001a\u001f")"},
        {"DEL stays as is", "a\x7f", "\"a\x7f\""},
        {"UTF-8 as is", "é€😀\u2028", "\"é€😀\u2028\""},
        {"slash escaped by default", "</script>", R"("<\/script>")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written(Json(c.value)), c.json) << c.name;
        EXPECT_EQ(written(Json::object({{c.value, 1}})), "{" + c.json + ":1}") << c.name << " key";
    }
}

TEST(JsonWrite, Numbers) {
    struct Case {
        Json value;
        std::string json;
    };
    const double twoTo53 = 9007199254740992.0;
    const std::vector<Case> cases = {
        {Json(0), "0"},
        {Json(-42), "-42"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(0.0), "0"},
        {Json(-0.0), "-0"},
        {Json(3.0), "3"},
        {Json(-3.0), "-3"},
        {Json(100.0), "100"},
        {Json(0.1), "0.1"},
        {Json(0.1 + 0.2), "0.30000000000000004"},
        {Json(-2.5), "-2.5"},
        {Json(123456.789), "123456.789"},
        {Json(1e-4), "0.0001"},
        {Json(1e-5), "1e-05"},
        {Json(-1.5e-7), "-1.5e-07"},
        {Json(twoTo53), "9007199254740992"},
        {Json(-twoTo53), "-9007199254740992"},
        {Json(1e16), "10000000000000000"},
        {Json(twoTo53 * 2), "18014398509481984"},
        {Json(twoTo53 * 4), "3.602879701896397e+16"},
        {Json(1e300), "1e+300"},
        {Json(1e-300), "1e-300"},
        {Json(DBL_MAX), "1.7976931348623157e+308"},
        {Json(std::numeric_limits<double>::denorm_min()), "5e-324"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written(c.value), c.json) << c.json;
}

TEST(JsonWrite, RefusesWhatJsonCannotHold) {
    struct Case {
        std::string name;
        Json value;
    };
    const std::vector<Case> cases = {
        {"NaN", Json(std::nan(""))},
        {"infinity", Json::array({1, std::numeric_limits<double>::infinity()})},
        {"minus infinity", Json::object({{"x", -std::numeric_limits<double>::infinity()}})},
        {"invalid UTF-8 value", Json::array({"ok", "\xff"})},
        {"invalid UTF-8 key", Json::object({{"a\xc3", 1}})},
        {"overlong UTF-8", Json("\xc0\xaf")},
        {"encoded surrogate", Json("\xed\xa0\x80")},
        {"beyond U+10FFFF", Json("\xf4\x90\x80\x80")},
        {"truncated sequence", Json("\xe2\x82")},
        {"binary", Json::binary({1, 2, 3})},
    };
    for (const Case& c : cases) {
        for (JsonWriteOptions options : {kCompact, kPrettyPlainSlashes}) {
            Result<std::string> text = writeJson(c.value, options);
            EXPECT_FALSE(text.has_value()) << c.name << " gave " << text.value_or("");
        }
    }
}

Json nestedArrays(int depth) {
    Json value = Json::array();
    for (int i = 1; i < depth; ++i)
        value = Json::array({std::move(value)});
    return value;
}

TEST(JsonWrite, NestingLimit) {
    Result<std::string> deepest = writeJson(nestedArrays(kJsonMaximumDepth));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
    EXPECT_EQ(*deepest, std::string(kJsonMaximumDepth, '[') + std::string(kJsonMaximumDepth, ']'));
    EXPECT_FALSE(writeJson(nestedArrays(kJsonMaximumDepth + 1)).has_value());
    EXPECT_FALSE(writeJson(Json::object({{"a", nestedArrays(kJsonMaximumDepth)}})).has_value());
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
    Json value = parsed(R"({
        "path": "/Users/x/Decks/a b.html", "controls": "\u0001\t\n\"\\",
        "unicode": "é€😀", "n": [0, -1, 18446744073709551615, -9223372036854775808, 0.5, 1e-7, 1e300],
        "nested": {"empty": {}, "list": [[], [null, true, false]]}
    })");
    for (JsonWriteOptions options :
         {kCompact, kCompactPlainSlashes, kPretty, kPrettyPlainSlashes}) {
        std::string text = written(value, options);
        EXPECT_EQ(parsed(text), value) << text;
        // Writing what was read gives the same bytes: the form is canonical.
        EXPECT_EQ(written(parsed(text), options), text);
    }
}

// The shortest form must still read back to exactly the same double, across the whole range.
TEST(JsonWrite, DoublesReadBackExactly) {
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        std::string text = written(Json(x));
        Json back = parsed(text);
        ASSERT_TRUE(back.is_number()) << text;
        double y = back.get<double>();
        EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << text;
    }
}

}  // namespace
}  // namespace dudodozo::platform
