#include <gtest/gtest.h>

#include "platform/Json.h"
#include "store/DeckRuntimeFixture.h"
#include "store/history/RecentHistoryStore.h"

namespace dudodozo {
namespace {

using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;

std::string slide(const std::string& id, const std::string& body, const std::string& foot = "") {
    return "<section class=\"slide\" data-id=\"" + id + "\">" + body + foot + "</section>";
}

TEST(RecentHistoryRewriting, CutsADeckIntoSectionsAndGaps) {
    const std::string deck =
        "<body>\n" + slide("a", "A") + "\n<!-- x -->\n" + slide("b", "B") + "\n</body>";
    auto cut = Store::orderedSections(deck);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->ids, (std::vector<std::string>{"a", "b"}));
    std::string joined = cut->gaps[0];
    for (std::size_t i = 0; i < cut->ids.size(); ++i)
        joined += cut->sections.at(cut->ids[i]) + cut->gaps[i + 1];
    EXPECT_EQ(joined, deck);

    EXPECT_FALSE(Store::orderedSections("<p>no slides</p>"));
    EXPECT_FALSE(Store::orderedSections(slide("a", "1") + slide("a", "2")));
    // data-id before class: not a slide for the recent history.
    EXPECT_FALSE(Store::orderedSections("<section data-id=\"a\" class=\"slide\">A</section>"));
}

TEST(RecentHistoryRewriting, ReordersAndReplacesOnlySlideSections) {
    const std::string deck =
        "<h>" + slide("a", "A") + " | " + slide("b", "B") + " | " + slide("c", "C") + "</h>";
    EXPECT_EQ(Store::reorderedDeck(deck, {"c", "a", "b"}),
              "<h>" + slide("c", "C") + " | " + slide("a", "A") + " | " + slide("b", "B") + "</h>");
    EXPECT_FALSE(Store::reorderedDeck(deck, {"a", "b", "c"}));
    EXPECT_FALSE(Store::reorderedDeck(deck, {"a", "b", "d"}));
    EXPECT_FALSE(Store::reorderedDeck(deck, {"a", "a", "b"}));
    EXPECT_FALSE(Store::reorderedDeck("<p/>", {"a"}));

    EXPECT_EQ(
        Store::replacingSection(deck, "b", slide("b", "New")),
        "<h>" + slide("a", "A") + " | " + slide("b", "New") + " | " + slide("c", "C") + "</h>");
    EXPECT_FALSE(Store::replacingSection(deck, "b", slide("b", "New") + " "));
    EXPECT_FALSE(Store::replacingSection(deck, "b", slide("c", "New")));
    EXPECT_FALSE(Store::replacingSection(deck, "z", slide("z", "New")));
}

TEST(RecentHistoryRewriting, RenumbersFootersByTheirSlide) {
    const std::string foot = "<div class=\"foot\">Talk <span class=\"n\">9/9</span> </div>";
    struct Case {
        const char* what;
        std::string deck, renumbered;
    } cases[] = {
        {"each footer gets its slide's number",
         slide("a", "A", foot) + slide("b", "B", "<div class=\"foot\"><span>N/M</span></div>") +
             "<section class=\"slide\"><p>no id</p></section>" +
             slide("c", "", "<div class=\"foot\"><span></span></div>"),
         slide("a", "A", "<div class=\"foot\">Talk <span>1</span> </div>") +
             slide("b", "B", "<div class=\"foot\"><span>2</span></div>") +
             "<section class=\"slide\"><p>no id</p></section>" +
             slide("c", "", "<div class=\"foot\"><span>3</span></div>")},
        {"a footer outside every slide stays", foot + slide("a", "A"), foot + slide("a", "A")},
        {"no slide: unchanged", "<div class=\"foot\"><span>4</span></div>",
         "<div class=\"foot\"><span>4</span></div>"},
        {"shared ids: footers by document order",
         slide("x", "<div class=\"foot\"><span>7</span></div>") +
             "<div class=\"foot\"><span>7</span></div>" + slide("x", ""),
         slide("x", "<div class=\"foot\"><span>1</span></div>") +
             "<div class=\"foot\"><span>2</span></div>" + slide("x", "")},
        {"data-id before class is still a slide",
         "<section data-id=\"q\" class=\"big slide\"><div "
         "class=\"foot\"><span>5</span></div></section>",
         "<section data-id=\"q\" class=\"big slide\"><div "
         "class=\"foot\"><span>1</span></div></section>"},
        {"a slideshow class is no slide",
         "<section class=\"slideshow\" data-id=\"q\"><div "
         "class=\"foot\"><span>5</span></div></section>",
         "<section class=\"slideshow\" data-id=\"q\"><div "
         "class=\"foot\"><span>5</span></div></section>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Store::renumberedDeck(c.deck), c.renumbered) << c.what;
}

// The runtime renumbers footers when it derives a deck; its result must be byte-identical to the
// recent history's, or every reorder would reset the history.
TEST(RecentHistoryRewriting, TheRuntimeRenumbersExactlyAsTheRecentHistory) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    const std::string foot =
        "<div class=\"foot\"> x <b>y</b>\n<span id=s>12/40</span>\u2003\n</div>";
    const std::vector<std::string> decks = {
        slide("a", "\u00e9\U0001F600", foot) + slide("b", "", foot) + foot,
        "<section\nclass=\"x slide\"\ndata-id=\"n\u00e9\">" + foot + "</section>" +
            slide("b", foot),
        slide("d", foot) + slide("d", foot),
        "<sectionx class=\"slide\" data-id=\"q\">" + foot + "</sectionx>" + slide("r", foot),
        "<section xclass=\"slide\" data-id=\"q\">" + foot + "</section>",
        "<section class=\"slide\" data-id=\"\u0663\">" + foot.substr(0, 30) +
            "<span>\u0661\u0662</span></div></section>",
        "<section class=\"slide\u00a0x\" data-id=\"nb\">" + foot + "</section>",
        "<section \u00e9class=\"slide\" data-id=\"w\">" + foot + "</section>",
    };
    for (const auto& deck : decks) {
        ASSERT_TRUE(context->setGlobal("__T__", platform::Json(deck)));
        auto runtime = context->evaluate("Dudodozo.renumber(__T__).text");
        ASSERT_TRUE(runtime);
        EXPECT_EQ(*runtime->toString(), Store::renumberedDeck(deck)) << deck;
    }
}

TEST(RecentHistoryRewriting, TargetsAndMatchesFollowTheDirection) {
    Store::Entry e;
    e.kind = Store::EntryKind::section;
    e.slideID = "a";
    e.beforeSectionHTML = slide("a", "old");
    e.afterSectionHTML = slide("a", "new");
    EXPECT_EQ(Store::target(e, RecentHistoryDirection::undo),
              RecentHistoryTransitionTarget::section("a", slide("a", "old")));
    EXPECT_TRUE(
        Store::entryMatchesCurrent(e, RecentHistoryDirection::undo, "<x>" + slide("a", "new")));
    EXPECT_FALSE(
        Store::entryMatchesCurrent(e, RecentHistoryDirection::redo, "<x>" + slide("a", "new")));
    e.slideID.reset();
    EXPECT_FALSE(Store::target(e, RecentHistoryDirection::undo));

    Store::Entry o;
    o.kind = Store::EntryKind::order;
    o.beforeOrder = std::vector<std::string>{"a", "b"};
    o.afterOrder = std::vector<std::string>{"b", "a"};
    EXPECT_EQ(Store::target(o, RecentHistoryDirection::redo),
              RecentHistoryTransitionTarget::ordered({"b", "a"}));
    EXPECT_TRUE(Store::entryMatchesCurrent(o, RecentHistoryDirection::undo,
                                           slide("b", "") + slide("a", "")));
    EXPECT_FALSE(Store::targetMatchesDeck(RecentHistoryTransitionTarget::ordered({"a"}),
                                          "<p>no slides</p>"));
}

TEST(RecentHistoryRewriting, OneStepMovesTheTopEntryAndRecordsAReplay) {
    const std::string before = slide("a", "old"), after = slide("a", "new");
    Store::Journal j;
    j.revisionID = "rev";
    Store::Entry e;
    e.kind = Store::EntryKind::section;
    e.entryID = "e1";
    e.editSessionID = "s";
    e.slideID = "a";
    e.beforeSectionHTML = before;
    e.afterSectionHTML = after;
    e.beforeDeckSHA256 = Store::deckDigest(before);
    e.afterDeckSHA256 = Store::deckDigest(after);
    j.undo = {e};
    RecentHistoryTransitionPlan plan{RecentHistoryDirection::undo,
                                     "m1",
                                     RecentHistoryTransitionTarget::section("a", before),
                                     "rev",
                                     "e1",
                                     false};
    auto next = Store::transitionedJournal(j, plan, before);
    ASSERT_TRUE(next) << next.error().description();
    EXPECT_TRUE(next->undo.empty());
    ASSERT_EQ(next->redo.size(), 1u);
    EXPECT_NE(next->revisionID, "rev");
    ASSERT_EQ(next->replays.size(), 1u);
    EXPECT_EQ(next->replays[0].resultingRevisionID, next->revisionID);
    EXPECT_EQ(next->replays[0].currentSectionHTML, before);

    for (auto change : std::vector<std::function<void(RecentHistoryTransitionPlan&)>>{
             [](auto& p) { p.requestRevisionID = "older"; },
             [](auto& p) { p.requestTopEntryID = "e0"; },
             [&](auto& p) { p.target.html = after; }}) {
        auto stale = plan;
        change(stale);
        auto refused = Store::transitionedJournal(j, stale, before);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(Kind::staleState));
    }
    EXPECT_FALSE(Store::transitionedJournal(j, plan, after));  // the deck does not show the target

    Store::Journal full = j;
    full.replays.assign(16, next->replays[0]);
    full.replays[0].mutationID = "oldest";
    auto seventeenth = Store::transitionedJournal(full, plan, before);
    ASSERT_TRUE(seventeenth);
    EXPECT_EQ(seventeenth->replays.size(), 16u);
    EXPECT_NE(seventeenth->replays.front().mutationID, "oldest");
}

TEST(RecentHistoryRewriting, BoundingDropsTheOldestUndoFirst) {
    auto entry = [](int i) {
        Store::Entry e;
        e.kind = Store::EntryKind::order;
        e.entryID = "e" + std::to_string(i);
        e.beforeOrder = std::vector<std::string>{"a", "b"};
        e.afterOrder = std::vector<std::string>{"b", "a"};
        e.beforeDeckSHA256 = Store::deckDigest(std::to_string(i));
        e.afterDeckSHA256 = Store::deckDigest(std::to_string(i + 1));
        return e;
    };
    Store::Journal j;
    for (int i = 0; i < 33; ++i)
        j.undo.push_back(entry(i));
    ASSERT_TRUE(Store::bound(j));
    EXPECT_EQ(j.undo.size(), 32u);
    EXPECT_EQ(j.undo.front().entryID, "e1");
    EXPECT_TRUE(j.undoFloorTruncated);

    Store::Journal redoOnly;
    for (int i = 0; i < 33; ++i)
        redoOnly.redo.push_back(entry(i));
    ASSERT_TRUE(Store::bound(redoOnly));
    EXPECT_EQ(redoOnly.redo.front().entryID, "e1");
    EXPECT_FALSE(redoOnly.undoFloorTruncated);

    // One entry of 524289 encoded bytes: refused whatever else is dropped.
    Store::Journal big;
    big.undo.push_back(entry(0));
    const std::size_t size = Store::encode(big.undo[0])->size();
    big.undo[0].entryID += std::string(524289 - size, 'x');
    ASSERT_EQ(Store::encode(big.undo[0])->size(), 524289u);
    auto refused = Store::bound(big);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(Kind::oversizedState));
}

}  // namespace
}  // namespace dudodozo
