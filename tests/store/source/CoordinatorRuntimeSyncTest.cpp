#include "store/source/CoordinatorRuntimeSync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/git/DudodozoHistoryMode.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;
namespace stdfs = std::filesystem;

const char* kBeingUpdated = "This deck is being updated. Wait a moment, then use Reload to retry.";
const char* kUnfinished =
    "This deck\u2019s update is not finished. Choose Deck to open it again and complete the "
    "update.";
const char* kCannotConfirm =
    "corvantis couldn\u2019t confirm this deck\u2019s folder. Open it again from the deck menu, "
    "then try again.";

std::string digest(const std::string& text) {
    return platform::sha256Hex(text);
}

// No git for the scope: an empty candidate list, and full history mode restored afterwards.
struct NoGit {
    NoGit() { DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{}); }
    ~NoGit() {
        DeckGitExecutable::overrideCandidatesForTesting(std::nullopt);
        DudodozoHistoryMode::overrideCurrentForTesting(std::nullopt);
    }
};

struct Fixture {
    TempDir dir;
    std::string deck = (dir / "deck").string();
    std::string state = (dir / "sync-state").string();
    ScopedEnv env{"DUDODOZO_SYNC_STATE_ROOT", state};
    Fixture() { stdfs::create_directories(deck); }
    std::string lockFile() const {
        return state + "/" + digest(stdfs::canonical(deck).string()) + "/dudodozo-kit-sync.lock";
    }
};

TEST(RuntimeSyncLock, TakesTheSharedLockInTheSyncStateFolder) {
    Fixture f;
    {
        auto lock = CoordinatorRuntimeSyncGuard::acquire(f.deck);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_TRUE((*lock)->holdsLock());
        EXPECT_TRUE(stdfs::exists(f.lockFile()));
        EXPECT_EQ(stdfs::status(f.lockFile()).permissions(),
                  stdfs::perms::owner_read | stdfs::perms::owner_write);
        auto second = CoordinatorRuntimeSyncGuard::acquire(f.deck);  // shared: both hold it
        EXPECT_TRUE(second) << second.error();
    }
    EXPECT_FALSE(stdfs::exists(*platform::paths::applicationSupport() + "/Dudodozo/sync-state"));

    // The toolkit sync holds the file exclusively: refused at once.
    auto sync = platform::fs::open(f.lockFile(), O_RDWR);
    ASSERT_TRUE(sync);
    ASSERT_TRUE(platform::fs::flock(sync->get(), platform::fs::LockMode::exclusive,
                                    platform::fs::LockWait::dontBlock));
    auto refused = CoordinatorRuntimeSyncGuard::acquire(f.deck);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kBeingUpdated);
}

TEST(RuntimeSyncLock, RefusesADeckWhoseUpdateIsNotFinished) {
    for (bool folder : {false, true}) {
        Fixture f;
        if (folder)
            stdfs::create_directory(f.deck + "/.dudodozo-runtime-syncing");
        else
            writeText(f.deck + "/.dudodozo-runtime-syncing", "");
        auto refused = CoordinatorRuntimeSyncGuard::acquire(f.deck);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kUnfinished);
    }
    Fixture f;
    auto observation = CoordinatorRuntimeSyncReadLock::binding(f.deck);
    ASSERT_TRUE(observation);
    stdfs::create_symlink(f.dir / "nowhere",
                          f.deck + "/.dudodozo-runtime-syncing");  // a dangling link counts
    EXPECT_EQ(CoordinatorRuntimeSyncReadLock::validateUnlocked(*observation,
                                                               stdfs::canonical(f.deck).string())
                  .error()
                  .detail,
              kUnfinished);
    EXPECT_EQ(
        CoordinatorRuntimeSyncGuard::acquire(f.dir.str() + "/missing").error(),
        "corvantis couldn\u2019t find this deck\u2019s folder. Choose Deck to open it again.");
}

TEST(RuntimeSyncLock, AReplacedDeckFolderIsNotConfirmed) {
    Fixture f;
    auto observation = CoordinatorRuntimeSyncReadLock::binding(f.deck);
    ASSERT_TRUE(observation);
    const std::string canonical = stdfs::canonical(f.deck).string();
    EXPECT_TRUE(CoordinatorRuntimeSyncReadLock::validateUnlocked(*observation, canonical));
    stdfs::rename(f.deck, f.dir / "moved");
    stdfs::create_directories(f.deck);
    EXPECT_EQ(
        CoordinatorRuntimeSyncReadLock::validateUnlocked(*observation, canonical).error().detail,
        kCannotConfirm);
}

TEST(RuntimeSyncLock, OnAVolumeThatCannotSaveItGoesOnWithoutALockFile) {
    Fixture f;
    DeckVolumeSupport::setReadOnly(f.deck, true);
    auto lock = CoordinatorRuntimeSyncGuard::acquire(f.deck);
    DeckVolumeSupport::setReadOnly(f.deck, false);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_FALSE((*lock)->holdsLock());
    EXPECT_FALSE(stdfs::exists(f.lockFile()));
}

TEST(GitControlObservation, FindsTheGitDirectoryAndProvesItUnchanged) {
    Fixture f;
    ScopedEnv noSystem("GIT_CONFIG_NOSYSTEM", "1");
    ScopedEnv noGlobal("GIT_CONFIG_GLOBAL", "/dev/null");
    ASSERT_EQ(std::system(("git init -q '" + f.deck + "' 2>/dev/null").c_str()), 0);
    const std::string canonical = stdfs::canonical(f.deck).string();
    // Git is the prompt-free one unless the caller names another.
    auto confirmed = DeckGitControlObservation::observe(f.deck, f.state);
    ASSERT_TRUE(confirmed) << confirmed.error().description();
    EXPECT_EQ(confirmed->controlDirectory(), canonical + "/.git/dudodozo-kit-sync");
    auto failing = [] { return std::optional<std::string>("/bin/false"); };
    EXPECT_EQ(DeckGitControlObservation::observe(f.deck, f.state, failing).error().kind,
              DeckGitLookupFailure::Kind::invalidResult);

    {
        // Without git (none installed, or local undo only), the git directory only when its lock
        // file is already there.
        NoGit noGit;
        auto unconfirmed = DeckGitControlObservation::observe(f.deck, f.state);
        ASSERT_TRUE(unconfirmed);
        EXPECT_EQ(unconfirmed->controlDirectory(), f.state + "/" + digest(canonical));
        DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::localUndoOnly);
        DeckGitExecutable::overrideCandidatesForTesting(std::nullopt);
        EXPECT_EQ(DeckGitControlObservation::observe(f.deck, f.state)->controlDirectory(),
                  f.state + "/" + digest(canonical));
        stdfs::create_directories(canonical + "/.git/dudodozo-kit-sync");
        writeText(canonical + "/.git/dudodozo-kit-sync/dudodozo-kit-sync.lock", "");
        EXPECT_EQ(DeckGitControlObservation::observe(f.deck, f.state)->controlDirectory(),
                  canonical + "/.git/dudodozo-kit-sync");
    }

    auto lock = CoordinatorRuntimeSyncGuard::acquire(f.deck);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ((*lock)->observation().controlDirectory(), canonical + "/.git/dudodozo-kit-sync");
    stdfs::rename(canonical + "/.git", canonical + "/.git-moved");
    stdfs::create_directories(canonical + "/.git");
    EXPECT_EQ(confirmed->validate().error().kind, DeckGitLookupFailure::Kind::changed);
}

TEST(GitControlObservation, RefusesGitEntriesItCannotRead) {
    struct Case {
        const char* what;
        std::string content;  // of a .git file; empty: a link instead
        std::optional<DeckGitLookupFailure::Kind> failure;
    } cases[] = {
        {"relative gitdir with CR LF", "gitdir: repo.git\r\n", std::nullopt},
        {"leading space", "gitdir:  repo.git\n", DeckGitLookupFailure::Kind::unsafeGitEntry},
        {"tab", "gitdir: repo\t.git\n", DeckGitLookupFailure::Kind::unsafeGitEntry},
        {"no prefix", "repo.git\n", DeckGitLookupFailure::Kind::unsafeGitEntry},
        {"too long", "gitdir: " + std::string(16400, 'a'),
         DeckGitLookupFailure::Kind::unsafeGitEntry},
        {"a link", "", DeckGitLookupFailure::Kind::unsafeGitEntry},
    };
    NoGit noGit;  // the entries are read before git would run; repo.git is no repository
    for (const auto& c : cases) {
        Fixture f;
        stdfs::create_directories(f.deck + "/repo.git");
        if (c.content.empty())
            stdfs::create_directory_symlink(f.deck + "/repo.git", f.deck + "/.git");
        else
            writeText(f.deck + "/.git", c.content);
        auto observed = DeckGitControlObservation::observe(f.deck, f.state);
        if (!c.failure) {
            ASSERT_TRUE(observed) << c.what;
            writeText(f.deck + "/.git", c.content + " ");
            EXPECT_EQ(observed->validate().error().kind, DeckGitLookupFailure::Kind::changed)
                << c.what;
        } else {
            ASSERT_FALSE(observed) << c.what;
            EXPECT_EQ(observed.error().kind, *c.failure) << c.what;
        }
    }
}

TEST(GitControlObservation, TheRunnerBoundsItsOutput) {
    TempDir dir;
    const std::string script = (dir / "fake-git").string();
    writeText(script, "#!/bin/sh\nhead -c 65537 /dev/zero\n");
    stdfs::permissions(script, stdfs::perms::owner_all);
    EXPECT_EQ(DeckGitLookupRunner::run(script, dir.str()).error().kind,
              DeckGitLookupFailure::Kind::output);
    writeText(script, "#!/bin/sh\nhead -c 65536 /dev/zero\n");
    EXPECT_EQ(DeckGitLookupRunner::run(script, dir.str())->size(), 65536u);
    writeText(script, "#!/bin/sh\nexit 3\n");
    EXPECT_EQ(DeckGitLookupRunner::run(script, dir.str()).error().kind,
              DeckGitLookupFailure::Kind::invalidResult);
    writeText(script, "#!/bin/sh\nsleep 5\n");
    EXPECT_EQ(DeckGitLookupRunner::run(script, dir.str(), 0.2).error().kind,
              DeckGitLookupFailure::Kind::timeout);
    EXPECT_EQ(DeckGitLookupRunner::run("git", dir.str()).error().kind,
              DeckGitLookupFailure::Kind::launch);
}

}  // namespace
}  // namespace dudodozo
