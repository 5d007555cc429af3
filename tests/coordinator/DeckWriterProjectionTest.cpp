#include "coordinator/DeckWriterProjection.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

using P = DeckWriterProjection;

TEST(WriterProjectionGrammar, OpaqueIdentifiers) {
    EXPECT_TRUE(P::validOpaque(std::string(256, 'a')));
    EXPECT_FALSE(P::validOpaque(std::string(257, 'a')));
    std::string emoji;
    for (int i = 0; i < 256; ++i)
        emoji += "\U0001F600";
    EXPECT_TRUE(P::validOpaque(emoji));  // scalars, not bytes or UTF-16 units
    for (const std::string& bad : {std::string(""), std::string("e\u0301"), std::string("\u200Bx"),
                                   std::string("x "), std::string("a\tb"), std::string("\xff")}) {
        EXPECT_FALSE(P::validOpaque(bad)) << bad;
    }
    EXPECT_TRUE(P::validOpaque("a b"));
    EXPECT_TRUE(P::validOpaque("a\x7f"));
}

TEST(WriterProjectionGrammar, DigestsAssetPathsStylesAndTitles) {
    EXPECT_TRUE(P::validDigest(std::string(64, 'f')));
    EXPECT_FALSE(P::validDigest(std::string(64, 'F')));
    for (const char* ok : {"assets/a.png", "assets/x/y.mp4"})
        EXPECT_TRUE(P::validAssetPath(ok)) << ok;
    for (const char* bad :
         {"assets/", "assets//a", "assets/./a", "assets/a/..", "Assets/a", "x/assets/a"}) {
        EXPECT_FALSE(P::validAssetPath(bad)) << bad;
    }
    EXPECT_TRUE(P::validDeckStyle(""));
    EXPECT_TRUE(P::validDeckStyle(std::string(262144, 'a')));
    EXPECT_FALSE(P::validDeckStyle(std::string(262145, 'a')));
    EXPECT_FALSE(P::validDeckStyle("a{}</STYLE>"));
    std::string title(199, 't');
    EXPECT_TRUE(P::validDeckTitle(title + "x"));
    EXPECT_FALSE(P::validDeckTitle(title + "xy"));
    EXPECT_FALSE(P::validDeckTitle(title + "\U0001F600"));  // two units: 201
    for (const char* bad : {"", "Title ", " Title", "A\u2028B", "A\x7f", "A\xc2\x85"}) {
        EXPECT_FALSE(P::validDeckTitle(bad)) << bad;
    }
}

TEST(WriterProjectionGrammar, CurrentSectionAtoms) {
    struct Case {
        std::string id, html;
        bool valid;
    } cases[] = {
        {"s1", "\n\n<section class=\"slide\" data-id=\"s1\"><h1>x</h1></section>\n\n", true},
        {"S1", "<section class=\"slide\" data-id=\"s1\"><h1>x</h1></section>", false},
        {"s1", "<SECTION class=\"slide\" data-id=\"s1\"></section>", false},
        {"s1", "<section class=\"slide\" data-id=s1></section>", false},
        {"s1", "<section data-id=\"s1\" DATA-ID='s1'></section>", false},
        {"s1", "<section data-id='s1' class=\"a>b\"></section>", true},
        {"s1", "<section data-id=\"s1\"><section></section></section>", false},
        {"s1", "<section data-id=\"s1\"><SCRIPT>x</SCRIPT></section>", false},
        {"s1", "<section data-id=\"s1\"><scripts></scripts></section>", true},
        {"s1", "<section data-id=\"s1\"></section>text", false},
        {"s1", "<section data-id=\"s1\"class=\"x\"></section>", false},
        {"s1", "<section data-id=\"s1\" hidden></section>", true},
        {"s1", "<section></section>", false},
        {"s1", "<section/ data-id=\"s1\"></section>", false},
        {"s1", "<section data-id=\"s1\" title=\"<\"></section>", true},
        {"s1", "<section data-id=\"s1\" x<y></section>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(P::validCurrentSectionAtom(c.id, c.html), c.valid) << c.html;
}

TEST(WriterProjectionGrammar, OwnedNoteBlocks) {
    const std::string notes =
        "<!-- id: intro -->\nbefore any heading\n"
        "### One\n<!-- id: s1 -->\nfirst\n"
        "### No marker\nfree text\n"
        "#### Deeper heading stays in its block\n"
        "### Two\n<!--id:s2-->\nsecond";
    auto blocks = P::ownedNoteBlocks(notes);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(blocks->size(), 3u);
    EXPECT_EQ(blocks->at("intro"), "<!-- id: intro -->\nbefore any heading\n");
    EXPECT_EQ(blocks->at("s1"), "### One\n<!-- id: s1 -->\nfirst\n");
    EXPECT_EQ(blocks->at("s2"), "### Two\n<!--id:s2-->\nsecond");
    EXPECT_EQ(P::ownedNoteBlocks(std::nullopt)->size(), 0u);
    EXPECT_FALSE(P::ownedNoteBlocks("### A\n<!-- id: a -->\n<!-- id: b -->\n"));
    EXPECT_FALSE(P::ownedNoteBlocks("### A\n<!-- id: a -->\n### B\n<!-- id: a -->\n"));
    EXPECT_TRUE(P::notesBecomeUnreadable(notes, "### A\n<!-- id: a -->\n<!-- id: b -->"));
    EXPECT_FALSE(P::notesBecomeUnreadable(notes, std::nullopt));
}

TEST(WriterProjectionGrammar, LosslessObjects) {
    auto object = P::losslessObject(R"({"a\/b": "x\u00e9", "n": 1.5})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->at("a/b"), "x\u00e9");
    EXPECT_FALSE(P::losslessObject("[1]"));
    EXPECT_FALSE(P::losslessObject("{"));
    EXPECT_FALSE(P::losslessObject(R"({"a": 1, "a": 2})"));
    EXPECT_FALSE(P::losslessObject("{\"a\":\"" + std::string(33554433, 'x') + "\"}"));
}

}  // namespace
}  // namespace dudodozo
