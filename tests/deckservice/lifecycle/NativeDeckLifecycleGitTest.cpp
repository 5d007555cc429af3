#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Process.h"
#include "store/git/DudodozoHistoryMode.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using Failure = NativeDeckLifecycleFailure;
using Kind = GitRunFailure::Kind;
using testing::ScopedEnv;
using testing::TempDir;

Deadline in(std::chrono::milliseconds span) {
    return platform::Clock::monotonicNow() + span;
}

std::string text(const platform::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// What git prints for the arguments in a repository, read with the test's own environment.
std::string gitOutput(const std::string& root, std::vector<std::string> arguments) {
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/git", "-C", root};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    auto result = platform::Process::run(options);
    return result ? text(result->output.bytes) : "<git did not run>";
}

// A script standing in for git: it finds the subcommand past the runner's own options and runs
// the body with it in $sub.
std::string fakeGit(const TempDir& tmp, const std::string& name, const std::string& body) {
    std::string path = (tmp / name).string();
    testing::writeFile(path,
                       "#!/bin/sh\n"
                       "prev=\"\"; sub=\"\"\n"
                       "for a in \"$@\"; do\n"
                       "  case \"$prev\" in -C|-c) prev=\"\"; continue;; esac\n"
                       "  case \"$a\" in -C|-c) prev=\"$a\"; continue;; -*) continue;; esac\n"
                       "  sub=\"$a\"; break\n"
                       "done\n" +
                           body + "\n",
                       0755);
    return path;
}

// Tests run git with an empty global configuration and no system configuration.
class GitIsolated : public ::testing::Test {
  protected:
    GitIsolated()
        : global_("GIT_CONFIG_GLOBAL", (tmp_ / "gitconfig").string()),
          nosystem_("GIT_CONFIG_NOSYSTEM", "1") {
        testing::writeFile(tmp_ / "gitconfig", "");
    }
    ~GitIsolated() override {
        DeckGitExecutable::overrideCandidatesForTesting(std::nullopt);
        DudodozoHistoryMode::overrideCurrentForTesting(std::nullopt);
    }

    // A private stage in a parent folder with the given files.
    std::string makeStage(const std::map<std::string, std::string>& files) {
        testing::makeFolder(tmp_ / "parent", 0755);
        auto stage = tmp_ / "parent" / leaf_;
        testing::makeFolder(stage, 0700);
        for (const auto& [path, content] : files)
            testing::writeFile(stage / path, content);
        return std::filesystem::canonical(stage).string();
    }

    RootIdentity identity(const std::string& stage) {
        auto id = testing::identityOf(stage);
        return {stage, id.device, id.inode};
    }

    TempDir tmp_;
    ScopedEnv global_, nosystem_;
    std::string leaf_ = ".dudodozo-native-stage-native-deck-0f8fad5b-d9cb-469f-a165-70867728950e";
};

TEST_F(GitIsolated, RunsIsolatedFromTheUsersGitEnvironment) {
    std::string script = fakeGit(tmp_, "env-git", "env | sort; echo \"ARGS $*\"");
    ScopedEnv dir("GIT_DIR", "/elsewhere"), tree("GIT_WORK_TREE", "/elsewhere");
    auto result =
        runOwnedGit({"status"}, tmp_.str(), script, 1 << 20, in(std::chrono::seconds(10)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0);
    std::string out = text(result->standardOutput);
    EXPECT_EQ(out.find("GIT_DIR="), std::string::npos);
    EXPECT_EQ(out.find("GIT_WORK_TREE="), std::string::npos);
    EXPECT_NE(out.find("GIT_CONFIG_NOSYSTEM=1"), std::string::npos);
    EXPECT_NE(out.find("GIT_CONFIG_GLOBAL="), std::string::npos);
    EXPECT_NE(out.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);
    EXPECT_NE(out.find("DUDODOZO_GIT_HOOK_OFF=false"), std::string::npos);
    EXPECT_NE(out.find("ARGS -C " + tmp_.str() +
                       " --literal-pathspecs -c core.hooksPath=/dev/null -c commit.gpgsign=false"),
              std::string::npos);
    EXPECT_NE(out.find("-c maintenance.auto=false status --ignore-submodules=all"),
              std::string::npos);
}

TEST_F(GitIsolated, RefusesAndBoundsRuns) {
    const auto far = in(std::chrono::seconds(10));
    EXPECT_EQ(runOwnedGit({"status"}, tmp_.str(), "git", 10, far).error(),
              GitRunFailure::plain(Failure::history("Git output allowance exceeded its bound")));
    EXPECT_EQ(
        runOwnedGit({std::string("a\0b", 3)}, tmp_.str(), "/usr/bin/git", 10, far).error().kind,
        Kind::failure);
    EXPECT_EQ(runOwnedGit({"status"}, tmp_.str(), "/usr/bin/git", kMaximumGitOutputBytes + 1, far)
                  .error()
                  .kind,
              Kind::failure);
    EXPECT_EQ(
        runOwnedGit({"status"}, tmp_.str(), "/usr/bin/git", 10,
                    platform::Clock::monotonicNow() - std::chrono::seconds(1))
            .error(),
        GitRunFailure::retired(Failure::history("The history check took too long. Try again.")));

    auto missing = runOwnedGit({"status"}, tmp_.str(), (tmp_ / "no-git").string(), 10, far);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 127);
    EXPECT_TRUE(missing->standardOutput.empty());

    std::string noisy = fakeGit(tmp_, "noisy", "head -c 4194305 /dev/zero >&2");
    EXPECT_EQ(runOwnedGit({"x"}, tmp_.str(), noisy, 10, far).error(),
              GitRunFailure::retired(
                  Failure::history("The history command returned too much data. Try again.")));
    std::string chatty = fakeGit(tmp_, "chatty", "printf 12345");
    EXPECT_EQ(runOwnedGit({"x"}, tmp_.str(), chatty, 4, far).error().kind, Kind::retired);
    EXPECT_EQ(text(runOwnedGit({"x"}, tmp_.str(), chatty, 5, far)->standardOutput), "12345");

    std::string killed = fakeGit(tmp_, "killed", "kill -9 $$");
    EXPECT_EQ(runOwnedGit({"x"}, tmp_.str(), killed, 10, far)->status, 137);
    std::string failing = fakeGit(tmp_, "failing", "echo no >&2; exit 3");
    auto failed = runOwnedGit({"x"}, tmp_.str(), failing, 10, far);
    EXPECT_EQ(failed->status, 3);
    EXPECT_EQ(text(failed->standardError), "no\n");
}

TEST_F(GitIsolated, ABackgroundChildHoldingTheOutputEndsAtTheDeadlineWithItsGroup) {
    const auto marker = tmp_ / "survivor";
    std::string lingering =
        fakeGit(tmp_, "lingering", "(sleep 1; echo alive > '" + marker.string() + "') & exit 0");
    auto started = platform::Clock::monotonicNow();
    auto result = runOwnedGit({"x"}, tmp_.str(), lingering, 10, in(std::chrono::milliseconds(300)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), GitRunFailure::retired(
                                  Failure::history("The history check took too long. Try again.")));
    EXPECT_LT(platform::Clock::monotonicNow() - started, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the group outlived the run";
}

TEST(GitSettlement, SettlesOnceAndOnlyAReservedChild) {
    struct Script {
        std::vector<std::pair<int, int>> waits;
        std::vector<int> observations;
        double clock = 0;
        int signals = 0, pauses = 0;
    };
    auto steps = [](Script& s) {
        return GitSettlementSteps{
            [&s] {
                ++s.signals;
                return 0;
            },
            [&s]() -> std::pair<int, int> {
                if (s.waits.empty()) return {0, 0};
                auto answer = s.waits.front();
                s.waits.erase(s.waits.begin());
                return answer;
            },
            [&s] {
                if (s.observations.empty()) return 0;
                int answer = s.observations.front();
                s.observations.erase(s.observations.begin());
                return answer;
            },
            [&s] { return s.clock; },
            [&s] {
                ++s.pauses;
                s.clock += 0.001;
            },
        };
    };
    {
        Script s{{{0, 0}, {-1, EINTR}, {42, 0}}, {0, ESRCH}};
        bool reserved = true, attempted = false;
        EXPECT_TRUE(settleInitialHistoryGit(42, reserved, attempted, steps(s)));
        EXPECT_FALSE(reserved);
        EXPECT_TRUE(attempted);
        EXPECT_EQ(s.signals, 1);
        // A second settlement does nothing.
        EXPECT_FALSE(settleInitialHistoryGit(42, reserved, attempted, steps(s)));
        EXPECT_EQ(s.signals, 1);
    }
    {
        Script s;
        bool reserved = false, attempted = false;
        EXPECT_FALSE(settleInitialHistoryGit(42, reserved, attempted, steps(s)));
        EXPECT_EQ(s.signals, 0);
        reserved = true;
        EXPECT_FALSE(settleInitialHistoryGit(0, reserved, attempted, steps(s)));
    }
    {
        // Never reaped within a quarter of a second.
        Script s;
        bool reserved = true, attempted = false;
        EXPECT_FALSE(settleInitialHistoryGit(42, reserved, attempted, steps(s)));
        EXPECT_TRUE(reserved);
        EXPECT_GE(s.pauses, 249);
    }
    {
        Script s{{{-1, ECHILD}}, {}};
        bool reserved = true, attempted = false;
        EXPECT_FALSE(settleInitialHistoryGit(42, reserved, attempted, steps(s)));
        EXPECT_FALSE(reserved);
    }
}

TEST(GitHistoryCommandFailure, KeepsTheStrippedTailAsPrivateDiagnostic) {
    GitResult result{1, platform::Bytes{'o', 'u', 't'}, {}};
    EXPECT_EQ(historyCommandFailure(result, "msg"), Failure::historyCommand("msg", "out"));
    std::string err = "  \n" + std::string(5000, 'e') + "\n fatal: boom \n";
    result.standardError.assign(err.begin(), err.end());
    auto failure = historyCommandFailure(result, "msg");
    EXPECT_EQ(failure.diagnostic.size(), 1000u);
    EXPECT_EQ(failure.detail(), "msg");
    result.standardError = {'\n', 'f', 'a', 't', 'a', 'l', '\n'};
    EXPECT_EQ(historyCommandFailure(result, "m").diagnostic, "fatal");
}

TEST_F(GitIsolated, TheFirstCommitHoldsExactlyTheDeclaredFiles) {
    // A global configuration asking for signing and a hook changes nothing.
    testing::writeFile(tmp_ / "hooks/pre-commit",
                       "#!/bin/sh\ntouch '" + (tmp_ / "hooked").string() + "'\n", 0755);
    testing::writeFile(tmp_ / "gitconfig", "[commit]\n\tgpgsign = true\n[core]\n\thooksPath = " +
                                               (tmp_ / "hooks").string() + "\n");
    ScopedEnv index("GIT_INDEX_FILE", (tmp_ / "foreign-index").string());
    std::string stage =
        makeStage({{"deck.html", "<html>"}, {"notes-en.js", "n"}, {"scratch.txt", "s"}});
    const std::vector<std::string> exact{"deck.html", "notes-en.js"};
    auto attempt = attemptInitialHistory(stage, exact, "Create deck", in(std::chrono::seconds(30)),
                                         "/usr/bin/git");
    ASSERT_TRUE(attempt) << attempt.error().failure;
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "hooked"));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "foreign-index"));
    EXPECT_EQ(gitOutput(stage, {"ls-tree", "--name-only", "HEAD"}), "deck.html\nnotes-en.js\n");
    EXPECT_EQ(gitOutput(stage, {"log", "-1", "--format=%an <%ae>%n%s"}),
              "corvantis <corvantis@localhost>\nCreate deck\n");
    EXPECT_EQ(gitHeadMatches(stage, exact, "/usr/bin/git", in(std::chrono::seconds(10))), true);

    // A committed version one byte longer than the file is more output than allowed.
    testing::writeFile(std::filesystem::path(stage) / "deck.html", "<html");
    EXPECT_EQ(gitHeadMatches(stage, exact, "/usr/bin/git", in(std::chrono::seconds(10))).error(),
              GitRunFailure::retired(
                  Failure::history("The history command returned too much data. Try again.")));
    testing::writeFile(std::filesystem::path(stage) / "deck.html", "<html!");
    EXPECT_EQ(gitHeadMatches(stage, exact, "/usr/bin/git", in(std::chrono::seconds(10))), false);
}

TEST_F(GitIsolated, RefusesBeforeCommittingWhatCannotBeCommittedSafely) {
    const auto far = in(std::chrono::seconds(30));
    std::string stage = makeStage({{"deck.html", "<html>"}});
    EXPECT_EQ(attemptInitialHistory(stage, {}, "m", far, "/usr/bin/git").error(),
              GitRunFailure::plain(Failure::history("the initial exact pathspec is empty")));
    std::filesystem::create_directory_symlink(tmp_.path(), std::filesystem::path(stage) / ".git");
    EXPECT_EQ(attemptInitialHistory(stage, {"deck.html"}, "m", far, "/usr/bin/git").error(),
              GitRunFailure::plain(Failure::history("the Git entry has an unsafe type")));
    std::filesystem::remove(std::filesystem::path(stage) / ".git");
    testing::writeFile(std::filesystem::path(stage) / ".dudodozo/feedback.json", "{}");
    auto privateFeedback = attemptInitialHistory(stage, {".dudodozo/feedback.json", "deck.html"},
                                                 "m", far, "/usr/bin/git");
    EXPECT_EQ(privateFeedback.error(), GitRunFailure::plain(Failure::history(
                                           "private feedback cannot enter initial deck history")));
}

TEST_F(GitIsolated, RecordsDisabledGitOrDegradedHistory) {
    std::string stage = makeStage({{"deck.html", "<html>"}});
    const int parent = ::open((tmp_ / "parent").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    const auto far = in(std::chrono::seconds(30));

    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::localUndoOnly);
    auto undoOnly =
        recordInitialHistory(stage, {"deck.html"}, "m", far, parent, leaf_, identity(stage), true);
    EXPECT_EQ(undoOnly->initialHistory, NativeDeckInitialHistory::disabled);
    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::dudodozoCurrent);
    DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{});
    auto noGit =
        recordInitialHistory(stage, {"deck.html"}, "m", far, parent, leaf_, identity(stage), true);
    EXPECT_EQ(noGit->initialHistory, NativeDeckInitialHistory::disabled);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(stage) / ".git"));

    // A commit that fails degrades to unrecorded only when degradation is allowed.
    DeckGitExecutable::overrideCandidatesForTesting(
        std::vector<std::string>{fakeGit(tmp_, "no-commit",
                                         "if [ \"$sub\" = commit ]; then echo 'fatal: boom' >&2; "
                                         "exit 1; fi\nexec /usr/bin/git \"$@\"")});
    auto degraded =
        recordInitialHistory(stage, {"deck.html"}, "m", far, parent, leaf_, identity(stage), true);
    ASSERT_TRUE(degraded);
    EXPECT_EQ(degraded->initialHistory, NativeDeckInitialHistory::unrecorded);
    EXPECT_EQ(degraded->privateDiagnostic, "fatal: boom");
    ASSERT_TRUE(degraded->treeBeforeAttempt);
    EXPECT_EQ(degraded->treeBeforeAttempt->size(), 1u);

    std::filesystem::remove_all(std::filesystem::path(stage) / ".git");
    auto strict =
        recordInitialHistory(stage, {"deck.html"}, "m", far, parent, leaf_, identity(stage), false);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, Kind::failure);
    EXPECT_EQ(strict.error().failure.kind, Failure::Kind::historyCommand);

    DeckGitExecutable::overrideCandidatesForTesting(std::nullopt);
    std::filesystem::remove_all(std::filesystem::path(stage) / ".git");
    auto recorded =
        recordInitialHistory(stage, {"deck.html"}, "m", far, parent, leaf_, identity(stage), true);
    ASSERT_TRUE(recorded) << recorded.error().failure;
    EXPECT_EQ(recorded->initialHistory, NativeDeckInitialHistory::git);
    ::close(parent);
}

TEST_F(GitIsolated, CapturesUnrelatedFiles) {
    std::string stage = makeStage({{"deck.html", "d"}, {"assets/a.txt", "a"}, {".git/HEAD", "h"}});
    std::filesystem::create_symlink("deck.html", std::filesystem::path(stage) / "link");
    auto files = captureUnrelatedFiles(stage, {"deck.html"});
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), 1u);
    EXPECT_EQ(text(files->at("assets/a.txt")), "a");
    EXPECT_EQ(captureUnrelatedFiles((tmp_ / "missing").string(), {}).error(),
              Failure::history("cannot enumerate private deck history"));
}

}  // namespace
}  // namespace dudodozo
