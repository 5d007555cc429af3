// Recording writes, undo and redo, the send seal.
#include <gtest/gtest.h>

#include "store/txhistory/HistoryStoreFixture.h"

namespace dudodozo::historytest {
namespace {

TEST(DeckTransactionHistoryWrite, WriteUndoRedoRoundTrip) {
    DeckFixture f;
    Store store = f.started();
    const std::string original = f.read("deck.html");
    auto state = f.write(store, {fileChange("deck.html", "<b>two</b>")}, "e1");
    EXPECT_EQ(state.status, Status::recorded);
    ASSERT_TRUE(state.timeline);
    EXPECT_TRUE(state.timeline->canUndo);
    EXPECT_EQ(state.timeline->undoTopEntryID, "e1");
    EXPECT_EQ(f.read("deck.html"), "<b>two</b>");
    EXPECT_FALSE(stdfs::exists(store.intentPath()));

    auto undone = f.command(store, DeckHistoryDirection::undo, "u1");
    EXPECT_EQ(undone.status, Status::current);
    EXPECT_EQ(f.read("deck.html"), original);
    EXPECT_FALSE(undone.timeline->canUndo);
    EXPECT_EQ(undone.timeline->redoTopEntryID, "e1");

    auto redone = f.command(store, DeckHistoryDirection::redo, "r1");
    EXPECT_EQ(f.read("deck.html"), "<b>two</b>");
    EXPECT_EQ(redone.timeline->undoTopEntryID, "e1");

    // A fresh store object sees the same history.
    Store again = f.open();
    auto recovered = again.recover();
    EXPECT_EQ(recovered.status, Status::current);
    EXPECT_EQ(recovered.timeline, redone.timeline);
}

TEST(DeckTransactionHistoryWrite, PrepareRefusals) {
    DeckFixture f;
    Store store = f.started();
    struct Case {
        const char* what;
        std::vector<DeckTransactionReplayPath> changes;
        FailureKind expected;
    };
    const Case cases[] = {
        {"empty", {}, FailureKind::staleState},
        {"twice",
         {fileChange("review.md", "a"), fileChange("review.md", "b")},
         FailureKind::staleState},
        {"unmanaged", {fileChange("other.md", "a")}, FailureKind::staleState},
        {"no change", {fileChange("review.md", "# Review\n")}, FailureKind::invalidManagedManifest},
        {"absent stays absent", {absentChange("notes.md")}, FailureKind::staleState},
    };
    for (const auto& c : cases) {
        auto prepared = preparePlainWrite(store, c.changes, "e");
        EXPECT_EQ(failureOf(prepared), c.expected) << c.what;
        EXPECT_FALSE(stdfs::exists(store.intentPath())) << c.what;
    }
}

TEST(DeckTransactionHistoryWrite, TargetsAreSortedAndHoldOnlyRealChanges) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(
        store,
        {fileChange("review.md", "new review"), fileChange("hidden-slides.js", "window.hidden=[];"),
         fileChange("deck.html", "new deck", 0600)},
        "e1");
    ASSERT_TRUE(prepared);
    ASSERT_EQ(prepared->targets.size(), 2u);
    EXPECT_EQ(prepared->targets[0].relativePath, "deck.html");
    EXPECT_EQ(prepared->targets[1].relativePath, "review.md");
    EXPECT_EQ(prepared->append.appendResult.outcome, DeckHistoryAppendOutcome::appended);
    // A second prepare while the intent is pending is refused before anything is read.
    EXPECT_EQ(failureOf(preparePlainWrite(store, {fileChange("review.md", "x")}, "e2")),
              FailureKind::staleState);
}

TEST(DeckTransactionHistoryWrite, FileSizeBound) {
    DeckFixture f;
    auto opened = Store::open(f.deck.string(), kBaseline, f.base.string(), 32, 8, 1 << 20, true);
    ASSERT_TRUE(opened);
    // A managed file over the bound cannot be captured.
    EXPECT_EQ(failureOf(opened->resetFromCurrent()), FailureKind::unsafeManagedPath);
    f.put("deck.html", "12345678");
    f.put("hidden-slides.js", "h");
    f.put("review.md", "r");
    ASSERT_TRUE(opened->resetFromCurrent());
    EXPECT_TRUE(preparePlainWrite(*opened, {fileChange("review.md", "87654321")}, "e"));
    ASSERT_TRUE(opened->abandon(opened->readIntent()->intentID));
    EXPECT_EQ(failureOf(preparePlainWrite(*opened, {fileChange("review.md", "123456789")}, "e")),
              FailureKind::oversizedState);
}

TEST(DeckTransactionHistoryWrite, DeckChangedOutsideTheHistoryIsStale) {
    DeckFixture f;
    Store store = f.started();
    f.put("review.md", "edited by another program");
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "ours")}, "e");
    // The deck no longer matches the history's state: nothing is recorded.
    EXPECT_EQ(failureOf(prepared), FailureKind::staleState);
    EXPECT_FALSE(stdfs::exists(store.intentPath()));
}

TEST(DeckTransactionHistoryWrite, SettleOutcomes) {
    DeckFixture f;
    Store store = f.started();
    auto notLanded = preparePlainWrite(store, {fileChange("review.md", "x")}, "e1");
    ASSERT_TRUE(notLanded);
    auto current = store.settleAppend(notLanded->append);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, Status::current);
    EXPECT_FALSE(current->timeline->canUndo);

    auto third = preparePlainWrite(store, {fileChange("review.md", "y")}, "e2");
    ASSERT_TRUE(third);
    f.put("review.md", "someone else");
    EXPECT_EQ(failureOf(store.settleAppend(third->append)), FailureKind::staleState);
    auto state = store.recover();
    EXPECT_EQ(state.status, Status::disabled);
    EXPECT_TRUE(stdfs::exists(store.storeRoot() + "/invalidation.json"));
    EXPECT_NE(testing::readText(store.storeRoot() + "/invalidation.json")
                  .find("pending-transaction-matched-neither-candidate"),
              std::string::npos);
}

TEST(DeckTransactionHistoryWrite, AbandonOnlyBeforeLanding) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "x")}, "e1");
    ASSERT_TRUE(prepared);
    f.land(prepared->targets);
    EXPECT_EQ(failureOf(store.abandon(prepared->append.intentID)), FailureKind::staleState);
    EXPECT_TRUE(stdfs::exists(store.intentPath()));
    EXPECT_EQ(store.recover().status, Status::recovered);
    EXPECT_EQ(store.undoTopEntry()->value().entryID(), "e1");

    auto again = preparePlainWrite(store, {fileChange("review.md", "y")}, "e2");
    ASSERT_TRUE(again);
    ASSERT_TRUE(store.abandon(again->append.intentID));
    EXPECT_FALSE(stdfs::exists(store.intentPath()));
    EXPECT_EQ(store.undoTopEntry()->value().entryID(), "e1");
}

TEST(DeckTransactionHistoryWrite, CoalescingAndTheSendSeal) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("deck.html", "a")}, "e1", "k");
    f.write(store, {fileChange("deck.html", "b")}, "e2", "k");
    EXPECT_EQ(store.undoTopEntry()->value().entryID(), "e1");

    EXPECT_FALSE(store.isSendSealed("e1"));
    EXPECT_FALSE(*store.sealSendStep("other"));
    EXPECT_FALSE(*store.sealSendStep("not valid"));
    EXPECT_TRUE(*store.sealSendStep("e1"));
    EXPECT_TRUE(store.isSendSealed("e1"));
    f.write(store, {fileChange("deck.html", "c")}, "e3", "k");
    EXPECT_EQ(store.undoTopEntry()->value().entryID(), "e3");
    // Once the sealed entry is no longer on top, coalescing works again.
    f.write(store, {fileChange("deck.html", "d")}, "e4", "k");
    EXPECT_EQ(store.undoTopEntry()->value().entryID(), "e3");
    EXPECT_EQ(store.recover().timeline->canUndo, true);

    struct Seal {
        const char* what;
        std::string content;
    };
    const Seal ignored[] = {
        {"extra key", R"({"entryID":"e3","version":1,"x":1})"},
        {"version 2", R"({"entryID":"e3","version":2})"},
        {"too large", R"({"entryID":"e3","version":1,"pad":")" + std::string(5000, 'x') + "\"}"},
    };
    for (const auto& seal : ignored) {
        testing::writeText(store.storeRoot() + "/send-seal.json", seal.content);
        stdfs::permissions(store.storeRoot() + "/send-seal.json", stdfs::perms(0600));
        EXPECT_FALSE(store.isSendSealed("e3")) << seal.what;
    }
}

TEST(DeckTransactionHistoryWrite, SealOnAFreshHistoryIsRefused) {
    DeckFixture f;
    Store store = f.started();
    EXPECT_FALSE(*store.sealSendStep("e1"));
    EXPECT_FALSE(stdfs::exists(store.storeRoot() + "/send-seal.json"));
    EXPECT_FALSE(store.undoTopEntry()->has_value());
}

TEST(DeckTransactionHistoryWrite, UnrecordedWriteKeepsTheValueInEveryState) {
    DeckFixture f;
    const std::string feedback = ".dudodozo/feedback-editable.json";
    f.put(feedback, "{\"v\":1}", stdfs::perms(0600));
    auto paths = kBaseline;
    paths.push_back(feedback);
    Store store = f.started(paths);
    f.write(store, {fileChange("deck.html", "a")}, "e1");
    auto before = store.recover().timeline->revisionID;
    auto prepared =
        store.prepareWrite({fileChange(feedback, "{\"v\":2}", 0600)}, "e2", "i",
                           DeckHistoryTransactionKind::reviewEdit, std::nullopt, false, true);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->append.appendResult.outcome, DeckHistoryAppendOutcome::unrecorded);
    EXPECT_NE(prepared->append.appendResult.state.revisionID, before);
    f.land(prepared->targets);
    ASSERT_TRUE(store.settleAppend(prepared->append));
    // Undo takes deck.html back and keeps the feedback file's new value.
    f.command(store, DeckHistoryDirection::undo, "u1");
    EXPECT_EQ(f.read(feedback), "{\"v\":2}");
    EXPECT_NE(f.read("deck.html"), "a");
}

TEST(DeckTransactionHistoryCommands, ReplayAndTargets) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "two"), fileChange("hidden-slides.js", "h", 0755)},
            "e1");
    auto state = store.recover().timeline.value();
    DeckHistoryCommandRequest request{DeckHistoryDirection::undo, state.revisionID, "e1", "c1",
                                      state.currentManifestID};
    auto prepared = store.prepareCommand(request);
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(prepared->replayed);
    ASSERT_TRUE(prepared->settlementExpectation());
    EXPECT_EQ(prepared->settlementExpectation()->intentID, *prepared->intentID);
    f.land(prepared->targets);
    ASSERT_TRUE(store.settleCommand(*prepared));

    auto files = listing(store.storeRoot());
    request.currentManifestID = prepared->result.targetManifestID;
    auto replay = store.prepareCommand(request);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->replayed);
    EXPECT_FALSE(replay->intentID);
    EXPECT_FALSE(replay->settlementExpectation());
    EXPECT_EQ(replay->targets, prepared->targets);
    EXPECT_EQ(listing(store.storeRoot()), files);
    auto settled = store.settleCommand(*replay);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->status, Status::replayed);

    // A stale request is passed on as the timeline's own refusal.
    auto stale = store.prepareCommand(request = {DeckHistoryDirection::undo, "old", "e1", "c2",
                                                 prepared->result.targetManifestID});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, FailureKind::timeline);
    EXPECT_EQ(stale.error().timelineFailure, DeckHistoryTimelineFailure::staleRevision);
    EXPECT_EQ(stale.error().description(), "history revision is stale");
}

TEST(DeckTransactionHistoryCommands, UndoOfACreatedFileRemovesItAndRedoRestoresItsMode) {
    DeckFixture f;
    f.erase("review.md");
    Store store = f.started();
    f.write(store, {fileChange("review.md", "created", 0640)}, "e1");
    f.command(store, DeckHistoryDirection::undo, "u");
    EXPECT_FALSE(f.has("review.md"));
    f.command(store, DeckHistoryDirection::redo, "r");
    EXPECT_EQ(f.read("review.md"), "created");
    EXPECT_EQ(stdfs::status(f.deck / "review.md").permissions() & stdfs::perms::all,
              stdfs::perms(0640));
}

TEST(DeckTransactionHistoryCommands, MissingBlobFailsBeforeAnyIntent) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "two")}, "e1");
    auto state = store.recover().timeline.value();
    Store fresh = f.open();
    // The undo target's blob is gone.
    stdfs::remove(store.blobRoot() + "/" + sha("# Review\n"));
    auto prepared = fresh.prepareCommand(
        {DeckHistoryDirection::undo, state.revisionID, "e1", "c", state.currentManifestID});
    EXPECT_EQ(failureOf(prepared), FailureKind::missingBlob);
    EXPECT_FALSE(stdfs::exists(store.intentPath()));
}

}  // namespace
}  // namespace dudodozo::historytest
