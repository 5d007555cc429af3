#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/GitFixture.h"
#include "store/git/DudodozoGitIsolation.h"

namespace dudodozo {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::Clock;
using platform::toBytes;
using testing::writeText;
using Isolation = DudodozoGitIsolation;
using Verdict = Isolation::DeckConfigVerdict;
using Refusal = Isolation::Refusal;
using Words = std::vector<std::string>;

TEST(GitIsolationNested, AttributeFilterLines) {
    struct Case {
        const char* content;
        bool filter;
    };
    const Case cases[] = {
        {"*.psd filter=lfs diff=lfs merge=lfs -text\n", true},
        {"*.bin\tbinary filter=x", true},
        {"# *.psd filter=lfs\n", false},
        {"*.psd -filter\n*.x !filter\n*.y filter\n", false},
        {"*.psd filter=\n", false},
        {"filter=lfs\n", false},
        {"\n\n   \n", false},
        {"*.a text\r\n*.b  \v filter=y\r\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Isolation::attributesNameFilter(toBytes(c.content)), c.filter) << c.content;
    }
}

TEST(GitIsolationNested, IndexListingGitlinks) {
    auto record = [](const std::string& text) {
        Bytes bytes = toBytes(text);
        bytes.push_back(0);
        return bytes;
    };
    Bytes plain = record("100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0\tdeck.html");
    Bytes link = record("160000 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0\tsub");
    Bytes both = plain;
    both.insert(both.end(), link.begin(), link.end());
    EXPECT_EQ(Isolation::indexHoldsGitlink({}), false);
    EXPECT_EQ(Isolation::indexHoldsGitlink(plain), false);
    EXPECT_EQ(Isolation::indexHoldsGitlink(both), true);
    EXPECT_FALSE(Isolation::indexHoldsGitlink(toBytes("100644 x")));  // no final NUL
    EXPECT_FALSE(Isolation::indexHoldsGitlink(record("1006440x\tdeck")));
    EXPECT_FALSE(Isolation::indexHoldsGitlink(record("short")));
}

class GitNestedTest : public testing::GitTest {
  protected:
    Isolation::Listing listing(const std::filesystem::path& deck) {
        return Isolation::listing({"/usr/bin/git"}, deck.string(), Clock::monotonicNow() + 20s);
    }
    Verdict verdict(const std::filesystem::path& deck) {
        return Isolation::nestedVerdict(deck.string(), Isolation::kNoDirectory, listing(deck));
    }
};

TEST_F(GitNestedTest, DeckWithoutGitIsAdmittedWithoutAWalk) {
    auto deck = temp_ / "deck";
    std::filesystem::create_directories(deck / "sub" / ".git");
    auto none = [](const Words&, std::size_t) -> std::optional<std::pair<std::int32_t, Bytes>> {
        ADD_FAILURE() << "no listing expected";
        return std::nullopt;
    };
    EXPECT_EQ(Isolation::nestedVerdict(deck.string(), Isolation::kNoDirectory, none),
              Verdict::admitted());
    EXPECT_EQ(Isolation::foldersListedForTesting(), 0u);
}

TEST_F(GitNestedTest, NestedRepositoriesAreRefused) {
    auto deck = makeRepository();
    writeText(deck / "deck.html", "<html></html>");
    std::filesystem::create_directories(deck / "assets" / "img");
    EXPECT_EQ(verdict(deck), Verdict::admitted());

    std::filesystem::create_directories(deck / "assets" / "img" / ".git");
    EXPECT_EQ(verdict(deck), Verdict::refused(Refusal::nestedRepository));
    std::filesystem::remove_all(deck / "assets" / "img" / ".git");
    // A worktree's .git file counts as well.
    writeText(deck / "assets" / ".git", "gitdir: /elsewhere\n");
    EXPECT_EQ(verdict(deck), Verdict::refused(Refusal::nestedRepository));
}

TEST_F(GitNestedTest, GitlinkInTheIndexIsRefusedEvenWithAnEmptyFolder) {
    auto deck = makeRepository();
    git(deck, {"update-index", "--add", "--cacheinfo",
               "160000,e69de29bb2d1d6434b8b29ae775ad8c2e48c5391,sub"});
    EXPECT_EQ(verdict(deck), Verdict::refused(Refusal::nestedRepository));
    // Cached while the index keeps its identity.
    EXPECT_EQ(verdict(deck), Verdict::refused(Refusal::nestedRepository));
}

TEST_F(GitNestedTest, IndexListingOutcomes) {
    auto deck = makeRepository();
    auto failing = [](const Words& words,
                      std::size_t) -> std::optional<std::pair<std::int32_t, Bytes>> {
        if (words.front() == "ls-files") return std::pair<std::int32_t, Bytes>(128, {});
        return std::nullopt;
    };
    EXPECT_EQ(Isolation::nestedVerdict(deck.string(), Isolation::kNoDirectory, failing),
              Verdict::admitted());
    auto malformed = [](const Words&,
                        std::size_t) -> std::optional<std::pair<std::int32_t, Bytes>> {
        return std::pair<std::int32_t, Bytes>(0, toBytes("100644 abc 0\tx"));
    };
    EXPECT_EQ(Isolation::nestedVerdict(deck.string(), Isolation::kNoDirectory, malformed),
              Verdict::unreadable());
}

TEST_F(GitNestedTest, FiltersInAttributeFilesAreRefused) {
    auto deck = makeRepository();
    writeText(deck / "assets" / ".gitattributes", "# *.psd filter=lfs\n*.png -filter\n");
    EXPECT_EQ(verdict(deck), Verdict::admitted());
    writeText(deck / "assets" / ".gitattributes", "*.psd filter=lfs diff=lfs\n");
    EXPECT_EQ(verdict(deck), Verdict::refused(Refusal::filter));
    std::filesystem::remove(deck / "assets" / ".gitattributes");

    writeText(deck / ".gitattributes", std::string(Isolation::kAttributeFileLimit + 1, '#'));
    EXPECT_EQ(verdict(deck), Verdict::refused(Refusal::filter));
    std::filesystem::remove(deck / ".gitattributes");

    writeText(deck / ".git" / "info" / "attributes", "* filter=crlf\n");
    EXPECT_EQ(verdict(deck), Verdict::refused(Refusal::filter));
}

TEST_F(GitNestedTest, LinkedWorktreeUsesTheAttributeFileGitNames) {
    auto main = makeRepository("main");
    writeText(main / "deck.html", "x");
    git(main, {"add", "deck.html"});
    git(main, {"commit", "-q", "-m", "first"});
    auto worktree = temp_ / "worktree";
    git(main, {"worktree", "add", "-q", worktree.string()});
    EXPECT_EQ(verdict(worktree), Verdict::admitted());
    writeText(main / ".git" / "info" / "attributes", "*.html filter=x\n");
    EXPECT_EQ(verdict(worktree), Verdict::refused(Refusal::filter));
}

TEST_F(GitNestedTest, LinksCountButAreNeverWalked) {
    auto deck = makeRepository();
    auto outside = temp_ / "outside";
    std::filesystem::create_directories(outside / "nested" / ".git");
    ASSERT_EQ(::symlink(outside.c_str(), (deck / "link").c_str()), 0);
    EXPECT_EQ(verdict(deck), Verdict::admitted());
}

TEST_F(GitNestedTest, EntryLimitIsOneHundredThousand) {
    auto deck = makeRepository();
    auto many = deck / "many";
    std::filesystem::create_directories(many);
    // .git, many and the files of .git are not counted in the deck: the root holds .git and
    // many (2 entries); fill many up to the limit.
    const std::size_t files = Isolation::kTreeEntryLimit - 2;
    int folder = ::open(many.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (std::size_t i = 0; i < files; ++i) {
        int fd = ::openat(folder, std::to_string(i).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(Isolation::treeVerdict(deck.string(), Isolation::kNoDirectory), Verdict::admitted());
    int fd = ::openat(folder, "one-more", O_WRONLY | O_CREAT, 0644);
    ::close(fd);
    ::close(folder);
    EXPECT_EQ(Isolation::treeVerdict(deck.string(), Isolation::kNoDirectory),
              Verdict::refused(Refusal::tooLarge));
}

TEST_F(GitNestedTest, SettledTreeIsNotListedAgain) {
    auto deck = makeRepository();
    writeText(deck / "a" / "b" / "c.txt", "x");
    writeText(deck / "a" / ".gitattributes", "*.txt text\n");
    // Let every status-change time fall out of the settle window.
    std::this_thread::sleep_for(3100ms);
    EXPECT_EQ(Isolation::treeVerdict(deck.string(), Isolation::kNoDirectory), Verdict::admitted());
    auto first = Isolation::foldersListedForTesting();
    EXPECT_EQ(first, 3u);  // the root, a and a/b
    EXPECT_EQ(Isolation::treeVerdict(deck.string(), Isolation::kNoDirectory), Verdict::admitted());
    EXPECT_EQ(Isolation::foldersListedForTesting(), first);

    // A changed attribute file is read again even though its folder is not listed again.
    writeText(deck / "a" / ".gitattributes", "*.txt filter=x\n");
    EXPECT_EQ(Isolation::treeVerdict(deck.string(), Isolation::kNoDirectory),
              Verdict::refused(Refusal::filter));
}

TEST_F(GitNestedTest, FullVerdictRunsSettingsFirst) {
    auto deck = makeRepository();
    std::filesystem::create_directories(deck / "sub" / ".git");
    git(deck, {"config", "core.editor", "vi"});
    EXPECT_EQ(Isolation::deckConfigVerdict(deck.string(), Isolation::kNoDirectory, listing(deck)),
              Verdict::refused(Refusal::settings));
    git(deck, {"config", "--unset", "core.editor"});
    EXPECT_EQ(Isolation::deckConfigVerdict(deck.string(), Isolation::kNoDirectory, listing(deck)),
              Verdict::refused(Refusal::nestedRepository));
}

TEST_F(GitNestedTest, WorksThroughAnOpenRootDescriptor) {
    auto deck = makeRepository();
    int fd = ::open(deck.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Isolation::deckConfigVerdict(deck.string(), fd, listing(deck)), Verdict::admitted());
    std::filesystem::create_directories(deck / "x" / ".git");
    EXPECT_EQ(Isolation::deckConfigVerdict(deck.string(), fd, listing(deck)),
              Verdict::refused(Refusal::nestedRepository));
    ::close(fd);
}

}  // namespace
}  // namespace dudodozo
