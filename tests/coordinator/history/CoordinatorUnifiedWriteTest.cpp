// Gestured writes through the fenced write: one undo step each, landed behind a version 3 record,
// answered with the closed writer projection of the new deck; and the readoption of that
// projection.
#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/fenced/CoordinatorUndoStep.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"
#include "platform/HexText.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::CoordinatorDeckTest;
using testing::readText;
using testing::slideSection;
using testing::writeText;

class UnifiedWrite : public CoordinatorDeckTest {
  protected:
    void SetUp() override {
        CoordinatorDeckTest::SetUp();
        CoordinatorCore::setOnUnifiedHistoryStep(
            [this](const CoordinatorUndoStep& step) { steps_.push_back(step); });
    }
    void TearDown() override { CoordinatorCore::setOnUnifiedHistoryStep(nullptr); }

    Json gesturedEdit(const stdfs::path& deck, const std::string& heading,
                      const std::string& session) {
        return Json{{"id", "s1"},
                    {"html", slideSection("s1", heading, 1)},
                    {"token", tokenOf(deck, "s1")},
                    {"editSessionID", session}};
    }

    std::vector<CoordinatorUndoStep> steps_;
};

// The names of the section records of a projection list.
std::vector<std::string> idsOf(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
        out.push_back(item.is_string() ? item.get<std::string>()
                                       : item["stableID"].get<std::string>());
    return out;
}

TEST_F(UnifiedWrite, AGesturedEditIsOneUndoStepAnsweredWithItsProjection) {
    auto deck = makeDeck(true);
    auto response = write(deck, "edit", gesturedEdit(deck, "Changed", "session-1"));
    ASSERT_EQ(response.status, 200) << response.json();
    const Json& body = response.body;
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["writer"], "native");
    const std::string receiptID = body["receiptID"];
    EXPECT_TRUE(platform::isUUIDText(receiptID)) << receiptID;
    EXPECT_NE(readText(deck / "deck.html").find("<h1>Changed</h1>"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-operations") &&
                 !testing::entryNames(deck / ".dudodozo-operations").empty());

    // The projection names the write and the whole new order; only s1 changed.
    ASSERT_TRUE(body.contains("writerProjection")) << response.json();
    const Json& projection = body["writerProjection"];
    EXPECT_EQ(projection["operation"]["transactionID"], receiptID);
    EXPECT_FALSE(projection["operation"].contains("replayMutationID"));
    EXPECT_EQ(idsOf(projection["sectionTokens"]), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(idsOf(projection["changedSections"]), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(idsOf(projection["currentOrder"]), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(projection["deckBindingID"],
              CoordinatorCore::sha256(stdfs::canonical(deck).string()));
    EXPECT_EQ(projection["sourceRevisionID"], body["rev"]);
    EXPECT_EQ(projection["history"]["canUndo"], true);
    EXPECT_EQ(projection["history"]["undoTopEntryID"], receiptID);

    // The history: one step, the write's, that the page can undo.
    EXPECT_EQ(body["recentHistoryState"]["canUndo"], true);
    EXPECT_EQ(body["recentHistoryState"]["undoTopEntryID"], receiptID);
    ASSERT_EQ(steps_.size(), 1u);
    EXPECT_EQ(steps_[0].entryID, receiptID);
    EXPECT_FALSE(steps_[0].extended);
    EXPECT_EQ(steps_[0].label, "Edit slide");
    EXPECT_EQ(steps_[0].slideIDs, std::vector<std::string>{});

    // The next edit of the same session merges into that step.
    auto second = write(deck, "edit", gesturedEdit(deck, "Changed again", "session-1"));
    ASSERT_EQ(second.status, 200) << second.json();
    ASSERT_EQ(steps_.size(), 2u);
    EXPECT_TRUE(steps_[1].extended);
    EXPECT_EQ(steps_[1].entryID, receiptID);
    EXPECT_EQ(second.body["writerProjection"]["operation"]["transactionID"],
              second.body["receiptID"]);

    // Another session is a step of its own.
    auto third = write(deck, "edit", gesturedEdit(deck, "Third", "session-2"));
    ASSERT_EQ(third.status, 200) << third.json();
    ASSERT_EQ(steps_.size(), 3u);
    EXPECT_FALSE(steps_[2].extended);
    EXPECT_EQ(steps_[2].entryID, third.body["receiptID"]);
}

TEST_F(UnifiedWrite, AGesturedWriteThatChangesNothingLeavesTheDeckAndHistoryAlone) {
    auto deck = makeDeck(true);
    const std::string before = readText(deck / "deck.html");
    const std::string head = git(deck, {"rev-parse", "HEAD"});
    // The slide's own markup again.
    auto context = testing::loadDeckRuntime();
    auto index = context->callJSON("Dudodozo.sectionIndex", {before});
    ASSERT_TRUE(index);
    Json body = gesturedEdit(deck, "unused", "session-1");
    body["html"] = slideSection("s1", "s1", 1);
    auto response = write(deck, "edit", body);
    ASSERT_EQ(response.status, 200) << response.json();
    EXPECT_EQ(readText(deck / "deck.html"), before);
    EXPECT_EQ(git(deck, {"rev-parse", "HEAD"}), head);
    EXPECT_TRUE(steps_.empty());
}

TEST_F(UnifiedWrite, ReadoptionProjectsTheWholeDeckAndRefusesAForeignBinding) {
    auto deck = makeDeck(true);
    auto response = write(deck, "edit", gesturedEdit(deck, "Changed", "session-1"));
    ASSERT_EQ(response.status, 200) << response.json();
    const std::string receiptID = response.body["receiptID"];
    auto operation = DeckProjectionOperationIdentity::make(receiptID, std::nullopt, std::nullopt);
    ASSERT_TRUE(operation);
    const std::string path = stdfs::canonical(deck).string();
    const std::string binding = CoordinatorCore::sha256(path);

    auto readopted = CoordinatorCore::readoptWriterProjection(engine(), path, binding, *operation);
    ASSERT_EQ(readopted.status, 200) << readopted.json();
    const Json& projection = readopted.body["writerProjection"];
    EXPECT_EQ(idsOf(projection["changedSections"]), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(projection["operation"]["transactionID"], receiptID);
    EXPECT_EQ(readopted.body["recentHistoryState"]["undoTopEntryID"], receiptID);
    // The same operation projected again with the same seed: the same revision.
    auto again = CoordinatorCore::readoptWriterProjection(engine(), path, binding, *operation);
    EXPECT_EQ(again.body["writerProjection"]["projectionRevisionID"],
              projection["projectionRevisionID"]);

    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string binding;
        std::string cause;
    } cases[] = {
        {"another deck's binding", nullptr, CoordinatorCore::sha256(std::string("/elsewhere")),
         "deck-binding-mismatch"},
        {"a binding that is not a digest", nullptr, "abc", "deck-binding-mismatch"},
        {"an operation record waiting",
         [&] {
             stdfs::create_directories(deck / ".dudodozo-operations");
             writeText(deck / ".dudodozo-operations/x", "");
         },
         binding, "operation-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange();
        auto refused =
            CoordinatorCore::readoptWriterProjection(engine(), path, c.binding, *operation);
        EXPECT_EQ(refused.status, 409) << refused.json();
        EXPECT_EQ(refused.body["error"], "writer-projection-readoption-unavailable");
        EXPECT_TRUE(refused.body["failureCause"].get<std::string>().starts_with(c.cause))
            << refused.json();
        EXPECT_FALSE(refused.body.contains("writerProjection"));
    }
}

// The command body a page posts for the state it last saw.
Json commandBody(const Json& state, const std::string& mutationID) {
    return Json{{"revisionID", state["revisionID"]},
                {"topEntryID", state["undoTopEntryID"]},
                {"mutationID", mutationID}};
}

TEST_F(UnifiedWrite, UndoAndRedoReplayAnEditAsWritesOfTheirOwn) {
    auto deck = makeDeck(true);
    const std::string before = readText(deck / "deck.html");
    auto edit = write(deck, "edit", gesturedEdit(deck, "Changed", "session-1"));
    ASSERT_EQ(edit.status, 200) << edit.json();
    const std::string after = readText(deck / "deck.html");
    const std::string entryID = edit.body["receiptID"];

    auto undo = write(deck, "recent-undo", commandBody(edit.body["recentHistoryState"], "undo-1"));
    ASSERT_EQ(undo.status, 200) << undo.json();
    EXPECT_EQ(readText(deck / "deck.html"), before);
    EXPECT_EQ(undo.body["recentHistoryState"]["canUndo"], false);
    EXPECT_EQ(undo.body["recentHistoryState"]["canRedo"], true);
    EXPECT_EQ(undo.body["recentHistoryState"]["redoTopEntryID"], entryID);
    const Json& undone = undo.body["writerProjection"];
    EXPECT_EQ(undone["operation"]["transactionID"], entryID);
    EXPECT_EQ(undone["operation"]["replayMutationID"], "undo-1");
    EXPECT_EQ(undone["operation"]["replayDirection"], "undo");
    EXPECT_EQ(idsOf(undone["changedSections"]), (std::vector<std::string>{"s1"}));
    EXPECT_NE(undo.body["receiptID"], entryID);
    EXPECT_TRUE(std::find(undo.wrote.begin(), undo.wrote.end(), "deck.html") != undo.wrote.end());

    // The page still holds the state before the undo: a stale command changes nothing.
    auto stale = write(deck, "recent-undo", commandBody(edit.body["recentHistoryState"], "undo-2"));
    EXPECT_EQ(stale.status, 409) << stale.json();
    EXPECT_EQ(stale.body["error"], "recent-history-stale");
    EXPECT_EQ(stale.body["userMessage"], "A change just arrived. Press Undo again.");
    EXPECT_EQ(readText(deck / "deck.html"), before);

    Json redoBody = commandBody(undo.body["recentHistoryState"], "redo-1");
    redoBody["topEntryID"] = undo.body["recentHistoryState"]["redoTopEntryID"];
    auto redo = write(deck, "recent-redo", redoBody);
    ASSERT_EQ(redo.status, 200) << redo.json();
    EXPECT_EQ(readText(deck / "deck.html"), after);
    EXPECT_EQ(redo.body["writerProjection"]["operation"]["replayDirection"], "redo");
    EXPECT_EQ(redo.body["recentHistoryState"]["undoTopEntryID"], entryID);
    EXPECT_EQ(redo.body["recentHistoryState"]["canRedo"], false);
    // Replays are not new undo steps.
    EXPECT_EQ(steps_.size(), 1u);
}

TEST_F(UnifiedWrite, CommandsOfAnotherShapeAreRefusedBeforeAnythingIsPrepared) {
    auto deck = makeDeck(true);
    auto edit = write(deck, "edit", gesturedEdit(deck, "Changed", "session-1"));
    ASSERT_EQ(edit.status, 200) << edit.json();
    const std::string after = readText(deck / "deck.html");
    Json extra = commandBody(edit.body["recentHistoryState"], "undo-1");
    extra["more"] = true;
    Json badID = commandBody(edit.body["recentHistoryState"], "undo 1/2");
    for (const auto& body : {extra, badID, Json{{"revisionID", "r"}}}) {
        SCOPED_TRACE(body.dump());
        auto refused = write(deck, "recent-undo", body);
        EXPECT_EQ(refused.status, 409) << refused.json();
        EXPECT_EQ(refused.body["error"], "recent-history-request-invalid");
        EXPECT_EQ(refused.body["failureStage"], "history-command-decode");
        EXPECT_EQ(readText(deck / "deck.html"), after);
    }
    // Nothing to redo.
    auto redo = write(deck, "recent-redo", commandBody(edit.body["recentHistoryState"], "redo-1"));
    EXPECT_EQ(redo.status, 409) << redo.json();
    EXPECT_EQ(readText(deck / "deck.html"), after);
}

}  // namespace
}  // namespace dudodozo
