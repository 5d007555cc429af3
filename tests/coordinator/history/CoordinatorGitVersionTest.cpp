// Past git versions: the preview lists slide by slide what differs and whether anything would be
// restored; the restore is one undoable write that refuses a deck changed since its preview.
#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/fenced/CoordinatorGitVersion.h"
#include "coordinator/fenced/CoordinatorUndoStep.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::CoordinatorDeckTest;
using testing::readText;
using testing::slideSection;

class GitVersion : public CoordinatorDeckTest {
  protected:
    // A git deck whose first commit is the fixture and whose second changes slide s1.
    stdfs::path deckWithTwoVersions() {
        auto deck = makeDeck(true);
        first_ = git(deck, {"rev-parse", "HEAD"});
        first_.pop_back();
        auto edit = write(deck, "edit",
                          Json{{"id", "s1"},
                               {"html", slideSection("s1", "Changed", 1)},
                               {"token", tokenOf(deck, "s1")},
                               {"editSessionID", "session-1"}});
        EXPECT_EQ(edit.status, 200) << edit.json();
        git(deck, {"add", "-A"});
        git(deck, {"commit", "-q", "-m", "changed", "--allow-empty"});
        engine().gitVersionHooks.reader = [](const std::string& deckPath, const std::string& commit,
                                             const std::string& source,
                                             const std::vector<std::string>& notes) {
            return NativeDeckGitService(stdfs::canonical(deckPath).string())
                .contentVersion(commit, source, notes);
        };
        return deck;
    }
    CoordinatorResponse preview(const stdfs::path& deck, const std::string& commit) {
        return CoordinatorCore::previewGitVersion(engine(), stdfs::canonical(deck).string(),
                                                  commit);
    }
    Json restoreBody(const Json& previewed) {
        return Json{{"gesture", "git-restore"},
                    {"interactionID", "restore-1"},
                    {"commit", previewed["commit"]},
                    {"expectedHead", previewed["expectedHead"]},
                    {"expectedCurrent", previewed["expectedCurrent"]}};
    }
    std::string first_;
};

TEST_F(GitVersion, APreviewListsTheSlidesThatDifferAndTheRestoreIsOneWrite) {
    auto deck = deckWithTwoVersions();
    auto previewed = preview(deck, first_);
    ASSERT_EQ(previewed.status, 200) << previewed.json();
    EXPECT_EQ(previewed.body["canRestore"], true);
    EXPECT_EQ(previewed.body["versionChangedSlideIDs"], Json::array({"s1"}));
    EXPECT_EQ(previewed.body["currentChangedSlideIDs"], Json::array({"s1"}));
    EXPECT_EQ(previewed.body["currentChangedPositions"], Json::array({1}));
    const std::string detail = previewed.body["detail"];
    EXPECT_TRUE(
        detail.starts_with("Restore 2 slides, their order, speaker notes and images saved "
                           "in this deck. Compared with now: 1 changed, 0 added, 0 "
                           "removed.\n\n"))
        << detail;
    EXPECT_TRUE(previewed.wrote.empty());

    // The current version previews as nothing to restore.
    auto head = git(deck, {"rev-parse", "HEAD"});
    head.pop_back();
    auto same = preview(deck, head);
    ASSERT_EQ(same.status, 200) << same.json();
    EXPECT_EQ(same.body["canRestore"], false);
    EXPECT_EQ(same.body["versionChangedSlideIDs"], Json::array());

    std::vector<CoordinatorUndoStep> steps;
    CoordinatorCore::setOnUnifiedHistoryStep(
        [&](const CoordinatorUndoStep& step) { steps.push_back(step); });
    auto restored = write(deck, "state", restoreBody(previewed.body));
    CoordinatorCore::setOnUnifiedHistoryStep(nullptr);
    ASSERT_EQ(restored.status, 200) << restored.json();
    EXPECT_EQ(restored.body["restoredCommit"], first_);
    EXPECT_NE(readText(deck / "deck.html").find("<h1>s1</h1>"), std::string::npos);
    EXPECT_TRUE(restored.body.contains("writerProjection"));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].extended);

    // The same preview again: the deck changed since.
    auto stale = write(deck, "state", restoreBody(previewed.body));
    EXPECT_EQ(stale.status, 409) << stale.json();
    EXPECT_EQ(stale.body["error"], "git-restore-refused");
    EXPECT_EQ(stale.body["gitRestoreNotStarted"], true);
    EXPECT_EQ(stale.body["detail"],
              "The deck changed after this preview. Reopen Versions before restoring; nothing was "
              "replaced.");
}

TEST_F(GitVersion, RestoresOfTheCurrentVersionOrWithoutAReaderAreRefused) {
    auto deck = deckWithTwoVersions();
    const std::string now = readText(deck / "deck.html");
    auto head = git(deck, {"rev-parse", "HEAD"});
    head.pop_back();
    auto current = preview(deck, head);
    ASSERT_EQ(current.status, 200) << current.json();
    auto nothing = write(deck, "state", restoreBody(current.body));
    EXPECT_EQ(nothing.status, 409) << nothing.json();
    EXPECT_EQ(nothing.body["error"], "git-restore-refused");
    EXPECT_EQ(nothing.body["detail"],
              "This version is already current. Nothing changed, and no Undo step was added.");
    engine().gitVersionHooks.reader = nullptr;
    auto withoutReader = preview(deck, first_);
    EXPECT_EQ(withoutReader.status, 409);
    EXPECT_EQ(withoutReader.body["error"], "git-version-unavailable");
    EXPECT_EQ(withoutReader.body["detail"], "Past versions are not available here.");
    EXPECT_EQ(readText(deck / "deck.html"), now);
}

}  // namespace
}  // namespace dudodozo
