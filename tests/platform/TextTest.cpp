#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dudodozo::platform {
namespace {

// A deck fragment with a CR LF line end, a precomposed and a decomposed accent, an emoji outside
// the Basic Multilingual Plane and a CJK character: 77 bytes, 71 UTF-16 units.
const std::string kSample =
    "<section class=\"slide\" data-id=\"s\">\r\n  <h1>Caf\u00e9 \U0001F600 e\u0301 \u4e2d</h1>\n"
    "</section>";

TEST(TextUtf16, LengthCountsCodeUnits) {
    struct Case {
        std::string text;
        std::size_t units;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"\u00e9", 1},                      // precomposed: one unit, two bytes
        {"e\u0301", 2},                     // decomposed: two units
        {"\u4e2d", 1},                      // CJK: one unit, three bytes
        {"\U0001F600", 2},                  // emoji: a surrogate pair, four bytes
        {"\U0001F468\u200D\U0001F469", 5},  // joined emoji count unit by unit
        {kSample, 71},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::utf16Length(c.text), c.units) << c.text;
        EXPECT_EQ(Text::toUtf16(c.text).size(), c.units) << c.text;
        EXPECT_EQ(Text::fromUtf16(Text::toUtf16(c.text)), c.text) << c.text;
    }
    EXPECT_EQ(kSample.size(), 77u);
}

TEST(TextUtf16, OffsetsAroundAstralCharacters) {
    const std::string text = "a\U0001F600b\u00e9c";  // bytes: a=0, emoji=1..4, b=5, é=6..7, c=8
    struct Case {
        std::size_t byte;
        std::optional<std::size_t> unit;
    };
    const std::vector<Case> byteToUnit = {
        {0, 0}, {1, 1}, {2, std::nullopt},  {4, std::nullopt}, {5, 3}, {6, 4}, {7, std::nullopt},
        {8, 5}, {9, 6}, {10, std::nullopt},
    };
    for (const Case& c : byteToUnit) {
        EXPECT_EQ(Text::utf16Offset(text, c.byte), c.unit) << "byte " << c.byte;
    }
    struct Back {
        std::size_t unit;
        std::optional<std::size_t> byte;
    };
    const std::vector<Back> unitToByte = {
        {0, 0},
        {1, 1},
        {2, std::nullopt},  // between the halves of the pair
        {3, 5},
        {4, 6},
        {5, 8},
        {6, 9},
        {7, std::nullopt},
    };
    for (const Back& c : unitToByte) {
        EXPECT_EQ(Text::byteOffset(text, c.unit), c.byte) << "unit " << c.unit;
    }
}

// The map skips ahead by stored marks; every offset of a long mixed text must agree with a count
// made piece by piece.
TEST(TextUtf16, OffsetMapAgreesWithAWalkOverALongText) {
    struct Piece {
        const char* text;
        std::size_t bytes;
        std::size_t units;
    };
    const Piece pieces[] = {{"a", 1, 1}, {"\u00e9", 2, 1}, {"\u4e2d", 3, 1}, {"\U0001F600", 4, 2}};
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> boundaries = {{0, 0}};  // (byte, unit)
    for (int i = 0; i < 700; ++i) {
        const Piece& p = pieces[(i * 7 + i / 3) % 4];
        text += p.text;
        boundaries.emplace_back(boundaries.back().first + p.bytes,
                                boundaries.back().second + p.units);
    }
    const Utf16OffsetMap map(text);
    EXPECT_EQ(map.utf16Length(), boundaries.back().second);
    EXPECT_EQ(map.byteLength(), text.size());
    std::size_t next = 0;
    for (std::size_t byte = 0; byte <= text.size(); ++byte) {
        if (boundaries[next].first == byte) {
            ASSERT_EQ(map.toUtf16(byte), boundaries[next].second) << byte;
            ASSERT_EQ(map.toByte(boundaries[next].second), byte) << byte;
            ++next;
        } else {
            ASSERT_EQ(map.toUtf16(byte), std::nullopt) << byte;
        }
    }
    EXPECT_EQ(map.toUtf16(text.size() + 1), std::nullopt);
    EXPECT_EQ(map.toByte(map.utf16Length() + 1), std::nullopt);
    const Utf16OffsetMap empty("");
    EXPECT_EQ(empty.toByte(0), 0u);
    EXPECT_EQ(empty.toUtf16(0), 0u);
}

TEST(TextUtf16, IllFormedBytesReadAsReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::u16string units;
    };
    const std::vector<Case> cases = {
        {"a\x80z", u"a\uFFFDz"},                  // stray continuation byte
        {"\xC3", u"\uFFFD"},                      // truncated at the end
        {"\xE2\x82z", u"\uFFFDz"},                // truncated three-byte form: one replacement
        {"\xF0\x9F\x98z", u"\uFFFDz"},            // truncated emoji: one replacement
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong: two replacements
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
        {"\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong four-byte form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xFF", u"\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Text::isValidUtf8(c.bytes));
        EXPECT_EQ(Text::toUtf16(c.bytes), c.units);
        EXPECT_EQ(Text::utf16Length(c.bytes), c.units.size());
        EXPECT_EQ(Text::utf16Offset(c.bytes, c.bytes.size()), c.units.size());
        EXPECT_TRUE(Text::isValidUtf8(Text::nfc(c.bytes)));
    }
    EXPECT_EQ(Text::utf16Offset("\xE2\x82z", 1), std::nullopt);  // inside the ill-formed part
    EXPECT_EQ(Text::utf16Offset("\xE2\x82z", 2), 1u);
    EXPECT_TRUE(Text::isValidUtf8("\uFFFD \U0010FFFF \uD7FF \uE000"));
    EXPECT_EQ(Text::fromUtf16(u"a\xD800z\xDC00"), "a\uFFFDz\uFFFD");  // unpaired surrogates
}

TEST(TextNormalization, ComposedAndDecomposedForms) {
    struct Case {
        std::string any;
        std::string nfc;
        std::string nfd;
    };
    const std::vector<Case> cases = {
        {"Caf\u00e9", "Caf\u00e9", "Cafe\u0301"},
        {"Cafe\u0301", "Caf\u00e9", "Cafe\u0301"},
        {"\u212B", "\u00C5", "A\u030A"},               // the angstrom sign is a letter A
        {"\uD55C", "\uD55C", "\u1112\u1161\u11AB"},    // Hangul syllable and its jamo
        {"e\u0302\u0323", "\u1EC7", "e\u0323\u0302"},  // marks put in canonical order
        {"\U0001F600 plain", "\U0001F600 plain", "\U0001F600 plain"},
        {"\uFB01", "\uFB01", "\uFB01"},  // a compatibility ligature is not canonical
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::nfc(c.any), c.nfc) << c.any;
        EXPECT_EQ(Text::nfd(c.any), c.nfd) << c.any;
        EXPECT_EQ(Text::isNFC(c.any), c.any == c.nfc) << c.any;
    }
    EXPECT_TRUE(Text::isNFC(""));
    EXPECT_FALSE(Text::isNFC("caf\xC3"));  // ill-formed text never counts as normalised
}

TEST(TextFold, FoldsCaseWidthAndDiacritics) {
    constexpr FoldOptions kCase = FoldOptions::caseInsensitive;
    constexpr FoldOptions kMarks = FoldOptions::diacriticInsensitive;
    constexpr FoldOptions kWidth = FoldOptions::widthInsensitive;
    struct Case {
        std::string text;
        FoldOptions options;
        std::string folded;
    };
    const std::vector<Case> cases = {
        {"Deck-42", kCase, "deck-42"},
        {"Stra\u00dfe", kCase, "strasse"},
        {"\u00c9COLE", kCase, "\u00e9cole"},
        {"\u00c9COLE", kCase | kMarks, "ecole"},
        {"\u00dcn\u00efc\u00f6d\u00e9 D\u00e9ck!", kCase | kMarks, "unicode deck!"},
        {"\u00c9cole", kMarks, "Ecole"},  // diacritics only: case stays
        {"Cafe\u0301", FoldOptions::none, "Caf\u00e9"},
        {"\u00f8", kMarks, "\u00f8"},                          // no decomposition, kept
        {"\u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2", kCase,  // final sigma folds to sigma
         "\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c3"},
        {"\u0130", kCase | kMarks, "i"},               // no Turkish rule
        {"\uFF21\uFF42\uFF43\uFF11", kWidth, "Abc1"},  // full-width letters, digit
        {"\uFF21\uFF42\uFF43", kWidth | kCase, "abc"},
        {"\uFF21\uFF42\uFF43", kCase, "\uFF41\uFF42\uFF43"},        // without width they stay wide
        {"\uFF76\uFF9E\uFF77", kWidth, "\u30AC\u30AD"},             // half-width kana, voiced mark
        {"a\u3000b", kWidth, "a b"},                                // ideographic space
        {"\u30AC", kMarks, "\u30AB"},                               // the voicing mark goes
        {"\u0915\u0941", kCase | kMarks | kWidth, "\u0915\u0941"},  // a vowel sign stays
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::fold(c.text, c.options), c.folded)
            << c.text << " options " << static_cast<unsigned>(c.options);
    }
}

TEST(TextFold, CompareUsesTheFoldedForms) {
    constexpr FoldOptions kCase = FoldOptions::caseInsensitive;
    constexpr FoldOptions kKey = FoldOptions::caseInsensitive | FoldOptions::widthInsensitive;
    struct Case {
        std::string a;
        std::string b;
        FoldOptions options;
        std::strong_ordering order;
    };
    const std::vector<Case> cases = {
        {"Caf\u00e9", "Cafe\u0301", FoldOptions::none, std::strong_ordering::equal},
        {"a", "b", FoldOptions::none, std::strong_ordering::less},
        {"B", "a", FoldOptions::none, std::strong_ordering::less},
        {"B", "a", kCase, std::strong_ordering::greater},
        {"Feedback", "feedback", kCase, std::strong_ordering::equal},
        {"\uFF26older", "FOLDER", kKey, std::strong_ordering::equal},
        {"\uFF26older", "FOLDER", kCase, std::strong_ordering::greater},
        {"caf\u00e9", "CAFE", kCase, std::strong_ordering::greater},
        {"caf\u00e9", "CAFE", kCase | FoldOptions::diacriticInsensitive,
         std::strong_ordering::equal},
        // Scalar order, not UTF-16 order: U+FF5E sorts before U+1F600.
        {"\uFF5E", "\U0001F600", FoldOptions::none, std::strong_ordering::less},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text::compare(c.a, c.b, c.options), c.order) << c.a << " / " << c.b;
    }
    // Folder keys: decomposed, folded, decomposed again.
    const auto key = [&](const std::string& name) { return Text::nfd(Text::fold(name, kKey)); };
    EXPECT_EQ(key("\uFF26older \u00c9t\u00e9"), key("folder E\u0301te\u0301"));
    EXPECT_NE(key("folder \u00e9t\u00e9"), key("folder ete"));
}

}  // namespace
}  // namespace dudodozo::platform

namespace dudodozo::platform {
namespace {

TEST(TextScalars, DecodesAstralCharactersAndFindsControls) {
    EXPECT_EQ(Text::toScalars("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
    for (char32_t control :
         {char32_t{0x0}, char32_t{0x1F}, char32_t{0x7F}, char32_t{0x85}, char32_t{0x200B},
          char32_t{0x202E}, char32_t{0x2066}, char32_t{0xFEFF}})
        EXPECT_TRUE(Text::isControlCharacter(control))
            << std::hex << static_cast<std::uint32_t>(control);
    for (char32_t plain : {U' ', U'a', char32_t{0xE9}, char32_t{0x1F600}, char32_t{0x2028}})
        EXPECT_FALSE(Text::isControlCharacter(plain))
            << std::hex << static_cast<std::uint32_t>(plain);
}

TEST(TextScalars, EncodesScalarsBackAndReplacesSurrogates) {
    const std::string mixed =
        "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x91\x8D";  // a, e acute, euro, thumbs up
    EXPECT_EQ(Text::fromScalars(Text::toScalars(mixed)), mixed);
    EXPECT_EQ(Text::fromScalars(std::u32string{U'x', char32_t{0xD800}, U'y'}), "x\xEF\xBF\xBDy");
    EXPECT_EQ(Text::fromScalars(std::u32string(1, char32_t{0x110000})), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace dudodozo::platform
