#include "platform/Regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dudodozo::platform {
namespace {

Regex compiled(std::string_view pattern, RegexOptions options = RegexOptions::none) {
    auto r = Regex::compile(pattern, options);
    EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().message);
    return r ? *r : *Regex::compile("(?!)");
}

std::vector<TextRange> rangesOf(const Regex& re, std::string_view text) {
    std::vector<TextRange> out;
    auto all = re.allMatches(text);
    EXPECT_TRUE(all.has_value());
    if (all) {
        for (const RegexMatch& m : *all)
            out.push_back(m.range());
    }
    return out;
}

TEST(Regex, BadPatternsAreErrors) {
    for (const char* pattern : {"(a", "a)", "a{2,1}", "[z-a]", "[abc", "*a", "\\k", "(?<n", "a**",
                                "(?<=a+)b", "\\p{NoSuchProperty}"}) {
        auto r = Regex::compile(pattern);
        ASSERT_FALSE(r.has_value()) << pattern;
        EXPECT_NE(r.error().message.find("invalid regular expression"), std::string::npos);
        EXPECT_NE(r.error().message.find(pattern), std::string::npos);
    }
}

TEST(Regex, CapturesTellAbsentGroupsFromEmptyOnes) {
    using R = std::optional<TextRange>;
    struct Case {
        const char* pattern;
        std::string text;
        std::vector<R> groups;
    };
    const std::vector<Case> cases = {
        {"(a)|(b)", "b", {TextRange{0, 1}, std::nullopt, TextRange{0, 1}}},
        {"(a*)b", "b", {TextRange{0, 1}, TextRange{0, 0}}},
        {"(x)?y", "y", {TextRange{0, 1}, std::nullopt}},
        {"<!--\\s*id:\\s*([a-z0-9\\-]+)\\s*-->",
         "x <!-- id: s-1 -->",
         {TextRange{2, 16}, TextRange{11, 3}}},
        // Byte offsets after multi-byte characters.
        {"\u00e9(\U0001F600)(x)",
         "a\u00e9\U0001F600x",
         {TextRange{1, 7}, TextRange{3, 4}, TextRange{7, 1}}},
        {"\\bdata-id\\s*=\\s*(\"([^\"]*)\"|'([^']*)')",
         "<section data-id='q'>",
         {TextRange{9, 11}, TextRange{17, 3}, std::nullopt, TextRange{18, 1}}},
    };
    for (const Case& c : cases) {
        const Regex re = compiled(c.pattern);
        EXPECT_EQ(re.captureCount() + 1, c.groups.size()) << c.pattern;
        auto m = re.firstMatch(c.text);
        ASSERT_TRUE(m.has_value() && m->has_value()) << c.pattern;
        EXPECT_EQ((*m)->groups, c.groups) << c.pattern;
    }
    const std::string text = "key=value";
    auto m = compiled("(\\w+)=(\\w+)(;)?").firstMatch(text);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->groupText(text, 2), "value");
    EXPECT_EQ((*m)->groupText(text, 3), std::nullopt);
    EXPECT_EQ((*m)->group(9), std::nullopt);  // no such group
}

TEST(Regex, OptionsAndAnchors) {
    constexpr auto none = RegexOptions::none;
    struct Case {
        const char* pattern;
        RegexOptions options;
        std::string text;
        std::vector<TextRange> matches;
    };
    const std::vector<Case> cases = {
        {"^b$", none, "a\nb\nc", {}},
        {"^b$", RegexOptions::anchorsMatchLines, "a\nb\nc", {{2, 1}}},
        {"(?m)^.", none, "ab\ncd", {{0, 1}, {3, 1}}},
        {"\\Aa", RegexOptions::anchorsMatchLines, "a\na", {{0, 1}}},
        {"a\\z", RegexOptions::anchorsMatchLines, "a\na", {{2, 1}}},
        {"a.b", none, "a\nb a-b", {{4, 3}}},
        {"a.b", RegexOptions::dotMatchesLineSeparators, "a\nb a-b", {{0, 3}, {4, 3}}},
        {"(?is)<b>.*?</b>", none, "<B>x\ny</B><b>z</b>", {{0, 10}, {10, 8}}},
        {"deck", RegexOptions::caseInsensitive, "Deck DECK", {{0, 4}, {5, 4}}},
        {"a b # comment", RegexOptions::allowCommentsAndWhitespace, "a b ab", {{4, 2}}},
        {"(?:\\A|(?<=[\\r\\n]))###[ \\t]+", none, "### A\n###B\r\n### C", {{0, 4}, {12, 4}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rangesOf(compiled(c.pattern, c.options), c.text), c.matches) << c.pattern;
    }
}

TEST(Regex, CaseInsensitiveMatchingFoldsUnicode) {
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"\u00e9cole", "\u00c9COLE", true}, {"stra\u00dfe", "STRASSE", true},
        {"\u03c3", "\u03a3", true},         {"\u03c3", "\u03c2", true},  // final sigma
        {"[a-z]+", "\u00c9", false},        {"e", "\u00e9", false},      // case, not accents
    };
    for (const Case& c : cases) {
        auto whole = compiled(c.pattern, RegexOptions::caseInsensitive).matchesWhole(c.text);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(*whole, c.matches) << c.pattern << " on " << c.text;
    }
}

TEST(Regex, MatchesWholeNeedsTheWholeText) {
    const Regex hex = compiled("[0-9a-f]{16}");
    struct Case {
        std::string text;
        bool whole;
    };
    for (const Case& c : std::vector<Case>{{"0123456789abcdef", true},
                                           {"0123456789abcdef0", false},
                                           {"x0123456789abcdef", false},
                                           {"0123456789ABCDEF", false},
                                           {"", false}}) {
        EXPECT_EQ(hex.matchesWhole(c.text), c.whole) << c.text;
    }
    EXPECT_EQ(compiled("a|ab").matchesWhole("ab"), true);       // not only the first alternative
    EXPECT_EQ(compiled(".").matchesWhole("\U0001F600"), true);  // one character, four bytes
    EXPECT_EQ(compiled("..").matchesWhole("\U0001F600"), false);
}

TEST(Regex, FirstMatchFromAPositionSeesTheTextBefore) {
    struct Case {
        const char* pattern;
        std::string text;
        std::size_t from;
        std::optional<TextRange> match;
    };
    const std::vector<Case> cases = {
        {"ab", "ab ab", 0, TextRange{0, 2}},
        {"ab", "ab ab", 1, TextRange{3, 2}},
        {"(?<=a)b", "ab", 1, TextRange{1, 1}},  // lookbehind reaches before the start
        {"\\bb", "ab b", 1, TextRange{3, 1}},   // no word boundary inside "ab"
        {"^a", "aa", 1, std::nullopt},          // "^" is the real start only
        {"x*", "ab", 2, TextRange{2, 0}},       // an empty match at the end
        {"b", "\U0001F600b", 4, TextRange{4, 1}},
    };
    for (const Case& c : cases) {
        auto m = compiled(c.pattern).firstMatch(c.text, c.from);
        ASSERT_TRUE(m.has_value()) << c.pattern;
        EXPECT_EQ(m->has_value() ? std::optional<TextRange>((*m)->range()) : std::nullopt, c.match)
            << c.pattern << " from " << c.from;
    }
    const Regex re = compiled("b");
    EXPECT_FALSE(re.firstMatch("\U0001F600b", 2).has_value());  // inside the emoji
    EXPECT_FALSE(re.firstMatch("ab", 3).has_value());           // past the end
}

TEST(Regex, AllMatchesReportByteRanges) {
    struct Case {
        const char* pattern;
        std::string text;
        std::vector<TextRange> matches;
    };
    const std::vector<Case> cases = {
        {"[ab]", "\U0001F600a\U0001F600b", {{4, 1}, {9, 1}}},
        {"x*", "ab", {{0, 0}, {1, 0}, {2, 0}}},
        {"(?:)", "\U0001F600\u00e9", {{0, 0}, {4, 0}, {6, 0}}},  // never inside a character
        {"aa", "aaaaa", {{0, 2}, {2, 2}}},                       // without overlap
        {"z", "abc", {}},
        {"", "", {{0, 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rangesOf(compiled(c.pattern), c.text), c.matches) << c.pattern;
    }
}

TEST(Regex, SectionsOfADeck) {
    const std::string deck =
        "<main>\n<section class=\"slide\" data-id=\"intro\">Caf\u00e9</section>\n"
        "<SECTION data-id='n\u00e9'>\n\U0001F600\n</SECTION></main>";
    const Regex re =
        compiled("(?is)<section\\b[^>]*\\bdata-id=[\"']([^\"']+)[\"'][^>]*>.*?</section>");
    auto all = re.allMatches(deck);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].groupText(deck, 1), "intro");
    EXPECT_EQ((*all)[1].groupText(deck, 1), "n\u00e9");
    EXPECT_EQ(deck.substr((*all)[1].range().offset, (*all)[1].range().length),
              "<SECTION data-id='n\u00e9'>\n\U0001F600\n</SECTION>");
}

TEST(Regex, ReplaceAllExpandsTemplates) {
    struct Case {
        const char* pattern;
        std::string text;
        const char* templ;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"(\\w+)@(\\w+)", "ann@host, bo@net", "$2:$1", "host:ann, net:bo"},
        {"b", "abc", "[$0]", "a[b]c"},
        {"b", "abc", "\\$0", "a$0c"},  // escaped dollar
        {"b", "abc", "\\\\", "a\\c"},  // escaped backslash
        {"b", "abc", "$", "a$c"},      // a dollar without digits is itself
        {"b", "abc", "$x", "a$xc"},
        {"b", "abc", "x\\", "axc"},             // a final lone backslash is dropped
        {"(a)|(b)", "ab", "<$1$2>", "<a><b>"},  // absent groups give nothing
        {"(b)", "abc", "$9", "ac"},             // a group the pattern lacks gives nothing
        {"(b)", "abc", "$10", "ab0c"},          // one digit when there are fewer than ten groups
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", "$10|$1", "j|a"},
        {"x*", "ab", "-", "-a-b-"},
        {"\u00e9", "caf\u00e9 \U0001F600", "\U0001F600", "caf\U0001F600 \U0001F600"},
        {"q", "abc", "$0$0", "abc"},
    };
    for (const Case& c : cases) {
        auto out = compiled(c.pattern).replaceAll(c.text, c.templ);
        ASSERT_TRUE(out.has_value()) << c.pattern;
        EXPECT_EQ(*out, c.result) << c.pattern << " with " << c.templ;
    }
    const std::string literal = "$1 \\ $";
    EXPECT_EQ(compiled("(b)").replaceAll("abc", Regex::escapedTemplate(literal)),
              "a" + literal + "c");
}

TEST(Regex, EscapedPatternMatchesItsTextLiterally) {
    std::vector<std::string> texts;
    std::string everyAscii;
    for (int c = 0; c < 128; ++c) {
        texts.emplace_back(1, static_cast<char>(c));
        everyAscii += static_cast<char>(c);
    }
    texts.push_back(everyAscii);
    texts.push_back("slide.1 (copy) [2]*?");
    // Unicode white space, the bidirectional marks that comments mode skips, an emoji.
    texts.push_back("a\u0085b\u00a0c\u2028d\u200Ee\u3000f\U0001F600");
    const RegexOptions optionSets[] = {
        RegexOptions::none,
        RegexOptions::allowCommentsAndWhitespace | RegexOptions::dotMatchesLineSeparators,
        RegexOptions::caseInsensitive | RegexOptions::anchorsMatchLines |
            RegexOptions::allowCommentsAndWhitespace,
    };
    for (const RegexOptions options : optionSets) {
        for (const std::string& text : texts) {
            const std::string pattern = Regex::escapedPattern(text);
            auto re = Regex::compile(pattern, options);
            ASSERT_TRUE(re.has_value()) << pattern;
            EXPECT_EQ(re->matchesWhole(text), true) << pattern;
            // Inside brackets too, each character is itself.
            if (text.size() == 1) {
                auto set = Regex::compile("[" + pattern + "]", options);
                ASSERT_TRUE(set.has_value()) << pattern;
                EXPECT_EQ(set->matchesWhole(text), true) << pattern;
                EXPECT_EQ(set->matchesWhole(text == "0" ? "1" : "0"), false) << pattern;
            }
        }
    }
    EXPECT_EQ(compiled(Regex::escapedPattern("a.c")).matchesWhole("abc"), false);
}

// Ill-formed bytes read as U+FFFD; results still point at the bytes of the text.
TEST(Regex, IllFormedTextMatchesAsReplacementCharacters) {
    const std::string text =
        "a\xFF\xFE"
        "b\xE2\x82";
    EXPECT_EQ(rangesOf(compiled("\\x{FFFD}"), text),
              (std::vector<TextRange>{{1, 1}, {2, 1}, {4, 2}}));
    EXPECT_EQ(rangesOf(compiled("a..b"), text), (std::vector<TextRange>{{0, 4}}));
    EXPECT_EQ(compiled("b").replaceAll(text, "B"),
              "a\xFF\xFE"
              "B\xE2\x82");
}

TEST(Regex, MatchingFailureIsAnError) {
    // Backtracking over a very long alternation overflows the matcher's stack.
    const std::string text(2'000'000, 'a');
    const Regex re = compiled("(?:a|b)*c");
    auto all = re.allMatches(text);
    ASSERT_FALSE(all.has_value());
    EXPECT_NE(all.error().message.find("matching failed"), std::string::npos);
    EXPECT_FALSE(re.firstMatch(text).has_value());
    EXPECT_FALSE(re.replaceAll(text, "x").has_value());
}

TEST(Regex, OneRegexServesManyThreads) {
    const Regex re = compiled("(?i)<section\\b[^>]*data-id=\"([^\"]+)\"");
    std::string deck;
    for (int i = 0; i < 200; ++i)
        deck += "<SECTION data-id=\"s" + std::to_string(i) + "\">x</section>";
    const auto expected = re.allMatches(deck);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(expected->size(), 200u);
    std::vector<std::thread> threads;
    std::vector<int> agreed(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const Regex copy = re;  // copies share the compiled pattern
                auto got = copy.allMatches(deck);
                if (got && *got == *expected) ++agreed[t];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(agreed, std::vector<int>(8, 20));
}

}  // namespace
}  // namespace dudodozo::platform
