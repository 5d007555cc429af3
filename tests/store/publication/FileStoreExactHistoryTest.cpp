#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Crypto.h"
#include "platform/SpawnIsolated.h"
#include "store/FileStore.h"
#include "store/GitFixture.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace {

using testing::readText;
using testing::writeText;
using Record = FileStore::PendingHistory;
using State = FileStore::HistoryState;
using Words = std::vector<std::string>;

std::string sha(const std::string& text) {
    return platform::sha256Hex(text);
}

// finishHistory and the pending records run inside store operations, under the store lock:
// each case holds it.
class ExactHistoryTest : public testing::GitTest {
  protected:
    std::lock_guard<platform::RecursiveMutex> storeLock_{FileStore::storeLock()};

    void SetUp() override {
        GitTest::SetUp();
        deck_ = makeRepository();
        authority_ = FileStore::MutationRootAuthority::bind(deck_.string(), std::nullopt);
        ASSERT_TRUE(authority_);
    }
    std::string deck() const { return deck_.string(); }
    Record recordOf(std::map<std::string, std::string> expected,
                    const std::string& message = "dudodozo: edit") {
        Record r;
        r.id = platform::randomUUID().value();
        r.message = message;
        for (const auto& [path, digest] : expected)
            r.paths.push_back(path);
        r.expectedSHA256 = std::move(expected);
        r.movementComplete = true;
        r.createdAt = "2026-01-01T00:00:00Z";
        r.state = "pending";
        return r;
    }
    FileStore::HistoryAttempt finish(const Words& paths, bool commit = true,
                                     std::optional<std::string> id = std::nullopt,
                                     const std::string& message = "dudodozo: edit") {
        return FileStore::finishHistory(deck(), paths, message, commit,
                                        id.value_or(platform::randomUUID().value()), {},
                                        authority_.get(), nullptr, false);
    }
    std::string committedFiles() {
        return git(deck_, {"show", "--name-status", "--format=%s", "HEAD"});
    }
    std::string trimmedHead() {
        std::string head = git(deck_, {"rev-parse", "HEAD"});
        if (!head.empty()) head.pop_back();
        return head;
    }
    int commitCount() {
        if (gitStatus(deck_, {"rev-parse", "--verify", "-q", "HEAD"}) != 0) return 0;
        return std::stoi(git(deck_, {"rev-list", "--count", "HEAD"}));
    }

    std::filesystem::path deck_;
    FileStore::MutationRootAuthorityRef authority_;
};

TEST_F(ExactHistoryTest, ChecksInExactlyThePathsAndProvesThem) {
    writeText(deck_ / "deck.html", "v1");
    writeText(deck_ / "other.txt", "not mine");
    auto attempt = finish({"deck.html"});
    ASSERT_EQ(attempt.state, State::recorded) << (attempt.failure ? attempt.failure->message : "");
    EXPECT_TRUE(attempt.committed);
    EXPECT_EQ(attempt.recordedHead, trimmedHead());
    EXPECT_EQ(committedFiles(), "dudodozo: edit\n\nA\tdeck.html\n");
    EXPECT_FALSE(std::filesystem::exists(deck_ / ".dudodozo-history-pending"));
    // other.txt was not touched: still untracked.
    EXPECT_EQ(git(deck_, {"status", "--porcelain"}), "?? other.txt\n");
}

// A check-in runs at most four git processes: the index listing of the settings verdict
// (the previous check-in changed the index), add, commit and one read that proves HEAD. The
// branch is remembered while .git/HEAD stays the same file.
TEST_F(ExactHistoryTest, ACheckInRunsFourGitProcesses) {
    for (const std::string name : {"first.html", "second.html", "third.html"}) {
        writeText(deck_ / name, name);
        const std::uint64_t before = platform::spawnedChildren();
        auto attempt = finish({name});
        const std::uint64_t spawned = platform::spawnedChildren() - before;
        ASSERT_EQ(attempt.state, State::recorded) << name;
        EXPECT_EQ(attempt.recordedHead, trimmedHead()) << name;
        if (name != "first.html") {
            EXPECT_LE(spawned, 4u) << name;
        }
    }
    EXPECT_EQ(committedFiles(), "dudodozo: edit\n\nA\tthird.html\n");
}

TEST_F(ExactHistoryTest, EmptyDisabledAndInvalidIntents) {
    auto empty = finish({});
    EXPECT_EQ(empty.state, State::recorded);
    EXPECT_TRUE(empty.committed);
    EXPECT_FALSE(empty.recordedHead);
    EXPECT_EQ(finish({"deck.html"}, false).reason, "manual");

    writeText(deck_ / "deck.html", "x");
    for (const auto& expected : std::vector<std::map<std::string, std::string>>{
             {{"deck.html", std::string(64, 'A')}},
             {{"deck.html", std::string(63, 'a')}},
             {{"deck.html", sha("x")}, {"extra", "missing"}}}) {
        auto attempt = FileStore::finishHistory(deck(), {"deck.html"}, "m", true,
                                                platform::randomUUID().value(), expected,
                                                authority_.get(), nullptr, false);
        EXPECT_EQ(attempt.failure->code, "history-intent-invalid");
    }
    EXPECT_EQ(finish({"deck.html"}, true, "F0000000-0000-0000-0000-000000000000").failure->code,
              "history-id-missing");
    // A changed file without an identifier writes nothing.
    auto changed =
        FileStore::finishHistory(deck(), {"deck.html"}, "m", true, std::nullopt,
                                 {{"deck.html", sha("y")}}, authority_.get(), nullptr, false);
    EXPECT_EQ(changed.failure->code, "history-id-missing");
    EXPECT_FALSE(std::filesystem::exists(deck_ / ".dudodozo-history-pending"));
}

TEST_F(ExactHistoryTest, ChangedContentLeavesAContentChangedRecord) {
    writeText(deck_ / "deck.html", "now");
    const std::string id = platform::randomUUID().value();
    auto attempt =
        FileStore::finishHistory(deck(), {"deck.html"}, "m", true, id,
                                 {{"deck.html", sha("meant")}}, authority_.get(), nullptr, false);
    EXPECT_EQ(attempt.failure->code, "content-changed");
    EXPECT_EQ(attempt.failure->receiptID, id);
    EXPECT_TRUE(attempt.pendingPersisted);
    auto inventory = FileStore::pendingHistoryRecords(deck(), nullptr);
    ASSERT_EQ(inventory.records.size(), 1u);
    EXPECT_EQ(inventory.records[0].failureCode, "content-changed");
}

TEST_F(ExactHistoryTest, FailedCheckInKeepsAFailedRecordThatARetryCommits) {
    writeText(deck_ / "a.txt", "a");
    ASSERT_EQ(finish({"a.txt"}).state, State::recorded);
    git(deck_, {"checkout", "-q", "--detach"});
    writeText(deck_ / "deck.html", "v1");
    const std::string id = platform::randomUUID().value();
    auto attempt = finish({"deck.html"}, true, id);
    EXPECT_EQ(attempt.state, State::failed);
    EXPECT_EQ(attempt.failure->code, "git-detached-head");
    EXPECT_EQ(attempt.failure->receiptID, id);
    EXPECT_TRUE(attempt.pendingPersisted);
    auto records = FileStore::pendingHistoryRecords(deck(), nullptr).records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, "failed");
    EXPECT_EQ(records[0].failureCode, "git-detached-head");

    git(deck_, {"checkout", "-q", "main"});
    auto failures = FileStore::retryPendingHistory(deck(), true);
    EXPECT_TRUE(failures.empty()) << failures.front().code;
    EXPECT_FALSE(std::filesystem::exists(deck_ / ".dudodozo-history-pending"));
    EXPECT_EQ(committedFiles(), "dudodozo: edit\n\nA\tdeck.html\n");
}

TEST_F(ExactHistoryTest, SuccessfulCheckInSweepsCoveredRecords) {
    writeText(deck_ / "a.txt", "a");
    git(deck_, {"add", "a.txt"});
    git(deck_, {"commit", "-q", "-m", "outside"});
    // A record whose bytes HEAD already holds.
    auto covered = recordOf({{"a.txt", sha("a")}});
    ASSERT_TRUE(FileStore::writePendingHistory(deck(), covered, nullptr));
    writeText(deck_ / "b.txt", "b");
    ASSERT_EQ(finish({"b.txt"}).state, State::recorded);
    EXPECT_FALSE(std::filesystem::exists(deck_ / ".dudodozo-history-pending"));
}

TEST_F(ExactHistoryTest, DeletionsOnAnUnbornBranch) {
    writeText(deck_ / "new.txt", "n");
    auto record = recordOf({{"gone.txt", "missing"}, {"new.txt", sha("n")}});
    auto result = FileStore::commitPaths(deck(), record, "m", authority_.get(), nullptr);
    EXPECT_TRUE(result.ok) << result.code.value_or("") << ": " << result.message.value_or("");
    EXPECT_EQ(committedFiles(), "m\n\nA\tnew.txt\n");

    // Nothing but an unknown deletion before the first commit: nothing to do, and that is fine.
    auto fresh = makeRepository("fresh");
    auto freshAuthority = FileStore::MutationRootAuthority::bind(fresh.string(), std::nullopt);
    auto onlyGone = recordOf({{"gone.txt", "missing"}});
    auto skipped =
        FileStore::commitPaths(fresh.string(), onlyGone, "m", freshAuthority.get(), nullptr);
    EXPECT_TRUE(skipped.ok) << skipped.message.value_or("");
}

TEST_F(ExactHistoryTest, DeletionsStagedOrNot) {
    writeText(deck_ / "a.txt", "a");
    writeText(deck_ / "b.txt", "b");
    git(deck_, {"add", "a.txt", "b.txt"});
    git(deck_, {"commit", "-q", "-m", "both"});
    std::filesystem::remove(deck_ / "a.txt");  // in the index still
    git(deck_, {"rm", "-q", "b.txt"});         // deletion already staged
    auto record = recordOf({{"a.txt", "missing"}, {"b.txt", "missing"}, {"c.txt", "missing"}});
    auto result = FileStore::commitPaths(deck(), record, "delete", authority_.get(), nullptr);
    ASSERT_TRUE(result.ok) << result.message.value_or("");
    EXPECT_EQ(committedFiles(), "delete\n\nD\ta.txt\nD\tb.txt\n");
    // Already held by HEAD: no new commit.
    int before = commitCount();
    EXPECT_TRUE(FileStore::commitPaths(deck(), record, "again", authority_.get(), nullptr).ok);
    EXPECT_EQ(commitCount(), before);
}

TEST_F(ExactHistoryTest, PathspecCharactersMatchOnlyThemselves) {
    writeText(deck_ / "a*.txt", "star");
    writeText(deck_ / "ab.txt", "other");
    writeText(deck_ / "[x].txt", "bracket");
    writeText(deck_ / "x.txt", "plain");
    auto record = recordOf({{"a*.txt", sha("star")}, {"[x].txt", sha("bracket")}});
    ASSERT_TRUE(FileStore::commitPaths(deck(), record, "m", authority_.get(), nullptr).ok);
    EXPECT_EQ(committedFiles(), "m\n\nA\t[x].txt\nA\ta*.txt\n");
}

TEST_F(ExactHistoryTest, RefusalsOfCommitPaths) {
    std::filesystem::create_directories(deck_ / "folder");
    auto folder = FileStore::commitPaths(deck(), recordOf({{"folder", sha("x")}}), "m",
                                         authority_.get(), nullptr);
    EXPECT_EQ(folder.code, "git-add");
    EXPECT_EQ(folder.message, "history path is not a regular file");

    writeText(deck_ / "deck.html", "real");
    auto wrong = FileStore::commitPaths(deck(), recordOf({{"deck.html", sha("other")}}), "m",
                                        authority_.get(), nullptr);
    EXPECT_EQ(wrong.code, "git-history");
    EXPECT_EQ(wrong.message, "committed HEAD does not match exact history intent");

    git(deck_, {"config", "core.pager", "less"});
    auto refused = FileStore::commitPaths(deck(), recordOf({{"deck.html", sha("real")}}), "m",
                                          authority_.get(), nullptr);
    EXPECT_EQ(refused.code, "git-config-refused");

    auto plain = temp_ / "plain";
    std::filesystem::create_directories(plain);
    EXPECT_EQ(FileStore::commitPaths(plain.string(), recordOf({}), "m", nullptr, nullptr).code,
              "no-git");
}

TEST_F(ExactHistoryTest, PreparedExportsLeaveIgnoredUntrackedFilesOut) {
    writeText(deck_ / ".gitignore", "*.pdf\n");
    writeText(deck_ / "deck-presented.html", "p");
    writeText(deck_ / "deck.pdf", "pdf");
    auto attempt = finish({"deck-presented.html", "deck.pdf"}, true, std::nullopt,
                          "dudodozo: export presented");
    ASSERT_EQ(attempt.state, State::recorded) << attempt.failure->message;
    EXPECT_EQ(committedFiles(), "dudodozo: export presented\n\nA\tdeck-presented.html\n");

    // Once tracked, the same file stays in.
    git(deck_, {"add", "-f", "deck.pdf"});
    auto classified =
        FileStore::preparedExportExcludedPaths(deck(), {"deck.pdf"}, {}, authority_.get(), nullptr);
    EXPECT_EQ(classified.kind, FileStore::PreparedExportExclusionClassification::Kind::classified);
    EXPECT_TRUE(classified.excluded.empty());
}

TEST_F(ExactHistoryTest, RecordEntryPoints) {
    writeText(deck_ / "notes.md", "n");
    auto outcome = FileStore::record(deck(), {"notes.md", "notes.md"}, "dudodozo: notes", true,
                                     platform::randomUUID().value());
    EXPECT_EQ(outcome.source, FileStore::SourceState::saved);
    EXPECT_EQ(outcome.history, State::recorded);
    EXPECT_EQ(outcome.wrote, Words{"notes.md"});
    EXPECT_TRUE(outcome.historyHead);

    auto root = authority_->root();
    auto wrongRoot =
        FileStore::record(deck(), {"notes.md"}, "m", true, platform::randomUUID().value(),
                          {{"notes.md", sha("n")}}, root.device, root.inode + 1);
    EXPECT_EQ(wrongRoot.error, "mutation root authority changed");
    EXPECT_EQ(wrongRoot.historyReason, "source-refused");
}

// The check-in's git misbehaves (hangs past its deadline, dies by a signal, floods its error
// output): the write's history is never reported as recorded, a failed record keeps it, and
// once git works again a retry commits exactly the path.
class GitFaultTest : public ExactHistoryTest {
  protected:
    void TearDown() override {
        FileStore::overrideGitRunTimeoutForTesting(std::nullopt);
        ExactHistoryTest::TearDown();
    }
};

TEST_F(GitFaultTest, MisbehavingGitLeavesAFailedRecordThatARetrySettles) {
    struct Case {
        std::string name;
        std::string word;          // the argument that makes the fake git misbehave
        std::string misbehaviour;  // what it does instead of running real git
        std::string code;
        bool committed;                  // the commit itself went through before the fault
        std::optional<double> deadline;  // a shorter run deadline (and cool-down)
    };
    const Case cases[] = {
        // Every git run gets the short deadline: long enough for real git on a loaded machine.
        {"time-out", "commit", "sleep 30", "git-timeout", false, 2.0},
        {"signal", "commit", "kill -9 $$", "git-commit", false, std::nullopt},
        // The proof of the new HEAD answers noise instead of objects: the check-in is not proven.
        {"noise", "--batch", "head -c 100000 /dev/zero; exit 0", "git-history", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileStore::overrideGitRunTimeoutForTesting(c.deadline);
        auto script = writeScript("fake-git-" + c.name, "for a; do [ \"$a\" = \"" + c.word +
                                                            "\" ] && { " + c.misbehaviour +
                                                            "; }; done\nexec /usr/bin/git \"$@\"");
        DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{script});
        const std::string file = c.name + ".txt";
        writeText(deck_ / file, c.name);
        const int before = commitCount();
        const std::string id = platform::randomUUID().value();
        auto attempt = finish({file}, true, id);
        EXPECT_EQ(attempt.state, State::failed);
        EXPECT_FALSE(attempt.committed);
        ASSERT_TRUE(attempt.failure);
        EXPECT_EQ(attempt.failure->code, c.code);
        EXPECT_TRUE(attempt.pendingPersisted);
        EXPECT_EQ(commitCount(), before + (c.committed ? 1 : 0));
        auto records = FileStore::pendingHistoryRecords(deck(), nullptr).records;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].id, id);
        EXPECT_EQ(records[0].state, "failed");

        DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{"/usr/bin/git"});
        // A time-out cools the deck down: no git runs for it until the cool-down ends.
        if (c.deadline) {
            EXPECT_FALSE(FileStore::retryPendingHistory(deck(), true).empty());
            std::this_thread::sleep_for(std::chrono::duration<double>(*c.deadline + 0.1));
        }
        auto failures = FileStore::retryPendingHistory(deck(), true);
        EXPECT_TRUE(failures.empty()) << failures.front().code;
        EXPECT_EQ(commitCount(), before + 1);
        EXPECT_EQ(committedFiles(), "dudodozo: edit\n\nA\t" + file + "\n");
        EXPECT_TRUE(FileStore::pendingHistoryRecords(deck(), nullptr).records.empty());
    }
}

TEST(ExactHistoryPredicates, WebSendDependencies) {
    const std::string hex(64, 'a');
    struct Case {
        std::string path;
        bool dependency;
    };
    const Case cases[] = {
        {"deck.html", true},
        {"deck-v2.html", true},
        {"deck.config.json", true},
        {"deck-langs.json", true},
        {"presenter-notes-en.md", true},
        {"assets/a/b.png", true},
        {"looks/x.css", true},
        {"style.css", true},
        {"sub/style.css", false},
        {"markup/" + hex + ".png", true},
        {"markup/" + hex + ".gif", false},
        {"markup/" + std::string(64, 'A') + ".png", false},
        {"assets/.hidden/x.png", false},
        {".dudodozo/feedback.json", false},
        {"notes.txt", false},
        {"../deck.html", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileStore::isWebLLMSendDependency(c.path), c.dependency) << c.path;
    }
}

TEST(ExactHistoryPredicates, PendingWebHistoryTransaction) {
    testing::TempDir temp;
    const std::string deck = temp.str();
    EXPECT_FALSE(FileStore::pendingWebHistoryTransaction(deck));
    std::filesystem::create_directories(temp.path() / ".dudodozo-history-exchange" /
                                        std::string(32, 'a'));
    std::filesystem::create_directories(temp.path() / ".dudodozo-history-exchange" /
                                        std::string(31, 'b'));
    EXPECT_FALSE(FileStore::pendingWebHistoryTransaction(deck));
    writeText(temp.path() / ".dudodozo-history-exchange" / std::string(32, 'a') / "wal-000000.json",
              "{}");
    EXPECT_TRUE(FileStore::pendingWebHistoryTransaction(deck));
}

}  // namespace
}  // namespace dudodozo
