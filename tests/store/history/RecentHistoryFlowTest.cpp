// Undo and redo planning, write preparation, settlement and recovery of the recent history,
// with real crashes between the phases of a deck write.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Fs.h"
#include "store/history/RecentHistoryStore.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;
using Status = RecentHistoryStatus;
using testing::readText;
using testing::TempDir;
namespace stdfs = std::filesystem;

std::string slide(const std::string& id, const std::string& body, int n = 0) {
    return "<section class=\"slide\" data-id=\"" + id + "\">" + body +
           "<div class=\"foot\"><span>" + std::to_string(n) + "</span></div></section>\n";
}

std::string section(const std::string& id, const std::string& body) {
    std::string text = slide(id, body);
    text.pop_back();
    return text;
}

std::string deck(std::initializer_list<std::pair<const char*, const char*>> slides) {
    std::string text = "<html><body>\n";
    for (const auto& [id, body] : slides)
        text += slide(id, body);
    return text + "</body></html>\n";
}

struct Fixture {
    TempDir dir;
    std::string deckPath = (dir / "deck").string();
    Store::Environment environment{{"DUDODOZO_PROFILE_STATE_ROOT", (dir / "profile").string()}};
    Fixture() { stdfs::create_directories(deckPath); }
    Store open() const { return std::move(*Store::open(deckPath, "deck.html", environment)); }
};

// One edit of slide s1 in a session, prepared, landed and settled.
RecentHistoryPublicState edit(const Store& store, const std::string& from, const std::string& to,
                              const std::string& session = "session-1") {
    auto prepared = store.prepare(from, to, to, "edit", std::string("s1"), session, std::nullopt,
                                  std::nullopt, false);
    EXPECT_TRUE(prepared) << prepared.error().description();
    return store.settleSource(*prepared, true);
}

RecentHistoryTransitionRequest request(RecentHistoryDirection direction,
                                       const RecentHistoryPublicState& state,
                                       const std::string& mutation) {
    const auto& top =
        direction == RecentHistoryDirection::undo ? state.undoTopEntryID : state.redoTopEntryID;
    return {direction, state.revisionID, top.value_or("none"), mutation};
}

TEST(RecentHistoryFlow, EditsOfOneSessionCoalesceAndUndoRedoReplay) {
    Fixture f;
    Store store = f.open();
    const std::string d0 = deck({{"s1", "A"}, {"s2", "B"}}), d1 = deck({{"s1", "A1"}, {"s2", "B"}}),
                      d2 = deck({{"s1", "A2"}, {"s2", "B"}});
    auto s1 = edit(store, d0, d1);
    EXPECT_EQ(s1.status, Status::recorded);
    auto s2 = edit(store, d1, d2);
    ASSERT_TRUE(s2.canUndo);
    EXPECT_EQ(s2.undoTopEntryID, s1.undoTopEntryID);  // one entry for the session
    EXPECT_EQ(store.loadJournal()->undo.front().beforeSectionHTML, section("s1", "A"));

    auto emptyRedo = store.planTransition(request(RecentHistoryDirection::redo, s2, "m0"), d2);
    ASSERT_FALSE(emptyRedo);
    EXPECT_EQ(emptyRedo.error().failure->code(), "no-recent-redo");

    auto plan = store.planTransition(request(RecentHistoryDirection::undo, s2, "m1"), d2);
    ASSERT_TRUE(plan) << plan.error().description();
    EXPECT_FALSE(plan->replayed);
    EXPECT_EQ(plan->targetSectionHTML(), section("s1", "A"));
    auto prepared =
        store.prepare(d2, d0, d0, "edit", std::nullopt, std::nullopt, *plan, std::nullopt, false);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->transitionSectionHTML, section("s1", "A"));
    auto undone = store.settleSource(*prepared, true);
    EXPECT_EQ(undone.status, Status::recorded);
    EXPECT_FALSE(undone.canUndo);
    EXPECT_TRUE(undone.canRedo);

    // The same request again is recognised; after a further change it is refused.
    auto again = store.planTransition(request(RecentHistoryDirection::undo, s2, "m1"), d0);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->replayed);
    EXPECT_EQ(again->target, plan->target);
    auto redo = store.planTransition(request(RecentHistoryDirection::redo, undone, "m2"), d0);
    ASSERT_TRUE(redo);
    auto redone = store.settleSource(
        *store.prepare(d0, d2, d2, "edit", std::nullopt, std::nullopt, *redo, std::nullopt, false),
        true);
    EXPECT_TRUE(redone.canUndo);
    auto stale = store.planTransition(request(RecentHistoryDirection::undo, s2, "m1"), d2);
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().is(Kind::invalidRequest));

    // An edit that brings the slide and the deck back to where the session started removes it.
    auto back = edit(store, d2, d0);
    EXPECT_FALSE(back.canUndo);
    EXPECT_FALSE(back.canRedo);
    // A new session appends its own entry.
    edit(store, d0, d1, "session-1");
    auto other = edit(store, d1, d2, "session-2");
    EXPECT_EQ(store.loadJournal()->undo.size(), 2u);
    EXPECT_EQ(other.status, Status::recorded);
}

TEST(RecentHistoryFlow, RequestsAreCheckedBeforeTheJournalIsRead) {
    Fixture f;
    Store store = f.open();
    const std::string d = deck({{"s1", "A"}});
    auto bad =
        store.planTransition({RecentHistoryDirection::undo, "r", "t", std::string(129, 'm')}, d);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(Kind::invalidRequest));
    auto state = store.state(d);
    auto empty = store.planTransition(request(RecentHistoryDirection::undo, state, "m"), d);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().is(Kind::staleState));  // the fresh revision was never stored
}

TEST(RecentHistoryFlow, WritesThatAreNoSlideChangeInvalidateOrKeepTheHistory) {
    Fixture f;
    Store store = f.open();
    const std::string d0 = deck({{"s1", "A"}, {"s2", "B"}}), d1 = deck({{"s1", "A1"}, {"s2", "B"}});
    auto recorded = edit(store, d0, d1);
    // No change of the source and nothing unsupported: the stored journal, same revision.
    auto same = store.prepare(d1, d1, d1, "review", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, false);
    auto kept = store.settleSource(*same, true);
    EXPECT_EQ(kept.status, Status::current);
    EXPECT_EQ(kept.revisionID, recorded.revisionID);
    // Unsupported state change: invalidated even though the source did not change.
    auto unsupported = store.prepare(d1, d1, d1, "state", std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, true);
    EXPECT_EQ(store.settleSource(*unsupported, true).status, Status::invalidated);
    // A reorder whose source also edits a slide is not a pure reorder.
    const std::string moved = deck({{"s2", "B"}, {"s1", "A2"}});
    auto mixed = store.prepare(d1, moved, moved, "state", std::nullopt, std::nullopt, std::nullopt,
                               std::vector<std::string>{"s2", "s1"}, false);
    EXPECT_EQ(store.settleSource(*mixed, true).status, Status::invalidated);
    // An edit of a slide whose tag does not begin as a slide's is not recorded.
    const std::string odd0 = "<section data-id=\"s1\" class=\"slide\">A</section>",
                      odd1 = "<section data-id=\"s1\" class=\"slide\">B</section>";
    auto odd = store.prepare(odd0, odd1, odd1, "edit", std::string("s1"), std::string("x"),
                             std::nullopt, std::nullopt, false);
    EXPECT_EQ(odd->sourceStatus, Status::invalidated);
}

TEST(RecentHistoryFlow, AReorderWithRenumberedFootersIsRecordedForTheFinalDeck) {
    Fixture f;
    Store store = f.open();
    const std::string d0 = Store::renumberedDeck(deck({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
    const std::string source = *Store::reorderedDeck(d0, {"c", "a", "b"});
    const std::string final = Store::renumberedDeck(source);
    ASSERT_NE(source, final);
    auto prepared = store.prepare(d0, source, final, "state", std::nullopt, std::nullopt,
                                  std::nullopt, std::vector<std::string>{"c", "a", "b"}, false);
    ASSERT_TRUE(prepared) << prepared.error().description();
    EXPECT_EQ(prepared->sourceStatus, Status::invalidated);
    EXPECT_EQ(prepared->finalStatus, Status::recorded);
    EXPECT_EQ(store.settleSource(*prepared, false).status, Status::invalidated);
    auto settled = store.settleFinal(*prepared);
    EXPECT_EQ(settled.status, Status::recorded);
    EXPECT_TRUE(settled.canUndo);
    EXPECT_FALSE(stdfs::exists(store.intentPath()));

    // Undo it: the order target, then the footers renumbered again in the final phase.
    auto plan = store.planTransition(request(RecentHistoryDirection::undo, settled, "u1"), final);
    ASSERT_TRUE(plan) << plan.error().description();
    const std::string undoSource = *Store::reorderedDeck(final, {"a", "b", "c"});
    const std::string undoFinal = Store::renumberedDeck(undoSource);
    EXPECT_EQ(undoFinal, d0);
    auto undo = store.prepare(final, undoSource, undoFinal, "state", std::nullopt, std::nullopt,
                              *plan, std::nullopt, false);
    ASSERT_TRUE(undo);
    EXPECT_EQ(undo->finalStatus, Status::recorded);
    store.settleSource(*undo, false);
    auto undone = store.settleFinal(*undo);
    EXPECT_FALSE(undone.canUndo);
    EXPECT_TRUE(undone.canRedo);
    EXPECT_EQ(store.state(d0).status, Status::current);
}

TEST(RecentHistoryFlow, SettlementNeedsItsOwnIntact) {
    Fixture f;
    Store store = f.open();
    const std::string d0 = deck({{"s1", "A"}}), d1 = deck({{"s1", "B"}});
    auto earlier = store.prepare(d0, d1, d1, "edit", std::string("s1"), std::string("s"),
                                 std::nullopt, std::nullopt, false);
    auto prepared = store.prepare(d0, d1, d1, "edit", std::string("s1"), std::string("s"),
                                  std::nullopt, std::nullopt, false);
    ASSERT_TRUE(earlier && prepared);
    EXPECT_EQ(store.settleSource(*earlier, true).status, Status::failed);  // another preparation
    EXPECT_FALSE(stdfs::exists(store.statePath()));

    store.abandon(*earlier);  // not its intent: left alone
    EXPECT_TRUE(stdfs::exists(store.intentPath()));
    store.abandon(*prepared);
    EXPECT_FALSE(stdfs::exists(store.intentPath()));
    EXPECT_EQ(store.settleSource(*prepared, true).status, Status::failed);
    EXPECT_FALSE(stdfs::exists(store.statePath()));

    // A candidate altered after it was written: settlement fails, recovery disables.
    auto third = store.prepare(d0, d1, d1, "edit", std::string("s1"), std::string("s"),
                               std::nullopt, std::nullopt, false);
    platform::Json intent = *platform::parseJson(readText(store.intentPath()));
    intent["source"]["journal"]["undoFloorTruncated"] = true;
    testing::writeText(store.intentPath(), *platform::writeJson(intent));
    EXPECT_EQ(store.settleSource(*third, true).status, Status::failed);
    EXPECT_EQ(store.recover(d1).status, Status::disabled);
    EXPECT_FALSE(stdfs::exists(store.intentPath()));
    EXPECT_TRUE(store.loadJournal()->undo.empty());

    testing::writeText(store.intentPath(), "not json");
    store.abandon(*third);  // unreadable: nothing happens
    EXPECT_TRUE(stdfs::exists(store.intentPath()));
}

TEST(RecentHistoryFlow, RecoveryInstallsTheCandidateThatFitsTheDeck) {
    const std::string d0 = deck({{"s1", "A"}, {"s2", "B"}}), d1 = deck({{"s1", "A1"}, {"s2", "B"}});
    struct Case {
        const char* what;
        std::string found;
        Status status;
        std::size_t undoEntries;
    } cases[] = {
        {"unchanged deck", d0, Status::current, 0},
        {"source phase landed", d1, Status::current, 1},
        {"changed by something else", deck({{"s1", "other"}}), Status::disabled, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        Store store = f.open();
        ASSERT_TRUE(store.prepare(d0, d1, d1, "edit", std::string("s1"), std::string("s"),
                                  std::nullopt, std::nullopt, false));
        auto recovered = store.recover(c.found);
        EXPECT_EQ(recovered.status, c.status) << c.what;
        EXPECT_EQ(store.loadJournal()->undo.size(), c.undoEntries) << c.what;
        EXPECT_FALSE(stdfs::exists(store.intentPath())) << c.what;
    }
    // Old and source decks equal but the candidates differ: the empty journal, reported current.
    Fixture f;
    Store store = f.open();
    edit(store, d0, d1);
    auto prepared = store.prepare(d1, d1, d1, "state", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, true);
    ASSERT_TRUE(prepared);
    auto recovered = store.recover(d1);
    EXPECT_EQ(recovered.status, Status::current);
    EXPECT_FALSE(recovered.canUndo);
    // Without an intent, recovery answers as state().
    EXPECT_EQ(store.recover(d1).status, store.state(d1).status);
}

// A child prepares an edit, lands the deck's source phase and its final phase (footers
// renumbered) and settles each, crashing before one mutating step in turn. After recovery the
// journal always fits the deck found on disk: the edit is in the history exactly when the deck
// shows it.
TEST(RecentHistoryFlow, RecoveryAfterACrashAtEveryStepKeepsJournalAndDeckTogether) {
    const std::string d0 = Store::renumberedDeck(deck({{"s1", "A"}, {"s2", "B"}}));
    const std::string source = deck({{"s1", "A1"}, {"s2", "B"}});  // footers not yet renumbered
    const std::string final = Store::renumberedDeck(source);
    ASSERT_NE(source, final);

    auto body = [&](const Fixture& f) {
        return [&] {
            auto store = Store::open(f.deckPath, "deck.html", f.environment);
            if (!store) return false;
            auto prepared = store->prepare(d0, source, final, "edit", std::string("s1"),
                                           std::string("s"), std::nullopt, std::nullopt, false);
            if (!prepared) return false;
            if (!platform::fs::writeFileAtomically(f.deckPath + "/deck.html",
                                                   platform::asBytes(source)))
                return false;
            store->settleSource(*prepared, false);
            if (!platform::fs::writeFileAtomically(f.deckPath + "/deck.html",
                                                   platform::asBytes(final)))
                return false;
            return store->settleFinal(*prepared).status == Status::recorded;
        };
    };
    auto fresh = [&](const Fixture& f) { testing::writeText(f.deckPath + "/deck.html", d0); };

    Fixture counting;
    fresh(counting);
    Store::open(counting.deckPath, "deck.html", counting.environment);
    auto steps = testing::countMutatingCalls(body(counting));
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_GT(*steps, 10u);
    for (std::uint64_t n = 1; n <= *steps; ++n) {
        Fixture f;
        fresh(f);
        Store::open(f.deckPath, "deck.html",
                    f.environment);  // the private root exists before the crash
        ASSERT_EQ(testing::runCrashingBefore(n, body(f)).ending,
                  testing::ChildEnding::crashedAtFailPoint)
            << n;
        const std::string found = readText(f.deckPath + "/deck.html");
        ASSERT_TRUE(found == d0 || found == source || found == final) << n;
        Store store = f.open();
        auto recovered = store.recover(found);
        EXPECT_NE(recovered.status, Status::failed) << n;
        EXPECT_FALSE(stdfs::exists(store.intentPath())) << n;
        auto journal = store.loadJournal();
        ASSERT_TRUE(journal) << n;
        EXPECT_TRUE(Store::isCurrent(*journal, Store::deckDigest(found))) << n;
        // Only the final deck carries the recorded edit; the source phase was invalidated.
        EXPECT_EQ(journal->undo.size(), found == final ? 1u : 0u) << "crash before step " << n;
        EXPECT_EQ(store.state(found).status, Status::current) << n;
    }
}

}  // namespace
}  // namespace dudodozo
