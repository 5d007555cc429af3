#include "deckservice/lifecycle/DeckSlugGrammar.h"

#include <gtest/gtest.h>

#include <set>

#include "deckservice/server/DeckRoute.h"
#include "platform/Crypto.h"

namespace dudodozo {
namespace {

std::string leafKey(const std::string& leaf) {
    return "copy-" + platform::hexEncode(platform::Sha256::digest(leaf)).substr(0, 32);
}

TEST(DeckSlugGrammar, SlugifiesNamesAsTheWorkedExamplesSay) {
    const std::string japanese = "\xE4\xBC\x9A\xE8\xAD\xB0\xE8\xB3\x87\xE6\x96\x99";  // 会議資料
    struct Case {
        std::string name;
        std::string slug;
    };
    const Case cases[] = {
        {"Quarterly Review 2024", "quarterly-review-2024"},
        {"  Hello,   World!  ", "hello-world"},
        {"Caf\xC3\xA9 Cr\xC3\xA8me", "cafe-creme"},
        {"\xC3\x9C"
         "ber-Deck 2.0",
         "uber-deck-2-0"},
        {"Deck #3 \xE2\x80\x94 Final (March)", "deck-3-final-march"},
        {"R&D_2025.html", "r-d-2025-html"},
        {"\xF0\x9F\x91\x8D Team deck", "team-deck"},
        {"---", ""},
        {japanese, ""},
        {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrs",
         "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
        {std::string(39, 'a') + " xyz", std::string(39, 'a')},
        {std::string(38, 'x') + " yz", std::string(38, 'x') + "-y"},
        // A decomposed accent folds like the composed one.
        {"e\xCC\x81t\xC3\xA9", "ete"},
        // Fullwidth letters keep their width, so they separate.
        {"a\xEF\xBC\xA1"
         "b",
         "a-b"},
        // A letter with a non-diacritic combining mark is one cluster of two scalars.
        {"a\xE2\x83\x9D"
         "b",
         "b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DeckSlugGrammar::slugify(c.name), c.slug) << c.name;
        EXPECT_EQ(DeckRoute::slugify(c.name), c.slug) << c.name;
        // Idempotent, and every answer is well formed or empty.
        EXPECT_EQ(DeckSlugGrammar::slugify(c.slug), c.slug);
        EXPECT_EQ(DeckSlugGrammar::isWellFormed(c.slug), !c.slug.empty());
    }
}

TEST(DeckSlugGrammar, WellFormedSlugs) {
    EXPECT_TRUE(DeckSlugGrammar::isWellFormed("team-offsite"));
    EXPECT_FALSE(DeckSlugGrammar::isWellFormed(""));
    EXPECT_FALSE(DeckSlugGrammar::isWellFormed("Team"));
    EXPECT_FALSE(DeckSlugGrammar::isWellFormed("team-"));
    EXPECT_FALSE(DeckSlugGrammar::isWellFormed("a--b"));
    EXPECT_FALSE(DeckSlugGrammar::isWellFormed(std::string(41, 'a')));
    EXPECT_TRUE(DeckSlugGrammar::isWellFormed(std::string(40, 'a')));
}

TEST(DeckSlugGrammar, PrivatePublicationBase) {
    const std::string japanese = "\xE4\xBC\x9A\xE8\xAD\xB0";
    using Leaf = std::optional<std::string>;
    EXPECT_EQ(DeckSlugGrammar::privatePublicationBase("Team Offsite", std::nullopt),
              "team-offsite");
    EXPECT_EQ(DeckSlugGrammar::privatePublicationBase("Team Offsite", Leaf("Offsite copy")),
              "team-offsite");
    EXPECT_EQ(DeckSlugGrammar::privatePublicationBase(japanese, Leaf(japanese)), leafKey(japanese));
    EXPECT_EQ(DeckSlugGrammar::privatePublicationBase(japanese, Leaf(japanese))->size(), 37u);
    EXPECT_EQ(DeckSlugGrammar::privatePublicationBase(japanese, std::nullopt).error(),
              NativeDeckLifecycleFailure::invalidName(
                  "the requested deck name has no usable letters or numbers"));

    const auto leafRefusal = NativeDeckLifecycleFailure::invalidName(
        "That folder name cannot be used. Choose a different name in Save a Copy, without a "
        "leading dot, slashes or control characters.");
    const std::string refused[] = {
        "",
        ".",
        "..",
        ".hidden",
        "a/b",
        "a\\b",
        std::string(256, 'x'),
        "a\x01",
        "a\x7F",
        "a\xC2\x85" /* U+0085 */,
    };
    for (const std::string& leaf : refused) {
        EXPECT_EQ(DeckSlugGrammar::privatePublicationBase("Team", Leaf(leaf)).error(), leafRefusal)
            << leaf;
    }
    EXPECT_TRUE(DeckSlugGrammar::privatePublicationBase("Team", Leaf(std::string(255, 'x'))));
    EXPECT_TRUE(DeckSlugGrammar::privatePublicationBase("Team", Leaf("a\xE2\x80\xA8"
                                                                     "b")));
}

TEST(DeckSlugGrammar, OpaqueKeys) {
    const std::string digits = platform::hexEncode(platform::Sha256::digest(std::string("Plan")));
    EXPECT_TRUE(DeckSlugGrammar::opaqueKey(digits.substr(0, 32), "Plan"));
    EXPECT_TRUE(DeckSlugGrammar::opaqueKey(digits, "Plan"));
    EXPECT_FALSE(DeckSlugGrammar::opaqueKey(digits + "0", "Plan"));
    EXPECT_FALSE(DeckSlugGrammar::opaqueKey(digits.substr(0, 5), "Plans"));
    EXPECT_FALSE(DeckSlugGrammar::opaqueKey("", ""));
    std::string upper = digits.substr(0, 8);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != digits.substr(0, 8)) {
        EXPECT_FALSE(DeckSlugGrammar::opaqueKey(upper, "Plan"));
    }
}

TEST(DeckSlugGrammar, PowerPointImportLeaves) {
    auto none = [](const std::string&) { return false; };
    EXPECT_EQ(DeckSlugGrammar::powerPointImportLeaf("Plan/Budget\t Q3 ", none), "Plan-Budget Q3");
    EXPECT_EQ(DeckSlugGrammar::powerPointImportLeaf("..notes", none), "notes");
    EXPECT_EQ(DeckSlugGrammar::powerPointImportLeaf("   ", none), std::nullopt);
    EXPECT_EQ(DeckSlugGrammar::powerPointImportLeaf(". Deck", none), " Deck");

    std::set<std::string> taken{"Deck", "Deck 2"};
    EXPECT_EQ(DeckSlugGrammar::powerPointImportLeaf(
                  "Deck", [&](const std::string& name) { return taken.contains(name); }),
              "Deck 3");
    EXPECT_EQ(
        DeckSlugGrammar::powerPointImportLeaf("Deck", [](const std::string&) { return true; }),
        std::nullopt);

    EXPECT_EQ(DeckSlugGrammar::powerPointImportLeaf(std::string(201, 'a'), none),
              std::string(200, 'a'));
    // "é" (two bytes) straddling byte 200 goes whole.
    std::string straddling = std::string(199, 'a') + "\xC3\xA9";
    EXPECT_EQ(DeckSlugGrammar::powerPointImportLeaf(straddling, none), std::string(199, 'a'));
}

}  // namespace
}  // namespace dudodozo
