#include <gtest/gtest.h>

#include <functional>

#include "store/history/RecentHistoryStore.h"

namespace dudodozo {
namespace {

using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;

std::string digest(const std::string& deck) {
    return Store::deckDigest(deck);
}

std::string section(const std::string& id, const std::string& body) {
    return "<section class=\"slide\" data-id=\"" + id + "\">" + body + "</section>";
}

Store::Entry sectionEntry(const std::string& id, const std::string& before,
                          const std::string& after, const std::string& from,
                          const std::string& to) {
    Store::Entry e;
    e.kind = Store::EntryKind::section;
    e.entryID = "entry-" + before + "-" + after;
    e.editSessionID = "session";
    e.slideID = id;
    e.beforeSectionHTML = section(id, before);
    e.afterSectionHTML = section(id, after);
    e.beforeDeckSHA256 = digest(from);
    e.afterDeckSHA256 = digest(to);
    return e;
}

Store::Entry orderEntry(std::vector<std::string> before, std::vector<std::string> after) {
    Store::Entry e;
    e.kind = Store::EntryKind::order;
    e.entryID = "order";
    e.beforeOrder = std::move(before);
    e.afterOrder = std::move(after);
    e.beforeDeckSHA256 = digest("x");
    e.afterDeckSHA256 = digest("y");
    return e;
}

TEST(RecentHistoryRecords, IdentifierDigestAndOrderRules) {
    EXPECT_TRUE(Store::validOpaque(std::string(128, 'a')));
    EXPECT_FALSE(Store::validOpaque(std::string(129, 'a')));
    EXPECT_FALSE(Store::validOpaque(std::string("a\0b", 3)));
    EXPECT_FALSE(Store::validOpaque(""));
    EXPECT_TRUE(Store::validSlideID(std::string(1024, 'a')));
    EXPECT_FALSE(Store::validSlideID(std::string(1023, 'a') + "\u00e9"));  // 1025 bytes
    EXPECT_FALSE(Store::validSlideID("a\"b"));
    EXPECT_TRUE(Store::validDigest(digest("x")));
    for (const std::string& bad :
         {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a')}) {
        EXPECT_FALSE(Store::validDigest(bad)) << bad;
    }
    EXPECT_TRUE(Store::validOrder({"a", "b"}));
    EXPECT_FALSE(Store::validOrder({}));
    EXPECT_FALSE(Store::validOrder({"a", "a"}));
}

TEST(RecentHistoryRecords, EntriesTieTheirFieldsToTheirKind) {
    struct Case {
        const char* what;
        Store::Entry entry;
        bool valid;
    } cases[] = {
        {"section", sectionEntry("s1", "a", "b", "x", "y"), true},
        {"equal texts", sectionEntry("s1", "a", "a", "x", "y"), false},
        {"trailing newline",
         [] {
             auto e = sectionEntry("s1", "a", "b", "x", "y");
             *e.afterSectionHTML += "\n";
             return e;
         }(),
         false},
        {"second closing tag",
         [] {
             auto e = sectionEntry("s1", "a", "b</section>", "x", "y");
             return e;
         }(),
         false},
        {"attribute before class",
         [] {
             auto e = sectionEntry("s1", "a", "b", "x", "y");
             e.afterSectionHTML = "<section id=\"q\" class=\"slide\" data-id=\"s1\">b</section>";
             return e;
         }(),
         false},
        {"single-quoted class",
         [] {
             auto e = sectionEntry("s1", "a", "b", "x", "y");
             e.afterSectionHTML = "<section class='slide' data-id=\"s1\">b</section>";
             return e;
         }(),
         false},
        {"section with an order",
         [] {
             auto e = sectionEntry("s1", "a", "b", "x", "y");
             e.afterOrder = std::vector<std::string>{"a"};
             return e;
         }(),
         false},
        {"order", orderEntry({"a", "b"}, {"b", "a"}), true},
        {"equal orders", orderEntry({"a", "b"}, {"a", "b"}), false},
        {"other ids", orderEntry({"a", "b"}, {"b", "c"}), false},
        {"repeated id", orderEntry({"a", "b", "a"}, {"b", "a", "a"}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Store::validEntry(c.entry), c.valid) << c.what;
}

TEST(RecentHistoryRecords, JournalsBoundTheirStacksAndChainThem) {
    const std::string d0 = "d0", d1 = "d1", d2 = "d2";
    Store::Journal j;
    j.revisionID = "r";
    j.undo = {sectionEntry("s", "a", "b", d0, d1), sectionEntry("s", "b", "c", d1, d2)};
    EXPECT_TRUE(Store::validJournal(j));
    EXPECT_TRUE(Store::isCurrent(j, digest(d2)));
    EXPECT_FALSE(Store::isCurrent(j, digest(d1)));
    std::swap(j.undo[0], j.undo[1]);
    EXPECT_FALSE(Store::validJournal(j));

    // Redo chains the other way: its top is the change undone last.
    Store::Journal r;
    r.redo = {sectionEntry("s", "b", "c", d1, d2), sectionEntry("s", "a", "b", d0, d1)};
    EXPECT_TRUE(Store::validJournal(r));
    EXPECT_TRUE(Store::isCurrent(r, digest(d0)));
    std::swap(r.redo[0], r.redo[1]);
    EXPECT_FALSE(Store::validJournal(r));

    Store::Journal many;
    for (int i = 0; i < 32; ++i) {
        many.undo.push_back(sectionEntry("s", std::to_string(i), std::to_string(i + 1),
                                         "d" + std::to_string(i), "d" + std::to_string(i + 1)));
    }
    EXPECT_TRUE(Store::validJournal(many));
    many.redo.push_back(sectionEntry("s", "x", "y", "q", "d32"));
    EXPECT_FALSE(Store::validJournal(many));

    Store::Journal replays;
    Store::Replay replay{Store::EntryKind::order,
                         "m",
                         RecentHistoryDirection::undo,
                         "r",
                         "t",
                         "r2",
                         digest("d"),
                         std::nullopt,
                         std::nullopt,
                         std::vector<std::string>{"a"}};
    replays.replays.assign(16, replay);
    EXPECT_TRUE(Store::validJournal(replays));
    replays.replays.push_back(replay);
    EXPECT_FALSE(Store::validJournal(replays));
    EXPECT_TRUE(Store::validJournal(Store::Journal{}));
    EXPECT_TRUE(Store::isCurrent(Store::Journal{}, digest("anything")));
}

TEST(RecentHistoryRecords, JournalDocumentsAreClosedAndDigestsAreStable) {
    Store::DeckBinding binding{digest("/deck"), 5, 6, "deck.html"};
    Store::Journal j;
    j.revisionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    j.binding = binding;
    j.undo = {sectionEntry("s/1", "a", "b", "x", "y")};
    j.redo = {orderEntry({"a", "b"}, {"b", "a"})};
    j.redo[0].beforeDeckSHA256 = digest("y");
    const std::string bytes = *Store::encode(j);
    EXPECT_NE(bytes.find("\"slideID\":\"s/1\""), std::string::npos);
    auto accepted = Store::acceptJournal(platform::asBytes(bytes), binding);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, j);
    EXPECT_EQ(Store::candidateDigest(*accepted), Store::candidateDigest(j));

    auto refused = [&](std::function<void(platform::Json&)> change) {
        platform::Json doc = *platform::parseJson(bytes);
        change(doc);
        return !Store::acceptJournal(platform::asBytes(*platform::writeJson(doc)), binding);
    };
    EXPECT_TRUE(refused([](auto& d) { d["extra"] = 1; }));
    EXPECT_TRUE(refused([](auto& d) { d["undo"][0]["beforeOrder"] = nullptr; }));
    EXPECT_TRUE(refused([](auto& d) { d["binding"]["x"] = 1; }));
    EXPECT_TRUE(refused([](auto& d) { d["version"] = 1; }));
    EXPECT_TRUE(refused([](auto& d) { d["binding"]["rootInode"] = 7; }));
    EXPECT_TRUE(refused([](auto& d) { d["undo"][0]["kind"] = "order"; }));
    EXPECT_TRUE(refused([](auto& d) { d["replays"] = platform::Json::object(); }));
    EXPECT_FALSE(refused([](auto&) {}));
}

TEST(RecentHistoryRecords, FailuresHaveTheirCodesAndTexts) {
    EXPECT_EQ((RecentHistoryStoreFailure{Kind::empty, "undo"}.code()), "no-recent-undo");
    EXPECT_EQ((RecentHistoryStoreFailure{Kind::empty, "redo"}.description()),
              "there is no recent redo step");
    EXPECT_EQ(
        (RecentHistoryStoreFailure{Kind::persistence, "No space left on device"}.description()),
        "No space left on device");
    EXPECT_EQ((RecentHistoryStoreFailure{Kind::privateRootIntersectsDeck, ""}.description()),
              "the deck root intersects corvantis's private recent-history root");
    EXPECT_EQ((RecentHistoryStoreFailure{Kind::staleState, ""}.code()), "recent-history-stale");
}

}  // namespace
}  // namespace dudodozo
