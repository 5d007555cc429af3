#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
namespace stdfs = std::filesystem;

class NativeDeckGitServiceCopy : public testing::DeckGitServiceTest {};

TEST_F(NativeDeckGitServiceCopy, FactsOfARepository) {
    write("deck.html", "a");
    write("notes.md", "n");
    const std::string head = commitAll("first");
    write("staged.md", "s");
    git(deck_, {"add", "staged.md"});
    write("assets/new.png", "p");
    write("scratch.txt", "x");
    write("line\nbreak.md", "odd name");
    write(".gitignore", "ignored.png\n");
    write("ignored.png", "i");

    auto observation = service().copyHistoryObservation();
    ASSERT_TRUE(observation) << observation.error().description();
    EXPECT_TRUE(observation->canRecordInitialHistory);
    EXPECT_EQ(observation->head, head);
    EXPECT_TRUE(observation->gitDevice);
    EXPECT_EQ(observation->headOwned, (std::set<std::string>{"deck.html", "notes.md"}));
    EXPECT_EQ(observation->indexOwned,
              (std::set<std::string>{"deck.html", "notes.md", "staged.md"}));
    EXPECT_EQ(
        observation->nonignoredUntracked,
        (std::set<std::string>{".gitignore", "assets/new.png", "line\nbreak.md", "scratch.txt"}));

    EXPECT_TRUE(observation->admits("staged.md", "deck.html"));
    EXPECT_TRUE(observation->admits("assets/new.png", "deck.html"));
    EXPECT_FALSE(observation->admits("scratch.txt", "deck.html"));
    EXPECT_FALSE(observation->admits("ignored.png", "deck.html"));
}

TEST_F(NativeDeckGitServiceCopy, UnbornBranchAndNoRepository) {
    write("deck.html", "a");
    git(deck_, {"add", "deck.html"});
    auto unborn = service().copyHistoryObservation();
    ASSERT_TRUE(unborn) << unborn.error().description();
    EXPECT_TRUE(unborn->canRecordInitialHistory);
    EXPECT_FALSE(unborn->head);
    EXPECT_TRUE(unborn->headOwned.empty());
    EXPECT_EQ(unborn->indexOwned, std::set<std::string>{"deck.html"});

    stdfs::remove_all(deck_ / ".git");
    useFakeGit("touch " + (temp_ / "started").string());
    auto none = service().copyHistoryObservation();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->canRecordInitialHistory);
    EXPECT_FALSE(none->gitDevice);
    EXPECT_FALSE(none->admits("deck.html", "deck.html"));
    EXPECT_FALSE(stdfs::exists(temp_ / "started"));
}

TEST_F(NativeDeckGitServiceCopy, UnsafeGitEntriesAndUndoOnly) {
    write("deck.html", "a");
    commitAll("first");
    stdfs::rename(deck_ / ".git", temp_ / "real.git");
    stdfs::create_directory_symlink(temp_ / "real.git", deck_ / ".git");
    auto linked = service().copyHistoryObservation();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().description(),
              "Git metadata is not a safe directory or worktree reference");

    stdfs::remove(deck_ / ".git");
    testing::writeText(deck_ / ".git", "gitdir: " + (temp_ / "real.git").string() + "\n");
    ::link((deck_ / ".git").c_str(), (temp_ / "second-link").c_str());
    auto twoLinks = service().copyHistoryObservation();
    ASSERT_FALSE(twoLinks);
    EXPECT_EQ(twoLinks.error().description(),
              "Git metadata is not a safe directory or worktree reference");

    stdfs::remove(temp_ / "second-link");
    stdfs::remove(deck_ / ".git");
    stdfs::rename(temp_ / "real.git", deck_ / ".git");
    DudodozoHistoryMode::overrideCurrentForTesting(
        DudodozoHistoryMode(DudodozoHistoryMode::Kind::localUndoOnly));
    auto undoOnly = service().copyHistoryObservation();
    ASSERT_TRUE(undoOnly);
    EXPECT_TRUE(undoOnly->gitDevice);
    EXPECT_FALSE(undoOnly->canRecordInitialHistory);
    EXPECT_FALSE(undoOnly->admits("deck.html", "deck.html"));
}

}  // namespace
}  // namespace dudodozo
