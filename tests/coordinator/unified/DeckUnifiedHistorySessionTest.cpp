#include "coordinator/unified/DeckUnifiedHistorySession.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using Status = DeckTransactionHistoryStatus;
using Session = DeckUnifiedHistorySession;

class UnifiedHistorySession : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(deck_);
        testing::writeText(deck_ / "deck.html", "<section data-id=\"s1\">one</section>");
        testing::writeText(deck_ / "presenter-notes-EN.md", "### One\n<!-- id: s1 -->\n");
    }

    UnifiedHistoryResult<Session> open(
        const std::optional<DeckTransactionSettlementExpectation>& expected = std::nullopt) {
        return Session::open(deck_.string(), {"presenter-notes-EN.md"}, base_.string(), expected);
    }

    static DeckHistoryGesture gesture(const std::string& interaction) {
        return {"edit", DeckHistoryTransactionKind::slideEdit, interaction, interaction,
                "Edit slide"};
    }

    static DeckTransactionReplayPath deckChange(const std::string& text) {
        return {"deck.html", DeckTransactionReplayPathState::file(platform::toBytes(text), 0644)};
    }

    testing::TempDir temp_{"session"};
    stdfs::path deck_ = temp_ / "deck";
    stdfs::path base_ = temp_ / "private";
};

bool isStateUnavailable(const DeckUnifiedHistoryError& error) {
    auto failure = error.as<DeckUnifiedHistorySessionFailure>();
    return failure && failure->kind == DeckUnifiedHistorySessionFailure::Kind::stateUnavailable;
}

TEST_F(UnifiedHistorySession, OpeningStartsAMissingHistoryUnlessOneIsExpected) {
    auto expected = open(DeckTransactionSettlementExpectation{
        "00000000-0000-4000-8000-000000000001", std::string(64, 'a'), std::string(64, 'b')});
    ASSERT_FALSE(expected);
    EXPECT_EQ(expected.error().description(), "unified history capability state is unavailable");

    auto session = open();
    ASSERT_TRUE(session) << session.error().description();
    EXPECT_EQ(session->state().status, Status::current);
    EXPECT_EQ(session->capability()->status, "current");
    EXPECT_FALSE(session->capability()->canUndo);
    EXPECT_EQ(session->managedAuthoredPaths(),
              (std::vector<std::string>{"deck.html", "hidden-slides.js", "presenter-notes-EN.md",
                                        "review.md"}));
    auto restart = session->restartDisabledHistory();
    ASSERT_FALSE(restart);
    EXPECT_TRUE(isStateUnavailable(restart.error()));
}

TEST_F(UnifiedHistorySession, AnUnreadableSourceIsSourceUnavailable) {
    stdfs::remove(deck_ / "deck.html");
    auto session = open();
    ASSERT_FALSE(session);
    EXPECT_TRUE(
        session.error().description().starts_with("unified history source is unavailable: "))
        << session.error().description();
}

TEST_F(UnifiedHistorySession, OneIntentAtATime) {
    auto session = open();
    ASSERT_TRUE(session);
    auto first = session->prepareWrite({deckChange("<section data-id=\"s1\">two</section>")},
                                       "entry-1", gesture("edit-1"), false);
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ(session->pendingIntentID(), first->append.intentID);
    auto second = session->prepareWrite({deckChange("<section data-id=\"s1\">three</section>")},
                                        "entry-2", gesture("edit-2"), false);
    ASSERT_FALSE(second);
    EXPECT_TRUE(isStateUnavailable(second.error()));
    EXPECT_FALSE(session->capability());  // every read waits for the intent too

    // A prepared write of another session is not this session's intent.
    auto foreign = *first;
    foreign.append.intentID = "00000000-0000-4000-8000-0000000000ff";
    EXPECT_FALSE(session->settleWrite(foreign));
    EXPECT_EQ(session->pendingIntentID(), first->append.intentID);

    testing::writeText(deck_ / "deck.html", "<section data-id=\"s1\">two</section>");
    auto settled = session->settleWrite(*first);
    ASSERT_TRUE(settled) << settled.error().description();
    EXPECT_EQ(settled->status, Status::recorded);
    EXPECT_FALSE(session->pendingIntentID());
    auto capability = session->capability();
    ASSERT_TRUE(capability);
    EXPECT_TRUE(capability->canUndo);
    EXPECT_EQ(capability->undoTopEntryID, "entry-1");
}

TEST_F(UnifiedHistorySession, AbandonReadsTheStateAgain) {
    auto session = open();
    ASSERT_TRUE(session);
    auto prepared = session->prepareWrite({deckChange("<section data-id=\"s1\">x</section>")},
                                          "entry-1", gesture("edit-1"), false);
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(session->abandon("another-intent"));
    ASSERT_TRUE(session->abandon(prepared->append.intentID));
    EXPECT_FALSE(session->pendingIntentID());
    auto capability = session->capability();
    ASSERT_TRUE(capability);
    EXPECT_FALSE(capability->canUndo);
}

TEST_F(UnifiedHistorySession, StaticReadsNeverCreateTheHistory) {
    auto root = DeckSourceSnapshot::canonicalRootFor(deck_.string());
    auto source = DeckSourceSnapshot::capture(*root);
    ASSERT_TRUE(source);
    EXPECT_FALSE(Session::outsideChangeReceipt(*source, {}, base_.string()));
    EXPECT_FALSE(Session::acknowledgeOutsideChange(*source, {}, "r", base_.string()));
    EXPECT_FALSE(
        Session::readCurrentCapability(*source, {"presenter-notes-EN.md"}, base_.string()));
    EXPECT_FALSE(stdfs::exists(base_));

    ASSERT_TRUE(open());
    auto capability =
        Session::readCurrentCapability(*source, {"presenter-notes-EN.md"}, base_.string());
    ASSERT_TRUE(capability) << capability.error().description();
    EXPECT_EQ(capability->status, "current");
    EXPECT_EQ(Session::openingClaim(*source).relativePath, "deck.html");
}

}  // namespace
}  // namespace dudodozo
