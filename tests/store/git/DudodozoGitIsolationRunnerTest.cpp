#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "store/GitFixture.h"
#include "store/git/DudodozoGitIsolation.h"

namespace dudodozo {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::Clock;
using platform::toString;
using testing::readText;
using testing::writeText;
using Isolation = DudodozoGitIsolation;

// Whether a process is gone, or only a zombie waiting for whoever adopted it.
bool isGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

class GitRunnerTest : public testing::GitTest {
  protected:
    std::optional<Isolation::Collected> shell(const std::string& script, bool capture = true,
                                              std::size_t limit = 1024,
                                              std::optional<Bytes> input = std::nullopt,
                                              std::chrono::nanoseconds timeout = 10s) {
        return Isolation::spawn({"/bin/sh", "-c", script}, temp_.str(), input, capture, limit,
                                Clock::monotonicNow() + timeout);
    }
};

TEST_F(GitRunnerTest, OutputAtTheLimitCompletesAndOneByteMoreOverflows) {
    auto exact = shell("head -c 1000 /dev/zero", true, 1000);
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->complete);
    EXPECT_FALSE(exact->overflowed);
    EXPECT_EQ(exact->outputs.at(0).size(), 1000u);
    EXPECT_EQ(exact->exitStatus(), 0);

    auto over = shell("head -c 1001 /dev/zero; sleep 5", true, 1000);
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->overflowed);
    EXPECT_FALSE(over->complete);
    EXPECT_FALSE(over->timedOut);
    // The child was stopped by a signal, not left to sleep.
    ASSERT_TRUE(over->waitStatus);
    EXPECT_TRUE(WIFSIGNALED(*over->waitStatus));
}

TEST_F(GitRunnerTest, StandardErrorPastFourMebibytesOverflows) {
    auto result = shell("head -c 4194305 /dev/zero >&2", true, 16);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->overflowed);
    EXPECT_FALSE(result->complete);
    EXPECT_EQ(result->outputs.size(), 2u);
}

TEST_F(GitRunnerTest, GrandchildHoldingOutputTimesOutAndTheGroupIsKilled) {
    auto marker = temp_ / "grandchild.pid";
    auto started = Clock::monotonicNow();
    auto result = shell("sleep 30 & echo $! > " + marker.string() + "; exit 0", true, 1024,
                        std::nullopt, 500ms);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timedOut);
    EXPECT_FALSE(result->complete);
    EXPECT_EQ(result->exitStatus(), 0);
    EXPECT_LT(Clock::monotonicNow() - started, 5s);
    int grandchild = std::stoi(readText(marker));
    // The grandchild got SIGKILL with its group (whoever adopted it may leave a zombie).
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = isGone(grandchild);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST_F(GitRunnerTest, InputIsFedAndEmptyInputEndsAtOnce) {
    auto echoed = shell("cat", true, 1024, platform::toBytes("hello"));
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->complete);
    EXPECT_EQ(toString(echoed->outputs.at(0)), "hello");

    auto empty = shell("cat", true, 1024, Bytes{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->complete);
    EXPECT_TRUE(empty->outputs.at(0).empty());
}

TEST_F(GitRunnerTest, ChildThatIgnoresItsInputLeavesTheExchangeIncomplete) {
    // More than a pipe holds, so the write meets the closed pipe; SIGPIPE must not end us.
    Bytes big(1 << 20, 'x');
    auto result = shell("exec 0<&-; exit 0", true, 1024, big);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->complete);
}

TEST_F(GitRunnerTest, RefusesWhatCannotBeStartedSafely) {
    auto deadline = Clock::monotonicNow() + 5s;
    EXPECT_FALSE(
        Isolation::spawn({"git", "status"}, temp_.str(), std::nullopt, true, 1024, deadline));
    EXPECT_FALSE(Isolation::spawn({}, temp_.str(), std::nullopt, true, 1024, deadline));
    EXPECT_FALSE(Isolation::spawn({"/bin/sh", "-c", std::string("echo a\0b", 8)}, temp_.str(),
                                  std::nullopt, true, 1024, deadline));
    EXPECT_FALSE(Isolation::spawn({"/bin/true"}, temp_.str() + std::string("\0x", 2), std::nullopt,
                                  true, 1024, deadline));
    EXPECT_FALSE(
        Isolation::spawn({"/nonexistent/git"}, temp_.str(), std::nullopt, true, 1024, deadline));
    EXPECT_FALSE(Isolation::spawn({"/bin/true"}, (temp_ / "missing").string(), std::nullopt, true,
                                  1024, deadline));
}

TEST_F(GitRunnerTest, ChildSeesTheScrubbedSortedEnvironment) {
    auto result = Isolation::spawn({"/usr/bin/env"}, temp_.str(), {{"B", "2"}, {"A", "1"}},
                                   std::nullopt, true, 4096, Clock::monotonicNow() + 5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(toString(result->outputs.at(0)), "A=1\nB=2\nDUDODOZO_GIT_HOOK_OFF=false\n");
}

TEST_F(GitRunnerTest, PastDeadlineRunStartsNothingWhileSpawnTimesOut) {
    auto marker = temp_ / "ran";
    auto fake = writeScript("fake-git", "touch " + marker.string());
    EXPECT_FALSE(Isolation::run(fake, {"init"}, temp_.str(), Clock::monotonicNow() - 1s));
    EXPECT_FALSE(std::filesystem::exists(marker));

    auto result = shell("sleep 5", true, 1024, std::nullopt, -1s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timedOut);
    EXPECT_FALSE(result->complete);
}

TEST_F(GitRunnerTest, ListingAnswersExitCodesButNotSignals) {
    auto one = Isolation::listing({"/bin/sh", "-c", "printf out; exit 1", "sh"}, temp_.str(),
                                  Clock::monotonicNow() + 5s)({}, 1024);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, 1);
    EXPECT_EQ(toString(one->second), "out");

    auto killed = Isolation::listing({"/bin/sh", "-c", "kill -9 $$", "sh"}, temp_.str(),
                                     Clock::monotonicNow() + 5s)({}, 1024);
    EXPECT_FALSE(killed);
}

TEST_F(GitRunnerTest, RunOnRefusedDeckStartsNoCommandButInitRuns) {
    auto deck = makeRepository();
    git(deck, {"config", "core.pager", "less"});
    // A fake git that answers the settings listing like git and records every other command.
    auto log = temp_ / "commands.log";
    auto fake = writeScript("fake-git",
                            "for a; do last=$a; done\n"
                            "case \"$*\" in *config\\ --list*) exec /usr/bin/git \"$@\";; esac\n"
                            "echo \"$last\" >> " +
                                log.string());
    EXPECT_FALSE(Isolation::run(fake, {"status"}, deck.string(), Clock::monotonicNow() + 10s));
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(Isolation::run(fake, {"init"}, deck.string(), Clock::monotonicNow() + 10s), 0);
    EXPECT_EQ(readText(log), "init\n");
}

TEST_F(GitRunnerTest, RunOfRealGitInAnAdmittedDeck) {
    auto deck = makeRepository();
    EXPECT_EQ(Isolation::run("/usr/bin/git", {"rev-parse", "--git-dir"}, deck.string(),
                             Clock::monotonicNow() + 10s),
              0);
    EXPECT_EQ(Isolation::run("/usr/bin/git", {"rev-parse", "--verify", "-q", "HEAD"}, deck.string(),
                             Clock::monotonicNow() + 10s),
              1);
}

TEST_F(GitRunnerTest, CoolDownLastsForTheNotedTime) {
    EXPECT_FALSE(Isolation::coolingDown("/deck"));
    Isolation::noteTimedOut("/deck", 0.3);
    EXPECT_TRUE(Isolation::coolingDown("/deck"));
    EXPECT_FALSE(Isolation::coolingDown("/other"));
    std::this_thread::sleep_for(350ms);
    EXPECT_FALSE(Isolation::coolingDown("/deck"));
    EXPECT_EQ(Isolation::coolDownEntriesForTesting(), 0u);
}

TEST_F(GitRunnerTest, FullCoolDownTableDropsExpiredEntries) {
    for (int i = 0; i < 256; ++i)
        Isolation::noteTimedOut("/deck" + std::to_string(i), 0);
    EXPECT_EQ(Isolation::coolDownEntriesForTesting(), 256u);
    Isolation::noteTimedOut("/fresh", 30);
    EXPECT_EQ(Isolation::coolDownEntriesForTesting(), 1u);
    EXPECT_TRUE(Isolation::coolingDown("/fresh"));
}

}  // namespace
}  // namespace dudodozo
