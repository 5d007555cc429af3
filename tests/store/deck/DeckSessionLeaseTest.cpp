#include "store/deck/DeckSessionLease.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "store/deck/ReceiptsTestSupport.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using Kind = DeckSessionLeaseFailure::Kind;
using testing::HeldInChild;
using testing::ScopedEnv;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

mode_t modeOf(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string digestOf(const std::string& path) {
    return platform::sha256Hex(std::string_view(path));
}

// A deck folder and a private state folder for the leases of one test.
struct LeaseFixture {
    TempDir dir{"lease"};
    stdfs::path deck = dir / "deck";
    stdfs::path state = dir / "leases";
    ScopedEnv env{"DUDODOZO_SESSION_LEASE_ROOT", state.string()};
    LeaseFixture() {
        stdfs::create_directory(deck);
        ::chmod(dir.str().c_str(), 0700);
    }
    std::string canonicalDeck() const { return *platform::fs::realPath(deck.string()); }
    stdfs::path lockFile() const { return state / (digestOf(canonicalDeck()) + ".lock"); }
};

TEST(DeckSessionLease, AcquiresTheOwnerOnlyLockNamedAfterTheCanonicalRoot) {
    LeaseFixture f;
    stdfs::create_directory_symlink(f.deck, f.dir / "alias");
    auto lease = DeckSessionLease::acquire((f.dir / "alias").string());
    ASSERT_TRUE(lease) << lease.error().description();
    const auto& root = (*lease)->root();
    EXPECT_EQ(root.canonicalRoot, f.canonicalDeck());
    EXPECT_EQ(root.canonicalPathSHA256, digestOf(f.canonicalDeck()));
    struct stat st {};
    ASSERT_EQ(::stat(f.deck.c_str(), &st), 0);
    EXPECT_EQ(root.device, st.st_dev);
    EXPECT_EQ(root.inode, st.st_ino);
    EXPECT_EQ((*lease)->lockPath(), f.lockFile().string());
    EXPECT_EQ(modeOf(f.lockFile()), 0600u);
    EXPECT_EQ(modeOf(f.state), 0700u);
    EXPECT_TRUE((*lease)->validateRootAndLockPath(root.canonicalPathSHA256));
    // Nothing is written into the deck.
    EXPECT_TRUE(stdfs::is_empty(f.deck));
}

TEST(DeckSessionLease, DefaultStateFolderLivesUnderApplicationSupport) {
    TempDir dir;
    ScopedEnv unset("DUDODOZO_SESSION_LEASE_ROOT", "");
    ScopedEnv data("XDG_DATA_HOME", (dir / "fresh" / "share").string());
    auto lease = DeckSessionLease::acquire(dir.str());
    ASSERT_TRUE(lease) << lease.error().description();
    const stdfs::path folder = dir / "fresh" / "share" / "Dudodozo" / "session-leases" / "v1";
    EXPECT_EQ((*lease)->lockPath(),
              (folder / ((*lease)->root().canonicalPathSHA256 + ".lock")).string());
    // A fresh account lacks even the data folder: it is made owner-only.
    for (const auto& made : {dir / "fresh" / "share", folder.parent_path(), folder}) {
        EXPECT_EQ(modeOf(made), 0700u) << made;
    }
}

TEST(DeckSessionLease, OneWriterAcrossOpensAndProcesses) {
    LeaseFixture f;
    const std::string deck = f.deck.string();
    {
        auto first = DeckSessionLease::acquire(deck);
        ASSERT_TRUE(first);
        auto second = DeckSessionLease::acquire(deck);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, Kind::heldByAnotherProcess);
        EXPECT_EQ(second.error().code(), "deck-session-busy");
        EXPECT_EQ(second.error().description(),
                  "another cooperating writer still owns this deck session");
        auto other = testing::runInChild([&] {
            auto lease = DeckSessionLease::acquire(deck);
            return !lease && lease.error().kind == Kind::heldByAnotherProcess;
        });
        EXPECT_EQ(other.ending, testing::ChildEnding::exitedNormally) << other;
    }
    // Dropping the last reference released it; now another process holds it.
    HeldInChild child([&]() -> std::shared_ptr<void> {
        auto lease = DeckSessionLease::acquire(deck);
        return lease ? *lease : nullptr;
    });
    ASSERT_TRUE(child.held());
    auto busy = DeckSessionLease::acquire(deck);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, Kind::heldByAnotherProcess);
    // A holder that crashes frees the deck.
    child.kill();
    auto after = DeckSessionLease::acquire(deck);
    EXPECT_TRUE(after) << after.error().description();
}

TEST(DeckSessionLease, MismatchedDigestIsRefusedBeforeTheStateFolderIsTouched) {
    LeaseFixture f;
    auto lease = DeckSessionLease::acquire(f.deck.string(), std::string(64, 'a'));
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().kind, Kind::rootChanged);
    EXPECT_EQ(lease.error().code(), "deck-session-root-changed");
    EXPECT_FALSE(stdfs::exists(f.state));
}

TEST(DeckSessionLease, RefusesUnusableRoots) {
    LeaseFixture f;
    testing::writeText(f.dir / "file", "x");
    struct Case {
        std::string path;
        std::string description;
    };
    const Case cases[] = {
        {"", "the selected deck path is invalid"},
        {std::string("/tmp\0x", 6), "the selected deck path is invalid"},
        {(f.dir / "missing").string(),
         "cannot resolve the canonical deck root: No such file or directory"},
        {(f.dir / "file").string(), "cannot open the canonical deck root: Not a directory"},
    };
    for (const Case& c : cases) {
        auto lease = DeckSessionLease::acquire(c.path);
        ASSERT_FALSE(lease) << c.path;
        EXPECT_EQ(lease.error().kind, Kind::invalidRoot);
        EXPECT_EQ(lease.error().code(), "deck-session-unavailable");
        EXPECT_EQ(lease.error().description(), c.description);
    }
}

TEST(DeckSessionLease, StateFolderMustBeOwnerControlled) {
    const std::string parentRefused =
        "deck-session state parent must be an owner-controlled real directory";
    struct Case {
        std::string name;
        std::function<std::string(const stdfs::path& base)> arrange;  // answers the lease root
        std::string description;
    };
    const Case cases[] = {
        {"group-writable parent",
         [](const stdfs::path& base) {
             stdfs::create_directory(base / "p");
             ::chmod((base / "p").c_str(), 0770);
             return (base / "p" / "leases").string();
         },
         parentRefused},
        {"parent of another user",
         [](const stdfs::path& base) {
             stdfs::create_directory(base / "p");
             EXPECT_EQ(::chown((base / "p").c_str(), kNobody, kNobody), 0);
             return (base / "p" / "leases").string();
         },
         parentRefused},
        {"parent is a link",
         [](const stdfs::path& base) {
             stdfs::create_directory(base / "real");
             stdfs::create_directory_symlink(base / "real", base / "p");
             return (base / "p" / "leases").string();
         },
         "cannot open the deck-session state parent: "},
        {"missing parent",
         [](const stdfs::path& base) { return (base / "none" / "leases").string(); },
         "cannot open the deck-session state parent: No such file or directory"},
        {"state folder is a link",
         [](const stdfs::path& base) {
             stdfs::create_directory(base / "elsewhere");
             stdfs::create_directory_symlink(base / "elsewhere", base / "leases");
             return (base / "leases").string();
         },
         "cannot open deck-session state safely: "},
        {"state folder writable by others",
         [](const stdfs::path& base) {
             stdfs::create_directory(base / "leases");
             ::chmod((base / "leases").c_str(), 0777);
             return (base / "leases").string();
         },
         "deck-session state must be an owner-controlled real directory"},
        {"root folder", [](const stdfs::path&) { return std::string("/"); },
         "DUDODOZO_SESSION_LEASE_ROOT must name a directory below an existing parent"},
        {"parent folder of the working folder",
         [](const stdfs::path&) { return std::string(".."); },
         "DUDODOZO_SESSION_LEASE_ROOT must name a directory below an existing parent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        ::chmod(base.str().c_str(), 0700);
        stdfs::create_directory(base / "deck");
        ScopedEnv env("DUDODOZO_SESSION_LEASE_ROOT", c.arrange(base.path()));
        auto lease = DeckSessionLease::acquire((base / "deck").string());
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error().kind, Kind::unsafeStateDirectory);
        // A text ending in ": " is followed by the system's error, which names the refused link.
        if (c.description.ends_with(": ")) {
            EXPECT_TRUE(lease.error().description().starts_with(c.description))
                << lease.error().description();
        } else {
            EXPECT_EQ(lease.error().description(), c.description);
        }
    }
}

TEST(DeckSessionLease, LockFileMustBeOneOwnedRegularInode) {
    {
        LeaseFixture f;
        stdfs::create_directory(f.state);
        testing::writeText(f.lockFile(), "");
        stdfs::create_hard_link(f.lockFile(), f.dir / "second-link");
        auto lease = DeckSessionLease::acquire(f.deck.string());
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error().kind, Kind::unsafeLockEntry);
        EXPECT_EQ(lease.error().description(),
                  "the deck session lock must be one owner-controlled regular inode");
    }
    {
        LeaseFixture f;
        stdfs::create_directory(f.state);
        testing::writeText(f.lockFile(), "");
        ::chmod(f.lockFile().c_str(), 0644);
        auto lease = DeckSessionLease::acquire(f.deck.string());
        ASSERT_TRUE(lease);
        EXPECT_EQ(modeOf(f.lockFile()), 0600u);
    }
    {
        // A link at the lock name is refused, never followed: the file it points at keeps its
        // mode and is not locked.
        LeaseFixture f;
        stdfs::create_directory(f.state);
        testing::writeText(f.dir / "victim", "");
        ::chmod((f.dir / "victim").c_str(), 0644);
        stdfs::create_symlink(f.dir / "victim", f.lockFile());
        auto lease = DeckSessionLease::acquire(f.deck.string());
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error().kind, Kind::unsafeLockEntry);
        EXPECT_EQ(lease.error().description(),
                  "cannot open the deck session lock: Too many levels of symbolic links");
        EXPECT_EQ(modeOf(f.dir / "victim"), 0644u);
    }
}

TEST(DeckSessionLease, ReproofDetectsReplacedLockMovedRootAndRelease) {
    {
        LeaseFixture f;
        auto lease = DeckSessionLease::acquire(f.deck.string());
        ASSERT_TRUE(lease);
        testing::writeText(f.dir / "impostor", "");
        stdfs::rename(f.dir / "impostor", f.lockFile());
        auto proof = (*lease)->validateRootAndLockPath();
        ASSERT_FALSE(proof);
        EXPECT_EQ(proof.error().kind, Kind::lockPathReplaced);
        EXPECT_EQ(proof.error().code(), "deck-session-lock-replaced");
    }
    {
        LeaseFixture f;
        auto lease = DeckSessionLease::acquire(f.deck.string());
        ASSERT_TRUE(lease);
        stdfs::rename(f.deck, f.dir / "moved");
        auto proof = (*lease)->validateRootAndLockPath();
        ASSERT_FALSE(proof);
        EXPECT_EQ(proof.error().kind, Kind::rootChanged);
        // Another folder at the old path is not the locked root either.
        stdfs::create_directory(f.deck);
        EXPECT_EQ((*lease)->validateRootAndLockPath().error().kind, Kind::rootChanged);
    }
    {
        LeaseFixture f;
        auto lease = DeckSessionLease::acquire(f.deck.string());
        ASSERT_TRUE(lease);
        EXPECT_EQ((*lease)->validateRootAndLockPath(std::string(64, '0')).error().kind,
                  Kind::rootChanged);
        (*lease)->release();
        (*lease)->release();
        EXPECT_TRUE((*lease)->isReleased());
        EXPECT_EQ((*lease)->validateRootAndLockPath().error().kind, Kind::lockPathReplaced);
        // The lock file stays for the next session and the lock is free.
        EXPECT_TRUE(stdfs::exists(f.lockFile()));
        EXPECT_TRUE(DeckSessionLease::acquire(f.deck.string()));
    }
}

}  // namespace
}  // namespace dudodozo
