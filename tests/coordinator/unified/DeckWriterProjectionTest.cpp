#include "coordinator/unified/DeckWriterProjection.h"

#include <gtest/gtest.h>

#include <functional>

#include "coordinator/unified/DeckWriterProjectionCurrentView.h"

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

// ---- Records and closing ----------------------------------------------------------------------

std::string section(const std::string& id) {
    return "<section class=\"slide\" data-id=\"" + id + "\"><h1>" + id + "</h1></section>";
}

// The parts of a closed projection over slides s1 and s2, each test changing one.
struct Parts {
    std::string binding = "deck-binding", revision = "rev-1";
    DeckProjectionOperationIdentity operation =
        *DeckProjectionOperationIdentity::make("tx-1", std::nullopt, std::nullopt);
    DeckProjectionHistoryState history = *DeckProjectionHistoryState::make(
        "recorded", "h-1", true, false, "e-1", std::nullopt, false);
    std::string manifest = std::string(64, 'a'), source = "src-1";
    std::vector<DeckProjectionSectionToken> tokens = {
        *DeckProjectionSectionToken::make("s1", "t1"),
        *DeckProjectionSectionToken::make("s2", "t2")};
    std::vector<DeckProjectionCurrentSection> changed = {
        *DeckProjectionCurrentSection::make("s1", section("s1"))};
    std::optional<std::vector<std::string>> order, hidden;
    std::vector<DeckProjectionPresenterNoteRecord> notes;
    std::vector<DeckProjectionReviewRecord> reviews;
    std::vector<DeckProjectionAssetChange> assets;
    std::optional<std::string> style, title;

    ProjectionResult<P> make() const {
        return P::make(binding, revision, operation, history, manifest, source, tokens, changed,
                       order, hidden, notes, reviews, assets, style, title);
    }
};

std::string failureOf(const Parts& parts) {
    auto made = parts.make();
    return made ? std::string("closed") : description(made.error());
}

TEST(WriterProjectionRecords, ClosingChecksInOrder) {
    const std::string notClosed = "writer projection is not closed";
    const std::string repeats = "writer projection repeats a record";
    EXPECT_EQ(failureOf(Parts{}), "closed");
    struct Case {
        const char* what;
        std::function<void(Parts&)> change;
        std::string failure;
    } cases[] = {
        {"only a new title",
         [](Parts& p) {
             p.changed.clear();
             p.title = "New";
         },
         notClosed},
        {"a slide twice in the tokens",
         [](Parts& p) { p.tokens.push_back(*DeckProjectionSectionToken::make("s1", "t3")); },
         repeats},
        {"a slide twice among the changed sections",
         [](Parts& p) { p.changed.push_back(p.changed.front()); }, notClosed},
        {"a changed section without a token",
         [](Parts& p) { p.changed = {*DeckProjectionCurrentSection::make("s9", section("s9"))}; },
         notClosed},
        {"an order missing a slide", [](Parts& p) { p.order = {{"s1"}}; }, notClosed},
        {"an order naming a slide twice",
         [](Parts& p) {
             p.order = {{"s1", "s1"}};
         },
         notClosed},
        {"an order naming an unknown slide",
         [](Parts& p) {
             p.order = {{"s1", "s9"}};
         },
         notClosed},
        {"a hidden slide without a token", [](Parts& p) { p.hidden = {{"s9"}}; }, notClosed},
        {"a note on an unknown slide",
         [](Parts& p) {
             p.notes = {*DeckProjectionPresenterNoteRecord::make("s9", "en", std::nullopt)};
         },
         repeats},
        {"two notes of one slide and language",
         [](Parts& p) {
             auto note = *DeckProjectionPresenterNoteRecord::make("s1", "en", "x");
             p.notes = {note, note};
         },
         repeats},
        {"a review of an unknown slide",
         [](Parts& p) { p.reviews = {*DeckProjectionReviewRecord::make("s9", std::nullopt)}; },
         repeats},
        {"an asset changed twice",
         [](Parts& p) {
             auto change = *DeckProjectionAssetChange::make("assets/a.png",
                                                            DeckProjectionAssetState::absent());
             p.assets = {change, change};
         },
         repeats},
        {"a style with a closing tag", [](Parts& p) { p.style = "a{}</STYLE>"; }, notClosed},
        {"a manifest in capitals", [](Parts& p) { p.manifest = std::string(64, 'A'); }, notClosed},
    };
    for (const auto& c : cases) {
        Parts parts;
        c.change(parts);
        EXPECT_EQ(failureOf(parts), c.failure) << c.what;
    }
    Parts twoLanguages;
    twoLanguages.notes = {*DeckProjectionPresenterNoteRecord::make("s1", "en", "a"),
                          *DeckProjectionPresenterNoteRecord::make("s1", "de", std::nullopt)};
    EXPECT_EQ(failureOf(twoLanguages), "closed");
}

TEST(WriterProjectionRecords, SubRecordsRefuseWithTheirOwnFailures) {
    using F = DeckWriterProjectionFailure;
    EXPECT_EQ(DeckProjectionHistoryState::make("current", "h", true, false, std::nullopt,
                                               std::nullopt, false)
                  .error(),
              F::invalidHistory);
    EXPECT_EQ(DeckProjectionHistoryState::make("disabled", "h", false, false, std::nullopt,
                                               std::nullopt, false)
                  .error(),
              F::invalidHistory);
    EXPECT_EQ(DeckProjectionOperationIdentity::make("tx", "m", std::nullopt).error(),
              F::invalidIdentifier);
    EXPECT_TRUE(
        DeckProjectionOperationIdentity::make("tx", "m", DeckProjectionReplayDirection::undo)
            ->isReplay());
    EXPECT_EQ(DeckProjectionAssetReference::make(std::string(64, 'a'), 1, 512).error(),
              F::invalidProjection);
    EXPECT_EQ(DeckProjectionAssetReference::make(std::string(64, 'a'), -1, 420).error(),
              F::invalidProjection);
    EXPECT_EQ(DeckProjectionAssetChange::make("assets/../a.png", DeckProjectionAssetState::absent())
                  .error(),
              F::invalidPath);
    EXPECT_EQ(DeckProjectionCurrentSection::make("s1", "<div></div>").error(),
              F::invalidProjection);
    EXPECT_EQ(DeckProjectionSectionToken::make("s1", "").error(), F::invalidIdentifier);
}

TEST(WriterProjectionRecords, Encoding) {
    Parts parts;
    parts.order = {{"s2", "s1"}};
    parts.assets = {
        *DeckProjectionAssetChange::make(
            "assets/a.png", DeckProjectionAssetState::presentAs(*DeckProjectionAssetReference::make(
                                std::string(64, 'b'), 3, 0644))),
        *DeckProjectionAssetChange::make("assets/b.png", DeckProjectionAssetState::absent())};
    parts.notes = {*DeckProjectionPresenterNoteRecord::make("s1", "en", std::nullopt)};
    const auto json = parts.make()->toJSON();
    EXPECT_FALSE(json.contains("currentHiddenIDs"));
    EXPECT_FALSE(json.contains("currentDeckTitle"));
    EXPECT_EQ(json["currentOrder"], platform::Json({"s2", "s1"}));
    EXPECT_EQ(json["operation"], platform::Json({{"transactionID", "tx-1"}}));
    EXPECT_TRUE(json["history"]["redoTopEntryID"].is_null());
    EXPECT_TRUE(json["presenterNoteRecords"][0]["markdown"].is_null());
    EXPECT_EQ(json["assetChanges"][0]["current"]["present"]["_0"]["permissions"], 420);
    EXPECT_EQ(json["assetChanges"][1]["current"],
              platform::Json({{"absent", platform::Json::object()}}));
    // The text written for pages reads back losslessly.
    auto text = platform::writeJson(json, {.escapeSlashes = false});
    ASSERT_TRUE(text);
    EXPECT_EQ(P::losslessObject(*text), json);
}

// ---- Current view -------------------------------------------------------------------------

TEST(WriterProjectionCurrentView, EverySlideEveryLanguage) {
    using View = DeckWriterProjectionCurrentView;
    Parts p;
    const std::string binding(64, 'c');
    auto sections = std::vector{*DeckProjectionCurrentSection::make("s1", section("s1")),
                                *DeckProjectionCurrentSection::make("s2", section("s2"))};
    auto reviews = std::vector{*DeckProjectionReviewRecord::make("s1", std::nullopt),
                               *DeckProjectionReviewRecord::make("s2", "r")};
    auto note = [](const char* id, const char* language) {
        return *DeckProjectionPresenterNoteRecord::make(id, language, std::nullopt);
    };
    auto make = [&](std::string deckBinding, std::vector<DeckProjectionCurrentSection> s,
                    std::vector<DeckProjectionPresenterNoteRecord> notes,
                    std::vector<DeckProjectionReviewRecord> r) {
        return View::make(deckBinding, "view-1", p.history, p.manifest, p.source, p.tokens, s,
                          {"s1", "s2"}, {}, notes, r, {});
    };
    auto view = make(binding, sections, {}, reviews);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->toJSON()["kind"], "deck-native-current-view");
    EXPECT_EQ(view->toJSON()["version"], 1);
    EXPECT_EQ(view->toJSON()["assetStates"], platform::Json::array());
    EXPECT_TRUE(make(binding, sections, {note("s1", "en"), note("s2", "en")}, reviews));
    EXPECT_FALSE(make("deck-binding", sections, {}, reviews));  // opaque but not a digest
    EXPECT_FALSE(make(binding, {sections[0]}, {}, reviews));
    EXPECT_FALSE(make(binding, sections, {}, {reviews[0]}));
    EXPECT_FALSE(
        make(binding, sections, {note("s1", "en"), note("s2", "en"), note("s1", "de")}, reviews));
}

}  // namespace
}  // namespace dudodozo
