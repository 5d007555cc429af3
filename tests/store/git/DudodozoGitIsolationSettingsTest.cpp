#include <gtest/gtest.h>

#include <chrono>

#include "store/GitFixture.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::Clock;
using testing::writeText;
using Isolation = DudodozoGitIsolation;
using Verdict = Isolation::DeckConfigVerdict;
using Refusal = Isolation::Refusal;
using Words = std::vector<std::string>;

Bytes listingOf(const std::vector<std::string>& fields) {
    Bytes bytes;
    for (const auto& field : fields) {
        bytes.insert(bytes.end(), field.begin(), field.end());
        bytes.push_back(0);
    }
    return bytes;
}

TEST(GitIsolationSettings, ConfigurationWordsInOrder) {
    EXPECT_EQ(Isolation::configuration(),
              (Words{"-c", "core.hooksPath=/dev/null", "-c", "commit.gpgsign=false", "-c",
                     "log.showSignature=false", "-c", "diff.ignoreSubmodules=all", "-c",
                     "user.name=Dudodozo", "-c", "user.email=corvantis@localhost", "-c",
                     "core.fsmonitor=false", "-c", "gc.auto=0", "-c", "maintenance.auto=false"}));
    EXPECT_EQ(Isolation::noBackgroundWork().size(), 6u);
}

TEST(GitIsolationSettings, SubmoduleOptionFollowsStatusAndDiffFamily) {
    struct Case {
        Words in;
        Words out;
    };
    const Case cases[] = {
        {{"status", "-z"}, {"status", "--ignore-submodules=all", "-z"}},
        {{"-C", "/d", "-c", "a=b", "diff-tree", "HEAD"},
         {"-C", "/d", "-c", "a=b", "diff-tree", "--ignore-submodules=all", "HEAD"}},
        {{"--literal-pathspecs", "diff", "--cached"},
         {"--literal-pathspecs", "diff", "--ignore-submodules=all", "--cached"}},
        {{"log", "-1"}, {"log", "-1"}},
        {{"commit", "-m", "x"}, {"commit", "-m", "x"}},
        {{"-c", "status"}, {"-c", "status"}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Isolation::ignoringSubmodules(c.in), c.out);
}

TEST(GitIsolationSettings, ReadsDeckConfigUnlessInitOrOnlyOptions) {
    EXPECT_FALSE(Isolation::readsDeckConfig({"init"}));
    EXPECT_FALSE(Isolation::readsDeckConfig({"-c", "x=y", "init", "-q"}));
    EXPECT_FALSE(Isolation::readsDeckConfig({"--version", "-C", "/d"}));
    EXPECT_FALSE(Isolation::readsDeckConfig({}));
    EXPECT_TRUE(Isolation::readsDeckConfig({"-c", "init", "status"}));
    EXPECT_TRUE(Isolation::readsDeckConfig({"rev-parse", "HEAD"}));
}

TEST(GitIsolationSettings, ManagedKeepsAnEnvLauncherInFront) {
    EXPECT_EQ(Isolation::managed({"/usr/bin/env", "git", "status"}, "/nowhere"),
              (Words{"/usr/bin/env", "git", "status", "--ignore-submodules=all"}));
    EXPECT_EQ(Isolation::managed({"/usr/bin/git", "status"}, "/nowhere"),
              (Words{"/usr/bin/git", "status", "--ignore-submodules=all"}));
    EXPECT_EQ(Isolation::managed({}, "/nowhere"), Words{});
}

TEST(GitIsolationSettings, AdmittedKeys) {
    struct Case {
        const char* key;
        bool admitted;
    };
    const Case cases[] = {
        {"core.repositoryformatversion", true},
        {"core.bare", true},
        {"extensions.objectformat", true},
        {"diff.ignoresubmodules", true},
        {"remote.origin.url", true},
        {"remote.my.fork.fetch", true},
        {"branch.main.remote", true},
        {"branch.feature/x.merge", true},
        {"remote.origin.pushurl", false},
        {"branch.main.rebase", false},
        {"remote.url", false},
        {"core.pager", false},
        {"core.editor", false},
        {"core.sshcommand", false},
        {"filter.lfs.clean", false},
        {"Core.bare", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Isolation::admitsDeckConfigKey(c.key), c.admitted) << c.key;
    }
}

TEST(GitIsolationSettings, JudgesListings) {
    struct Case {
        std::int32_t status;
        Bytes output;
        Verdict expected;
        const char* name;
    };
    Bytes big(Isolation::kDeckConfigListingLimit + 1, 'a');
    big.back() = 0;
    Bytes unterminated = listingOf({"local", "core.bare"});
    unterminated.pop_back();
    const Case cases[] = {
        {0, {}, Verdict::admitted(), "empty"},
        {0, listingOf({"local", "core.bare", "global", "core.pager", "command", "alias.x"}),
         Verdict::admitted(), "outside keys do not count"},
        {0, listingOf({"worktree", "core.pager", "local", "core.bare"}),
         Verdict::refused(Refusal::settings), "worktree key refused"},
        {0, listingOf({"local", "core.pager", "", "core.bare"}), Verdict::unreadable(),
         "empty scope after a refusal"},
        {0, listingOf({"local", "core.bare", "local"}), Verdict::unreadable(), "odd fields"},
        {0, unterminated, Verdict::unreadable(), "no final NUL"},
        {0, listingOf({"local", ""}), Verdict::unreadable(), "empty key"},
        {0, listingOf({"local", "core.\xff"}), Verdict::refused(Refusal::settings),
         "key not UTF-8"},
        {128, {}, Verdict::unreadable(), "failed listing"},
        {0, big, Verdict::unreadable(), "over a mebibyte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Isolation::deckConfigVerdict(c.status, c.output), c.expected) << c.name;
    }
}

TEST(GitIsolationSettings, UserHookNamesComeFromOutsideTheDeck) {
    auto names = Isolation::userHookNames(listingOf({
        "global",
        "hook.lint.command",
        "global",
        "hook.lint.event",
        "system",
        "hook.a=b.command",
        "local",
        "hook.local.command",
        "command",
        "hook.cmd.command",
        "global",
        "hook..command",
        "global",
        "hook.other.enabled",
        "global",
        "hook.x.y.event",
    }));
    EXPECT_EQ(names, (Words{"a=b", "lint", "x.y"}));
    EXPECT_TRUE(Isolation::userHookNames(listingOf({"global"})).empty());
}

TEST(GitIsolationSettings, RefusalMessages) {
    EXPECT_EQ(Isolation::deckSettingsRefusedMessage(), Isolation::message(Refusal::settings));
    EXPECT_TRUE(Isolation::message(Refusal::filter)
                    .starts_with("History is off for this deck: a .gitattributes file"));
    EXPECT_EQ(Verdict::refused(Refusal::tooLarge).refusal(), Refusal::tooLarge);
    EXPECT_FALSE(Verdict::admitted().refusal());
    EXPECT_NE(Verdict::refused(Refusal::filter), Verdict::refused(Refusal::settings));
}

class GitSettingsTest : public testing::GitTest {
  protected:
    // A listing closure over real git that counts its calls.
    Isolation::Listing countingListing(const std::filesystem::path& deck) {
        auto inner =
            Isolation::listing({"/usr/bin/git"}, deck.string(), Clock::monotonicNow() + 20s);
        return [this, inner](const Words& words, std::size_t limit) {
            ++listings_;
            return inner(words, limit);
        };
    }
    int listings_ = 0;
};

TEST_F(GitSettingsTest, EnvironmentScrubsGitVariables) {
    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::dudodozoCurrent);
    auto env = Isolation::environment({{"GIT_DIR", "/x"},
                                       {"GIT_WORK_TREE", "/y"},
                                       {"GIT_CONFIG_GLOBAL", "/g"},
                                       {"GIT_CONFIG_SYSTEM", "/s"},
                                       {"GIT_CONFIG_NOSYSTEM", "1"},
                                       {"DUDODOZO_TESTING_HOOK", "1"},
                                       {"DUDODOZO_GIT", "/stale"},
                                       {"PATH", "/bin"}});
    EXPECT_EQ(env, (Isolation::Environment{{"DUDODOZO_GIT", "/usr/bin/git"},
                                           {"GIT_CONFIG_GLOBAL", "/g"},
                                           {"GIT_CONFIG_NOSYSTEM", "1"},
                                           {"GIT_CONFIG_SYSTEM", "/s"},
                                           {"GIT_TERMINAL_PROMPT", "0"},
                                           {"PATH", "/bin"}}));

    DeckGitExecutable::overrideCandidatesForTesting(Words{});
    EXPECT_FALSE(Isolation::environment({{"DUDODOZO_GIT", "/stale"}}).contains("DUDODOZO_GIT"));
    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::localUndoOnly);
    EXPECT_EQ(Isolation::environment({}).at("DUDODOZO_GIT"), "none");
}

TEST_F(GitSettingsTest, FreshRepositoryIsAdmittedAndCached) {
    auto deck = makeRepository();
    auto list = countingListing(deck);
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::admitted());
    EXPECT_EQ(listings_, 1);
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::admitted());
    EXPECT_EQ(listings_, 1);

    // A changed settings file is listed again.
    git(deck, {"config", "core.pager", "less"});
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::refused(Refusal::settings));
    EXPECT_EQ(listings_, 2);
    // A refusal is cached like an admission.
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::refused(Refusal::settings));
    EXPECT_EQ(listings_, 2);
}

TEST_F(GitSettingsTest, RemotesAndBranchesAreAdmittedOtherOptionsRefused) {
    auto deck = makeRepository();
    git(deck, {"remote", "add", "origin", "https://example.com/deck.git"});
    git(deck, {"config", "branch.main.remote", "origin"});
    git(deck, {"config", "branch.main.merge", "refs/heads/main"});
    auto list = countingListing(deck);
    EXPECT_EQ(Isolation::deckConfigVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::admitted());
    git(deck, {"config", "remote.origin.pushurl", "https://example.com/other.git"});
    EXPECT_EQ(Isolation::deckConfigVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::refused(Refusal::settings));
}

TEST_F(GitSettingsTest, GlobalHooksAreSilencedAndGlobalOptionsDoNotRefuse) {
    auto deck = makeRepository();
    writeText(temp_ / "gitconfig",
              "[core]\n\tpager = less\n[hook \"lint\"]\n\tcommand = /bin/false\n\tevent = "
              "pre-commit\n[hook \"a=b\"]\n\tcommand = /bin/false\n");
    auto list = countingListing(deck);
    EXPECT_TRUE(Isolation::hookSilencers(deck.string()).empty());
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::admitted());
    EXPECT_EQ(Isolation::hookSilencers(deck.string()),
              (Words{"--config-env=hook.a=b.enabled=DUDODOZO_GIT_HOOK_OFF", "-c",
                     "hook.lint.enabled=false"}));
    EXPECT_EQ(Isolation::managed({"/usr/bin/git", "log"}, deck.string()),
              (Words{"/usr/bin/git", "--config-env=hook.a=b.enabled=DUDODOZO_GIT_HOOK_OFF", "-c",
                     "hook.lint.enabled=false", "log"}));
    // Git itself accepts the silencers.
    EXPECT_EQ(Isolation::run("/usr/bin/git", {"rev-parse", "--git-dir"}, deck.string(),
                             Clock::monotonicNow() + 10s),
              0);
}

TEST_F(GitSettingsTest, SettingsChangedWhileListedAreNotCached) {
    auto deck = makeRepository();
    auto inner = Isolation::listing({"/usr/bin/git"}, deck.string(), Clock::monotonicNow() + 20s);
    auto list = [&](const Words& words, std::size_t limit) {
        ++listings_;
        auto result = inner(words, limit);
        // Another program touches the settings while git reads them.
        git(deck, {"config", "user.name", "Someone " + std::to_string(listings_)});
        return result;
    };
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::admitted());
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, list),
              Verdict::admitted());
    EXPECT_EQ(listings_, 2);
}

TEST_F(GitSettingsTest, StampsNeedARealGitFolderWithoutCommondir) {
    auto deck = makeRepository();
    EXPECT_TRUE(Isolation::deckConfigStamp(deck.string(), Isolation::kNoDirectory));
    writeText(deck / ".git" / "commondir", "../main/.git\n");
    EXPECT_FALSE(Isolation::deckConfigStamp(deck.string(), Isolation::kNoDirectory));
    auto plain = temp_ / "plain";
    std::filesystem::create_directories(plain);
    EXPECT_FALSE(Isolation::deckConfigStamp(plain.string(), Isolation::kNoDirectory));
    // One entry per user settings file: a missing file is its hash and -1.
    EXPECT_EQ(Isolation::userConfigStamp().size(), 8u);
}

TEST_F(GitSettingsTest, UnrunnableListingIsUnreadableAndNotCached) {
    auto deck = makeRepository();
    auto none = [&](const Words&, std::size_t) -> std::optional<std::pair<std::int32_t, Bytes>> {
        ++listings_;
        return std::nullopt;
    };
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, none),
              Verdict::unreadable());
    EXPECT_EQ(Isolation::settingsVerdict(deck.string(), Isolation::kNoDirectory, none),
              Verdict::unreadable());
    EXPECT_EQ(listings_, 2);
}

}  // namespace
}  // namespace dudodozo
