// A refresh's records in the deck's Git history, with real git in temporary repositories.
#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RefreshFixture.h"
#include "platform/Process.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

using testing::writeFile;
namespace stdfs = std::filesystem;

class HistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeFile(temp / "gitconfig", "");
        global = std::make_unique<testing::ScopedEnv>("GIT_CONFIG_GLOBAL",
                                                      (temp / "gitconfig").string());
        noSystem = std::make_unique<testing::ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1");
        DudodozoGitIsolation::resetCachesForTesting();
        DudodozoGitIsolation::resetCoolDownsForTesting();
        stdfs::create_directories(deckPath());
        control = (temp / "control").string();
        stdfs::create_directories(control);
    }
    void TearDown() override {
        DudodozoHistoryMode::overrideCurrentForTesting(std::nullopt);
        DudodozoGitIsolation::resetCachesForTesting();
    }
    std::string deckPath() const { return (temp / "deck").string(); }

    // Runs git in folder; answers standard output, or "<exit N>" when it failed.
    std::string git(const stdfs::path& folder, std::vector<std::string> words) {
        platform::ProcessOptions options;
        options.arguments = {"/usr/bin/git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
        options.arguments.insert(options.arguments.end(), words.begin(), words.end());
        options.workingDirectory = folder.string();
        auto result = platform::Process::run(options);
        EXPECT_TRUE(result);
        if (!result) return "<not run>";
        if (!result->status.success()) return "<exit " + std::to_string(result->status.code) + ">";
        return platform::toString(result->output.bytes);
    }
    std::vector<std::string> subjects() {
        std::string log = git(temp / "deck", {"log", "--format=%s"});
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < log.size()) {
            std::size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            out.push_back(log.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    OpenRoot deck() { return openCanonicalRoot(deckPath(), "selected deck").value(); }
    Journal journal(std::string phase, std::vector<std::string> paths) {
        Journal j;
        j.transaction = "tx-0000aaaa-2222-4333-8444-555555555555";
        j.phase = std::move(phase);
        j.history = std::string(History::pending);
        j.exactPaths = std::move(paths);
        return j;
    }
    static Endpoint present(const std::string& path, const std::string& text, int mode = 420) {
        return Endpoint{path, true, testing::sha256Text(text), mode, std::nullopt};
    }
    static Endpoint absent(const std::string& path) { return Endpoint{path, false, {}, {}, {}}; }

    testing::TempDir temp{"history"};
    std::unique_ptr<testing::ScopedEnv> global;
    std::unique_ptr<testing::ScopedEnv> noSystem;
    std::string control;
};

TEST_F(HistoryTest, ARefreshLeavesExactPathRecordsBeforeAndAfter) {
    testing::RefreshFixture f;
    f.staleDeck();
    git(f.deck(), {"init", "-q", "-b", "main"});
    git(f.deck(), {"add", "deck.html"});
    git(f.deck(), {"commit", "-q", "-m", "first"});
    writeFile(f.deck() / "notes.md", "staged, not mine to commit\n");
    git(f.deck(), {"add", "notes.md"});

    auto outcome = f.refresh();
    ASSERT_EQ(outcome.kind, NativeRuntimeRefreshOutcome::Kind::refreshed) << outcome.detail;
    std::string log = git(f.deck(), {"log", "--format=%s"});
    EXPECT_NE(log.find("dudodozo: runtime post tx-"), std::string::npos) << log;
    EXPECT_NE(log.find("dudodozo: runtime pre tx-"), std::string::npos) << log;
    EXPECT_EQ(git(f.deck(), {"show", "HEAD:deck-runtime.js"}), "// runtime v2\n");
    EXPECT_EQ(git(f.deck(), {"show", "HEAD~1:deck-runtime.js"}), "// runtime v1\n");
    EXPECT_EQ(git(f.deck(), {"show", "HEAD~1:tools/run.sh"}), "#!/bin/bash\necho run\n");
    EXPECT_EQ(git(f.deck(), {"show", "HEAD:tools/run.sh"}), "<exit 128>");
    EXPECT_EQ(git(f.deck(), {"ls-tree", "HEAD~1", "tools/run.sh"}).substr(0, 7), "100755 ");
    // The unrelated staged file is neither committed nor unstaged.
    EXPECT_EQ(git(f.deck(), {"show", "HEAD:notes.md"}), "<exit 128>");
    EXPECT_EQ(git(f.deck(), {"diff", "--cached", "--name-only"}), "notes.md\n");
}

TEST_F(HistoryTest, DecksWhereGitMayNotRunGetNoRecordAndTheRefreshGoesOn) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path& deck, const stdfs::path& temp)> prepare;
    };
    const std::vector<Case> cases = {
        {"no repository", [](const stdfs::path&, const stdfs::path&) {}},
        {".git is a link",
         [this](const stdfs::path& deck, const stdfs::path& temp) {
             git(temp, {"init", "-q", (temp / "elsewhere").string()});
             stdfs::create_directory_symlink(temp / "elsewhere" / ".git", deck / ".git");
         }},
        {"inside a larger repository",
         [this](const stdfs::path& deck, const stdfs::path&) {
             git(deck.parent_path(), {"init", "-q"});
             stdfs::create_directories(deck / ".git");
         }},
        {"settings refused",
         [this](const stdfs::path& deck, const stdfs::path&) {
             git(deck, {"init", "-q"});
             git(deck, {"config", "core.pager", "less"});
         }},
    };
    for (const auto& c : cases) {
        testing::RefreshFixture f;
        f.staleDeck();
        c.prepare(f.deck(), f.temp.path());
        DudodozoGitIsolation::resetCachesForTesting();
        auto outcome = f.refresh();
        EXPECT_EQ(outcome.kind, NativeRuntimeRefreshOutcome::Kind::refreshed)
            << c.name << ": " << outcome.detail;
        if (c.name != "no repository" && c.name != "inside a larger repository") {
            EXPECT_EQ(git(f.deck(), {"rev-parse", "--verify", "HEAD"}), "<exit 128>") << c.name;
        }
    }
}

TEST_F(HistoryTest, RecordsCommitOnlyWhatHeadDoesNotHoldAndFollowThePhases) {
    git(temp / "deck", {"init", "-q", "-b", "main"});
    writeFile(temp / "deck" / "a.js", "a1");
    writeFile(temp / "deck" / "gone.js", "g");
    writeFile(temp / "deck" / "notes.md", "n");
    git(temp / "deck", {"add", "notes.md"});
    auto root = deck();
    // A repository without a commit: the new paths are made known and committed, the staged
    // notes stay staged.
    auto pre = recordHistory(control, root, journal("prepared", {"a.js", "gone.js"}),
                             {present("a.js", "a1"), present("gone.js", "g")}, "pre");
    ASSERT_TRUE(pre) << pre.error().detail;
    EXPECT_EQ(pre->phase, "prehistory");
    EXPECT_EQ(pre->history, "git");
    EXPECT_EQ(subjects(), std::vector<std::string>{"dudodozo: runtime pre " + pre->transaction});

    // HEAD already holds the endpoints: no commit, and still "git".
    auto again = recordHistory(control, root, journal("prepared", {"a.js", "gone.js"}),
                               {present("a.js", "a1"), present("gone.js", "g")}, "pre");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->history, "git");
    EXPECT_EQ(subjects().size(), 1u);

    // A tracked path that is now absent is committed as a deletion; an untracked absent one is
    // left out.
    stdfs::remove(temp / "deck" / "gone.js");
    writeFile(temp / "deck" / "a.js", "a2", 0755);
    auto post =
        recordHistory(control, root, journal("landed", {"a.js", "gone.js", "never.js"}),
                      {present("a.js", "a2", 493), absent("gone.js"), absent("never.js")}, "post");
    ASSERT_TRUE(post) << post.error().detail;
    EXPECT_EQ(post->phase, "posthistory");
    EXPECT_EQ(post->history, "git");
    EXPECT_EQ(git(temp / "deck", {"ls-tree", "HEAD", "--name-only"}), "a.js\n");
    EXPECT_EQ(git(temp / "deck", {"diff", "--cached", "--name-only"}), "notes.md\n");
    EXPECT_EQ(git(temp / "deck", {"ls-tree", "HEAD", "a.js"}).substr(0, 7), "100755 ");
    // A post record may run again after a crash in it.
    EXPECT_TRUE(recordHistory(control, root, *post, {present("a.js", "a2", 493)}, "post"));

    const auto detail = [](const auto& r) { return r ? std::string() : r.error().detail; };
    EXPECT_EQ(detail(recordHistory(control, root, journal("landing", {"a.js"}),
                                   {present("a.js", "a2", 493)}, "post")),
              "runtime posthistory is out of order");
    EXPECT_EQ(detail(recordHistory(control, root, journal("landed", {"a.js"}),
                                   {present("a.js", "a2", 493)}, "pre")),
              "runtime prehistory is out of order");
    EXPECT_EQ(detail(recordHistory(control, root, journal("prepared", {"a.js"}),
                                   {present("a.js", "a2", 493)}, "during")),
              "runtime history intent is invalid");
    EXPECT_EQ(detail(recordHistory(control, root, journal("prepared", {"a.js"}),
                                   {present("a.js", "other")}, "pre")),
              "runtime history endpoint changed before recording");

    // A record whose journal already says "disabled" runs no Git.
    Journal disabled = journal("landed", {"a.js"});
    disabled.history = "disabled";
    writeFile(temp / "deck" / "a.js", "a3");
    auto skipped = recordHistory(control, root, disabled, {present("a.js", "a3")}, "post");
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->history, "disabled");
    EXPECT_EQ(git(temp / "deck", {"show", "HEAD:a.js"}), "a2");

    DudodozoHistoryMode::overrideCurrentForTesting(
        DudodozoHistoryMode(DudodozoHistoryMode::Kind::localUndoOnly));
    auto undoOnly =
        recordHistory(control, root, journal("landed", {"a.js"}), {present("a.js", "a3")}, "post");
    ASSERT_TRUE(undoOnly);
    EXPECT_EQ(undoOnly->history, "disabled");
}

TEST_F(HistoryTest, ARefusedCommitPutsTheIndexBackExactly) {
    git(temp / "deck", {"init", "-q", "-b", "main"});
    writeFile(temp / "deck" / "other.md", "other");
    git(temp / "deck", {"add", "other.md"});
    git(temp / "deck", {"commit", "-q", "-m", "first"});
    writeFile(temp / "deck" / "other.md", "staged change");
    git(temp / "deck", {"add", "other.md"});
    const stdfs::path index = temp / "deck" / ".git" / "index";
    stdfs::permissions(index, stdfs::perms(0640));
    const std::string before = testing::readText(index);
    // Another git process holds the repository's index lock.
    writeFile(temp / "deck" / ".git" / "index.lock", "");
    writeFile(temp / "deck" / "a.js", "a1");
    auto root = deck();
    auto record =
        recordHistory(control, root, journal("prepared", {"a.js"}), {present("a.js", "a1")}, "pre");
    ASSERT_TRUE(record) << record.error().detail;
    EXPECT_EQ(record->history, "disabled");
    EXPECT_EQ(testing::readText(index), before);
    EXPECT_EQ(testing::modeOf(index), 0640);
    EXPECT_EQ(subjects(), std::vector<std::string>{"first"});
}

TEST_F(HistoryTest, TheTreeCheckFallsBackToOnePathAtATimeAndRefusesLinks) {
    git(temp / "deck", {"init", "-q", "-b", "main"});
    std::vector<Endpoint> many;
    for (int i = 0; i < 61; ++i) {
        const std::string name = "m" + std::to_string(i) + ".js";
        writeFile(temp / "deck" / name, name);
        many.push_back(present(name, name));
    }
    stdfs::create_symlink("m0.js", temp / "deck" / "link.js");
    git(temp / "deck", {"add", "-A"});
    git(temp / "deck", {"commit", "-q", "-m", "all"});
    auto root = deck();
    const auto deadline = platform::Clock::monotonicNow() + std::chrono::seconds(30);
    EXPECT_TRUE(gitTreeMatches(root, many, deadline).value());
    std::vector<Endpoint> sixty(many.begin(), many.begin() + 60);
    std::string head = git(temp / "deck", {"rev-parse", "HEAD"});
    head.pop_back();
    EXPECT_EQ(gitTreeMatchesBatch(root, sixty, head, deadline).value(), TreeAnswer::yes);
    EXPECT_EQ(gitTreeMatchesBatch(root, many, head, deadline).value(), TreeAnswer::undecided);
    many.back() = present("m60.js", "different");
    EXPECT_FALSE(gitTreeMatches(root, many, deadline).value());
    // A link at HEAD is not the regular file the endpoint names, batch or one by one.
    const std::vector<Endpoint> link{present("link.js", "m0.js")};
    EXPECT_FALSE(gitTreeMatches(root, link, deadline).value());
    EXPECT_FALSE(gitTreeMatchesIndividually(root, link, head, deadline).value());
    EXPECT_TRUE(gitTreeMatchesIndividually(root, sixty, head, deadline).value());
}

}  // namespace
}  // namespace dudodozo::NativeRuntimePublisher
