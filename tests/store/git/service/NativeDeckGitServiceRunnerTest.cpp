#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/Clock.h"
#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
using Kind = Service::Failure::Kind;
using Issue = NativeDeckHistoryReadIssue;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class NativeDeckGitServiceRunner : public testing::DeckGitServiceTest {};

TEST_F(NativeDeckGitServiceRunner, RootPinRefusesEveryDoubtAboutTheFolder) {
    stdfs::create_directories(deck_ / "sub");
    stdfs::create_symlink(deck_, temp_ / "link");
    testing::writeText(temp_ / "file", "x");
    for (const std::string& root : std::vector<std::string>{
             deck_.string() + "/", deck_.string() + "/sub/..", (temp_ / "link").string(),
             (temp_ / "file").string(), (temp_ / "missing").string()}) {
        auto pinned = Service(root).captureRoot();
        ASSERT_FALSE(pinned) << root;
        EXPECT_EQ(pinned.error().kind, Kind::rootChanged) << root;
    }
    // The same path, another folder: the inode differs.
    auto pinned = service().captureRoot();
    ASSERT_TRUE(pinned);
    stdfs::rename(deck_, temp_ / "moved");
    stdfs::create_directories(deck_);
    EXPECT_EQ(service().validateRoot(*pinned).error().kind, Kind::rootChanged);
}

TEST_F(NativeDeckGitServiceRunner, SafeRelativePaths) {
    for (const char* path : {"a", "a/b.html", "assets/x y.png", ".hidden"}) {
        EXPECT_TRUE(Service::safeRelativePath(path)) << path;
    }
    for (const std::string& path : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/./b",
                                                            "a/..", "..", std::string("a\0b", 3)}) {
        EXPECT_FALSE(Service::safeRelativePath(path)) << path;
    }
}

TEST_F(NativeDeckGitServiceRunner, ReadIssuesAndTheirRawValues) {
    EXPECT_EQ(NativeDeckHistoryReadIssues::fromRawValue("gitFilterRefused"),
              Issue::gitFilterRefused);
    EXPECT_FALSE(NativeDeckHistoryReadIssues::fromRawValue("HistoryChanged"));
    EXPECT_FALSE(NativeDeckHistoryReadIssues::fromRawValue(""));
    for (Issue issue : NativeDeckHistoryReadIssues::allCases()) {
        EXPECT_EQ(
            NativeDeckHistoryReadIssues::fromRawValue(NativeDeckHistoryReadIssues::rawValue(issue)),
            issue);
    }
    EXPECT_EQ(NativeDeckHistoryReadIssues::userMessage(Issue::gitDeckTooLargeRefused),
              DudodozoGitIsolation::message(DudodozoGitIsolation::Refusal::tooLarge));

    struct Case {
        Service::Failure failure;
        Issue issue;
    } cases[] = {
        {Service::Failure::of(Kind::timedOut), Issue::historyUnavailable},
        {Service::Failure::configRefused(DudodozoGitIsolation::Refusal::tooLarge),
         Issue::gitDeckTooLargeRefused},
        {Service::Failure::other("snapshot"), Issue::sourceChanged},  // the fallback
        {Service::Failure::unsafeTree("x"), Issue::unsupportedVersion},
        {Service::Failure::of(Kind::rootChanged), Issue::folderChanged},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Service::historyReadIssue(c.failure, Issue::sourceChanged), c.issue)
            << c.failure.description();
    }
}

TEST_F(NativeDeckGitServiceRunner, RealGitRunsInTheDeckWithTheHookSilencerVariable) {
    auto run = service().spawnGit({"rev-parse", "--show-toplevel"}, root());
    ASSERT_TRUE(run) << run.error().description();
    EXPECT_TRUE(run->succeeded());
    EXPECT_EQ(platform::toString(run->standardOutput), deck_.string() + "\n");

    useFakeGit("echo \"$DUDODOZO_GIT_HOOK_OFF\"; cat");
    auto fake = service().spawnGit(
        {"x"}, root(), DudodozoGitIsolation::Environment{{"DUDODOZO_GIT_HOOK_OFF", "true"}},
        platform::toBytes("input"));
    ASSERT_TRUE(fake) << fake.error().description();
    EXPECT_EQ(platform::toString(fake->standardOutput), "false\ninput");
}

TEST_F(NativeDeckGitServiceRunner, LargeInputReachesAGitThatWritesFirst) {
    // 256 KiB of output before any input is read: more than a pipe holds.
    useFakeGit("head -c 262144 /dev/zero; wc -c >&2");
    auto run =
        service().spawnGit({"x"}, root(), std::nullopt, platform::Bytes(6 * 1024 * 1024, 'x'));
    ASSERT_TRUE(run) << run.error().description();
    EXPECT_EQ(run->standardOutput.size(), 262144u);
    EXPECT_EQ(platform::toString(run->standardError), "6291456\n");
}

TEST_F(NativeDeckGitServiceRunner, SignalIsNotAnExitStatus) {
    useFakeGit("kill -9 $$");
    auto run = service().spawnGit({"status"}, root());
    ASSERT_TRUE(run) << run.error().description();
    EXPECT_EQ(run->signal, 9);
    EXPECT_NE(run->status, 9);
    EXPECT_FALSE(run->succeeded());
    EXPECT_FALSE(run->exited(9));

    useFakeGit("kill -1 $$");
    run = service().spawnGit({"status"}, root());
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->exited(1));
}

TEST_F(NativeDeckGitServiceRunner, AHangingGitTimesOutAndTheDeckCoolsDown) {
    Service::overrideTimeoutForTesting(0.5);
    useFakeGit("sleep 30");
    auto started = platform::Clock::monotonicNow();
    auto run = service().spawnGit({"status"}, root());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, Kind::timedOut);
    EXPECT_LT(platform::Clock::monotonicNow() - started, 10s);

    // During the cool-down nothing starts.
    useFakeGit("touch " + (temp_ / "started").string());
    run = service().spawnGit({"status"}, root());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, Kind::timedOut);
    EXPECT_FALSE(stdfs::exists(temp_ / "started"));

    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(service().spawnGit({"status"}, root()));
    EXPECT_TRUE(stdfs::exists(temp_ / "started"));
}

TEST_F(NativeDeckGitServiceRunner, StartFailuresAndRefusals) {
    useFakeGit("touch " + (temp_ / "started").string());
    for (const auto& environment : {DudodozoGitIsolation::Environment{{"A=B", "x"}},
                                    DudodozoGitIsolation::Environment{{"", "x"}}}) {
        auto run = service().spawnGit({"status"}, root(), environment);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().description(),
                  "corvantis couldn't start the history command. Try again.");
    }
    EXPECT_FALSE(stdfs::exists(temp_ / "started"));

    DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{"/nonexistent/git"});
    auto missing = service().spawnGit({"status"}, root());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Service::Failure::gitUnavailable("Git is not installed"));

    DudodozoHistoryMode::overrideCurrentForTesting(
        DudodozoHistoryMode(DudodozoHistoryMode::Kind::localUndoOnly));
    auto undoOnly = service().spawnGit({"status"}, root());
    ASSERT_FALSE(undoOnly);
    EXPECT_EQ(undoOnly.error().description(), DudodozoHistoryMode::refusalDetail);
}

TEST_F(NativeDeckGitServiceRunner, TooMuchOutputAndAMovedFolder) {
    useFakeGit("head -c 268435457 /dev/zero");
    auto run = service().spawnGit({"status"}, root());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, Kind::outputTooLarge);

    // The folder is replaced while git runs.
    const auto moved = temp_ / "moved";
    useFakeGit("mv '" + deck_.string() + "' '" + moved.string() + "'; mkdir '" + deck_.string() +
               "'");
    auto pinned = root();
    run = service().spawnGit({"status"}, pinned);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, Kind::rootChanged);
}

TEST_F(NativeDeckGitServiceRunner, IndexModeCheckAndLinksOnTheWay) {
    write("deck.html", "a");
    write("run.sh", "#!/bin/sh\n");
    ::chmod((deck_ / "run.sh").c_str(), 0755);
    write("notes.md", "n");
    commitAll("first");

    auto index = service().index(root());
    ASSERT_TRUE(index) << index.error().description();
    EXPECT_EQ(index->size(), 3u);
    EXPECT_EQ(index->at("run.sh").mode, "100755");
    EXPECT_TRUE(service().requireStableWorkingModes(root()));

    // A deleted plain file can be restored later; a lost executable bit cannot.
    stdfs::remove(deck_ / "notes.md");
    EXPECT_TRUE(service().requireStableWorkingModes(root()));
    ::chmod((deck_ / "run.sh").c_str(), 0644);
    auto modes = service().requireStableWorkingModes(root());
    ASSERT_FALSE(modes);
    EXPECT_EQ(modes.error().description(),
              "the working tree contains a mode change that cannot yet be restored safely");
    ::chmod((deck_ / "run.sh").c_str(), 0755);
    stdfs::remove(deck_ / "run.sh");
    EXPECT_FALSE(service().requireStableWorkingModes(root()));

    stdfs::create_directories(temp_ / "elsewhere");
    stdfs::create_directory_symlink(temp_ / "elsewhere", deck_ / "linked");
    EXPECT_EQ(service().containsSymlinkComponent("linked/a/b.png"), true);
    EXPECT_EQ(service().containsSymlinkComponent("missing/a/b.png"), false);
    EXPECT_EQ(service().containsSymlinkComponent("deck.html"), false);
    auto parent = service().containsSymlinkComponent("deck.html/a/b");
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error().description(), "A deck file parent is not a directory");
}

TEST_F(NativeDeckGitServiceRunner, IndexWithAConflictIsRefused) {
    write("deck.html", "base");
    commitAll("base");
    git(deck_, {"checkout", "-q", "-b", "other"});
    write("deck.html", "other");
    commitAll("other");
    git(deck_, {"checkout", "-q", "main"});
    write("deck.html", "main");
    commitAll("main");
    gitStatus(deck_, {"merge", "-q", "other"});
    auto index = service().index(root());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().description(), "Git index has unresolved entries for deck.html");
}

TEST_F(NativeDeckGitServiceRunner, ExactHeadAndRefusedSettings) {
    auto unborn = service().exactHead(root());
    ASSERT_FALSE(unborn);
    EXPECT_EQ(unborn.error().kind, Kind::gitFailed);

    write("deck.html", "a");
    const std::string head = commitAll("first");
    EXPECT_EQ(service().exactHead(root()), head);

    git(deck_, {"config", "core.pager", "less"});
    auto refused = service().exactHead(root());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::configRefused);
    EXPECT_EQ(refused.error().refusal, DudodozoGitIsolation::Refusal::settings);
}

}  // namespace
}  // namespace dudodozo
