#include "store/git/DeckGitPathPolicy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/GitFixture.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace {

using testing::readText;
using testing::writeText;
using Policy = DeckGitPathPolicy;
using Words = std::vector<std::string>;

const std::string kRound = "r-0123abcd-4567-89ab-cdef-0123456789ab";
const std::string kUpperRound = "r-0123ABCD-4567-89AB-CDEF-0123456789AB";

const Words kBaseLines = {
    "/.dudodozo/feedback.json",
    "/.dudodozo/feedback-editable.json",
    "/.dudodozo/private-marks.json",
    "/.dudodozo/agent-rounds.json",
    "/.dudodozo/feedback-archive/",
    "/.dudodozo-receipts/",
    "/.dudodozo-publication.lock",
    "/feedback/open.md",
    "/feedback/done.md",
    "/new-slides/",
    "/.dudodozo-operations/",
    "/.dudodozo-tombstones/",
    "/.dudodozo-previous-*",
    "/*/.dudodozo-previous-*",
    "/.dudodozo/.dudodozo-mutation-stage-*.candidate",
    "/feedback/.dudodozo-mutation-stage-*.candidate",
};

TEST(DeckGitPathPolicy, ExclusionListIsBaseThenWorkThenRounds) {
    EXPECT_EQ(Policy::privateGitExclusions({}), kBaseLines);
    auto withRounds =
        Policy::privateGitExclusions({kRound, "r-00000000-0000-0000-0000-000000000000"});
    ASSERT_EQ(withRounds.size(), kBaseLines.size() + 2);
    EXPECT_EQ(withRounds[16], "/.dudodozo/sent/r-00000000-0000-0000-0000-000000000000/");
    EXPECT_EQ(withRounds[17], "/.dudodozo/sent/" + kRound + "/");
}

TEST(DeckGitPathPolicy, ClassifiesPrivatePaths) {
    struct Case {
        std::string path;
        bool isPrivate;
        std::optional<std::string> line;
        std::optional<std::string> round;
    };
    const Case cases[] = {
        {".dudodozo/feedback.json", true, "/.dudodozo/feedback.json", {}},
        {"feedback/open.md", true, "/feedback/open.md", {}},
        {"feedback/other.md", false, {}, {}},
        {".dudodozo/feedback-archive/" + kRound + ".json",
         true,
         "/.dudodozo/feedback-archive/",
         {}},
        {".dudodozo/feedback-archive/" + kRound + ".2.json",
         true,
         "/.dudodozo/feedback-archive/",
         {}},
        {".dudodozo/feedback-archive/notes.txt", false, {}, {}},
        {".dudodozo/feedback-archive/" + kUpperRound + ".json", false, {}, {}},
        {".dudodozo/sent/" + kRound + "/manifest.json", true, "/.dudodozo/sent/" + kRound + "/",
         kRound},
        {".dudodozo/sent/" + kRound + "/a/b.png", true, "/.dudodozo/sent/" + kRound + "/", kRound},
        {".dudodozo/sent/" + kRound, false, {}, kRound},
        {".dudodozo/sent/" + kRound + "/", false, {}, kRound},
        {".dudodozo/sent/" + kUpperRound + "/manifest.json", false, {}, {}},
        {".dudodozo//sent/" + kRound + "/x", false, {}, {}},
        {"deck.html", false, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::isPrivateFeedbackPath(c.path), c.isPrivate) << c.path;
        EXPECT_EQ(Policy::privateExclusionLine(c.path), c.line) << c.path;
        EXPECT_EQ(Policy::privateRoundDirectory(c.path), c.round) << c.path;
    }
}

TEST(DeckGitPathPolicy, WorkLinesAndWitnesses) {
    EXPECT_EQ(Policy::privateWorkLines("feedback/open.md"),
              (Words{"/.dudodozo-operations/", "/.dudodozo-tombstones/",
                     "/feedback/.dudodozo-mutation-stage-*.candidate"}));
    EXPECT_EQ(Policy::privateWorkLines(".dudodozo/sent/" + kRound + "/manifest.json"),
              (Words{"/.dudodozo-operations/", "/.dudodozo-tombstones/"}));
    const std::string zero = "00000000-0000-0000-0000-000000000000";
    const std::string digest(64, '0');
    EXPECT_EQ(Policy::privateWorkWitnesses(
                  {"feedback/open.md", "feedback/done.md", ".dudodozo/feedback.json"}),
              (Words{".dudodozo-operations/" + zero,
                     ".dudodozo-tombstones/" + zero + "/000000-" + digest + ".deleted",
                     ".dudodozo/.dudodozo-mutation-stage-" + zero + "-" + zero + "-000000-" +
                         digest + ".candidate",
                     "feedback/.dudodozo-mutation-stage-" + zero + "-" + zero + "-000000-" +
                         digest + ".candidate"}));
}

class PrivateExclusionsTest : public testing::GitTest {
  protected:
    std::string exclude(const std::filesystem::path& deck) {
        return readText(deck / ".git" / "info" / "exclude");
    }
    std::string block(const Words& extra = {}) {
        std::string text = std::string(Policy::kExcludeComment) + "\n";
        for (const auto& line : kBaseLines)
            text += line + "\n";
        for (const auto& line : extra)
            text += line + "\n";
        return text;
    }
};

TEST_F(PrivateExclusionsTest, FreshRepositoryGetsTheBlockOnce) {
    auto deck = makeRepository();
    std::filesystem::remove(deck / ".git" / "info" / "exclude");
    std::filesystem::create_directories(deck / ".dudodozo" / "sent" / kRound);
    std::filesystem::create_directories(deck / ".dudodozo" / "sent" / kUpperRound);
    ASSERT_TRUE(Policy::ensurePrivateGitExclusions(deck.string()));
    EXPECT_EQ(exclude(deck), block({"/.dudodozo/sent/" + kRound + "/"}));
    struct stat st;
    ASSERT_EQ(::stat((deck / ".git/info/exclude").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    auto inode = st.st_ino;

    ASSERT_TRUE(Policy::ensurePrivateGitExclusions(deck.string()));
    ASSERT_EQ(::stat((deck / ".git/info/exclude").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);  // nothing written

    // A round named by a path about to be written is added as a further block.
    const std::string next = "r-11111111-2222-3333-4444-555555555555";
    ASSERT_TRUE(Policy::ensurePrivateGitExclusions(deck.string(),
                                                   {".dudodozo/sent/" + next + "/manifest.json"}));
    EXPECT_EQ(exclude(deck), block({"/.dudodozo/sent/" + kRound + "/"}) + Policy::kExcludeComment +
                                 "\n/.dudodozo/sent/" + next + "/\n");
    // git itself now ignores the private files.
    writeText(deck / "feedback" / "open.md", "private");
    EXPECT_EQ(gitStatus(deck, {"check-ignore", "-q", "feedback/open.md"}), 0);
}

TEST_F(PrivateExclusionsTest, ExistingContentIsKeptByteForByte) {
    auto deck = makeRepository();
    writeText(deck / ".git" / "info" / "exclude", "node_modules");
    ::chmod((deck / ".git/info/exclude").c_str(), 0600);
    ASSERT_TRUE(Policy::ensurePrivateGitExclusions(deck.string()));
    EXPECT_EQ(exclude(deck), "node_modules\n" + block());
    struct stat st;
    ASSERT_EQ(::stat((deck / ".git/info/exclude").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PrivateExclusionsTest, InexactLinesDoNotCount) {
    auto deck = makeRepository();
    std::string existing = "/feedback/open.md \n/feedback/done.md\r\n";
    for (std::size_t i = 0; i < kBaseLines.size(); ++i) {
        if (kBaseLines[i] != "/feedback/open.md" && kBaseLines[i] != "/feedback/done.md") {
            existing += kBaseLines[i] + "\n";
        }
    }
    writeText(deck / ".git" / "info" / "exclude", existing);
    ASSERT_TRUE(Policy::ensurePrivateGitExclusions(deck.string()));
    EXPECT_EQ(exclude(deck),
              existing + Policy::kExcludeComment + "\n/feedback/open.md\n/feedback/done.md\n");
}

TEST_F(PrivateExclusionsTest, NothingHappensWithoutGitOrPermission) {
    auto plain = temp_ / "plain";
    std::filesystem::create_directories(plain);
    EXPECT_TRUE(Policy::ensurePrivateGitExclusions(plain.string()));
    EXPECT_FALSE(std::filesystem::exists(plain / ".git"));

    auto deck = makeRepository();
    std::filesystem::remove(deck / ".git" / "info" / "exclude");
    Policy::setMayWrite([](const std::string&) { return false; });
    EXPECT_TRUE(Policy::ensurePrivateGitExclusions(deck.string()));
    Policy::setMayWrite([](const std::string&) { return true; });
    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::localUndoOnly);
    EXPECT_TRUE(Policy::ensurePrivateGitExclusions(deck.string()));
    EXPECT_FALSE(std::filesystem::exists(deck / ".git" / "info" / "exclude"));
}

TEST_F(PrivateExclusionsTest, LinkedGitFoldersAreRefused) {
    auto real = makeRepository("real");
    auto deck = temp_ / "deck";
    std::filesystem::create_directories(deck);
    ASSERT_EQ(::symlink((real / ".git").c_str(), (deck / ".git").c_str()), 0);
    EXPECT_FALSE(Policy::ensurePrivateGitExclusions(deck.string()));

    auto linked = temp_ / "linked";
    ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
    EXPECT_FALSE(Policy::ensurePrivateGitExclusions(linked.string()));
}

TEST_F(PrivateExclusionsTest, WorktreeWritesIntoTheMainRepository) {
    auto main = makeRepository("main");
    writeText(main / "deck.html", "x");
    git(main, {"add", "deck.html"});
    git(main, {"commit", "-q", "-m", "first"});
    auto worktree = temp_ / "worktree";
    git(main, {"worktree", "add", "-q", worktree.string()});
    std::filesystem::remove(main / ".git" / "info" / "exclude");
    ASSERT_TRUE(Policy::ensurePrivateGitExclusions(worktree.string()));
    EXPECT_EQ(exclude(main), block());
    auto dirs = Policy::gitDirectories(worktree.string());
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->git, (main / ".git" / "worktrees" / "worktree").string());
    EXPECT_EQ(dirs->common, (main / ".git").string());
}

TEST_F(PrivateExclusionsTest, RelativeGitFileIsResolvedAgainstTheDeck) {
    auto main = makeRepository("main");
    auto deck = temp_ / "deck";
    std::filesystem::create_directories(main / ".git" / "worktrees" / "deck");
    writeText(deck / ".git", "gitdir: ../main/.git/worktrees/deck\n");
    writeText(main / ".git" / "worktrees" / "deck" / "commondir", "../..\n");
    auto dirs = Policy::gitDirectories(deck.string());
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->git, (main / ".git" / "worktrees" / "deck").string());
    EXPECT_EQ(dirs->common, (main / ".git").string());
}

TEST_F(PrivateExclusionsTest, MalformedGitFilesAreRefused) {
    auto main = makeRepository("main");
    auto deck = temp_ / "deck";
    std::filesystem::create_directories(deck);
    const std::string target = (main / ".git").string();
    for (const std::string& content :
         {"gitdir:" + target + "\n", "gitdir: " + target + "\nmore\n", "gitdir: " + target + "\r\n",
          "gitdir: " + target, std::string("gitdir: \n")}) {
        writeText(deck / ".git", content);
        EXPECT_FALSE(Policy::gitDirectories(deck.string())) << content;
        EXPECT_FALSE(Policy::ensurePrivateGitExclusions(deck.string())) << content;
    }
    writeText(deck / ".git", "gitdir: " + target + "\n");
    EXPECT_TRUE(Policy::gitDirectories(deck.string()));
}

TEST_F(PrivateExclusionsTest, UnsafeExcludeFilesStayUntouched) {
    auto deck = makeRepository();
    auto file = deck / ".git" / "info" / "exclude";
    writeText(file, "keep\n");

    auto other = temp_ / "other";
    ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
    EXPECT_FALSE(Policy::ensurePrivateGitExclusions(deck.string()));
    EXPECT_EQ(readText(file), "keep\n");
    std::filesystem::remove(other);

    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(Policy::ensurePrivateGitExclusions(deck.string()));
    EXPECT_EQ(readText(file), "keep\n");
    std::filesystem::remove(file);

    writeText(temp_ / "target", "keep\n");
    ASSERT_EQ(::symlink((temp_ / "target").c_str(), file.c_str()), 0);
    EXPECT_FALSE(Policy::ensurePrivateGitExclusions(deck.string()));
    EXPECT_EQ(readText(temp_ / "target"), "keep\n");
}

TEST_F(PrivateExclusionsTest, BusyLockRefusesAtOnce) {
    auto deck = makeRepository();
    auto lockPath = deck / ".git" / "info" / "dudodozo-private-exclude.lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(Policy::ensurePrivateGitExclusions(deck.string()));
    ::close(fd);
    EXPECT_TRUE(Policy::ensurePrivateGitExclusions(deck.string()));
    // No temporary is left in info.
    for (const auto& entry : std::filesystem::directory_iterator(deck / ".git" / "info")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("dudodozo-private-exclude-"));
    }
}

TEST_F(PrivateExclusionsTest, StableReadRefusesWhatItCannotTrust) {
    auto file = temp_ / "file";
    writeText(file, "12345");
    EXPECT_EQ(Policy::stableRegularBytes(file.string(), 5), platform::toBytes("12345"));
    EXPECT_FALSE(Policy::stableRegularBytes(file.string(), 4));
    writeText(temp_ / "empty", "");
    EXPECT_EQ(Policy::stableRegularBytes((temp_ / "empty").string(), 5), platform::Bytes{});
    EXPECT_FALSE(Policy::stableRegularBytes((temp_ / "missing").string(), 5));
    EXPECT_FALSE(Policy::stableRegularBytes(temp_.str(), 5));
}

}  // namespace
}  // namespace dudodozo
