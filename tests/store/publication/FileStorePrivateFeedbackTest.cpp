#include <gtest/gtest.h>

#include "store/FileStore.h"
#include "store/GitFixture.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace {

using testing::writeText;
using Words = std::vector<std::string>;

class PrivateFeedbackTest : public testing::GitTest {};

TEST_F(PrivateFeedbackTest, OrdinaryWritesNeedNoGitQuestion) {
    auto deck = makeRepository();
    DeckGitExecutable::overrideCandidatesForTesting(Words{});
    EXPECT_TRUE(FileStore::admitsPrivateFeedback(deck.string(), {"deck.html", "assets/a.png"}));
}

TEST_F(PrivateFeedbackTest, ExcludedPrivateFilesAreAdmitted) {
    auto deck = makeRepository();
    EXPECT_TRUE(FileStore::admitsPrivateFeedback(deck.string(), {"feedback/open.md"}));
    // The exclusions are now in place and git agrees.
    EXPECT_TRUE(FileStore::privateGitIgnores(deck.string(), {"feedback/open.md"}, nullptr));
    EXPECT_EQ(gitStatus(deck, {"check-ignore", "-q", ".dudodozo-operations/x"}), 0);
}

TEST_F(PrivateFeedbackTest, TrackedPrivateFileIsRefusedWithItsName) {
    auto deck = makeRepository();
    writeText(deck / "feedback" / "open.md", "- tracked");
    git(deck, {"add", "feedback/open.md"});
    EXPECT_FALSE(FileStore::admitsPrivateFeedback(deck.string(), {"feedback/open.md"}));
    auto text = FileStore::privateFeedbackRefusal(false, deck.string(), {"feedback/open.md"});
    EXPECT_NE(text.find("own Git keeps feedback/open.md, so your Feedback"), std::string::npos);
    EXPECT_NE(text.find("stop it keeping that file (git rm --cached)"), std::string::npos);

    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::localUndoOnly);
    auto undo = FileStore::privateFeedbackRefusal(false, deck.string(), {"feedback/open.md"});
    EXPECT_NE(undo.find("own Git keeps feedback/open.md"), std::string::npos);
    EXPECT_NE(undo.find("To use Feedback, choose File"), std::string::npos);
}

TEST_F(PrivateFeedbackTest, UndoOnlyCannotProveAnUnwrittenExclusion) {
    auto deck = makeRepository();
    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::localUndoOnly);
    EXPECT_FALSE(FileStore::admitsPrivateFeedback(deck.string(), {".dudodozo/private-marks.json"}));
    EXPECT_EQ(
        FileStore::privateFeedbackRefusal(true, deck.string(), {".dudodozo/private-marks.json"}),
        FileStore::undoOnlyPrivateMarksMessage);
}

TEST_F(PrivateFeedbackTest, NegatingRuleTakesMarksIntoHistory) {
    auto deck = makeRepository();
    ASSERT_TRUE(DeckGitPathPolicy::ensurePrivateGitExclusions(deck.string()));
    writeText(deck / ".gitignore", "!/.dudodozo/private-marks.json\n");
    EXPECT_FALSE(FileStore::admitsPrivateFeedback(deck.string(), {".dudodozo/private-marks.json"}));
    EXPECT_EQ(
        FileStore::privateFeedbackRefusal(true, deck.string(), {".dudodozo/private-marks.json"}),
        "Private marks not saved: this deck\u2019s Git rules would put your marks into its "
        "history. Ask whoever keeps the deck\u2019s Git to check the \u201c!\u201d lines in "
        "its .gitignore files.");
}

TEST_F(PrivateFeedbackTest, MissingGitWithoutNegationHasNoNegationSentence) {
    auto deck = makeRepository();
    DeckGitExecutable::overrideCandidatesForTesting(Words{});
    auto text = FileStore::privateFeedbackRefusal(false, deck.string(), {"feedback/done.md"});
    EXPECT_TRUE(text.starts_with("Feedback not saved: Git is not on this computer"));
    EXPECT_EQ(text.find("Or ask whoever"), std::string::npos);
}

TEST_F(PrivateFeedbackTest, GitMustReportEveryCandidate) {
    auto deck = makeRepository();
    // Ignores the private path but not the store's work files.
    writeText(deck / ".git" / "info" / "exclude", "/feedback/open.md\n");
    EXPECT_EQ(FileStore::privateGitIgnoresAnswer(deck.string(), {"feedback/open.md"}, nullptr),
              false);
    EXPECT_EQ(FileStore::privateFeedbackRefusal(false, deck.string(), {"feedback/open.md"}),
              FileStore::privateFeedbackGitMessage);
    git(deck, {"config", "core.pager", "less"});
    EXPECT_EQ(FileStore::privateGitIgnoresAnswer(deck.string(), {"feedback/open.md"}, nullptr),
              std::nullopt);
}

}  // namespace
}  // namespace dudodozo
