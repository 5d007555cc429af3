// What a hostile local user can plant at the names the installer reads and locks: each is refused
// at once, nothing is read whole, and nothing is created or locked outside the install root.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/DeckRuntimeSyncPairGuard.h"
#include "install/KitFixture.h"
#include "install/KitInstaller.h"
#include "support/HostileFiles.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using testing::HostileNode;
using testing::TempDir;
using Op = KitInstallOperation;

constexpr uid_t kNobody = 65534;
const std::string kToken = "0C8E1A5E-3F6B-4D2A-9E57-6B1F2C3D4E5F";

class KitHostileFiles : public ::testing::Test {
  protected:
    TempDir dir{"hostile"};
    std::string home = dir.str() + "/home";
    std::string dest = home + "/dudodozo";

    void SetUp() override { stdfs::create_directories(home); }

    // The reader runs as "nobody" for a mode 000 node: give it the lock file (and the folder the
    // lock sits in) as its own, so that only the planted node's permission bits refuse.
    void handToNobody(HostileNode node) {
        if (node != HostileNode::mode000) return;
        std::string lock = KitInstaller::sharedLockPath(dest);
        testing::writeText(lock, "");
        ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    }
};

TEST_F(KitHostileFiles, TheInstallJournalIsReadOnlyAsARegularFileOfBoundedSize) {
    // A real journal, so that a reader following a link would find something to act on.
    auto v1 = testing::writeKit(dest);
    auto v2 = testing::writeKit(KitInstaller::stagePath(dest, kToken));
    KitInstaller::Journal journal;
    journal.phase = "staged";
    journal.destination = dest;
    journal.stage = KitInstaller::stagePath(dest, kToken);
    journal.lkg = KitInstaller::lkgPath(dest);
    journal.tombstone = KitInstaller::retiredLKGPath(dest, kToken);
    journal.quarantine = KitInstaller::quarantinePath(dest, kToken);
    journal.candidate = v2;
    journal.prior = v1;
    auto valid = platform::writeJson(journal.toJSON());
    ASSERT_TRUE(valid);
    const std::string path = KitInstaller::journalPath(dest);

    for (HostileNode node : testing::kHostileNodes) {
        SCOPED_TRACE(testing::toString(node));
        testing::plantHostileNode(node, path, *valid);
        handToNobody(node);
        auto child = testing::runReaderAgainst(node, path, [&] {
            auto recovered = KitInstaller::recover(dest);
            return !recovered && recovered.error().operation() == Op::recover &&
                   recovered.error().member() == path &&
                   recovered.error().detail().starts_with("invalid install journal: ");
        });
        EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally) << child;
        // Nothing moved: the stage was neither given back nor finished forward.
        EXPECT_EQ(KitInstaller::validatedSnapshot(dest, true, KitFileManager::defaultManager()),
                  v1);
    }
}

TEST_F(KitHostileFiles, TheReleaseRecordIsReadOnlyAsARegularFileOfBoundedSize) {
    testing::writeKit(dest);
    const std::string path = dest + "/" + KitInstaller::kReleaseRecordName;
    const std::string valid = testing::readText(path);
    ASSERT_TRUE(KitInstaller::release(dest));

    for (HostileNode node : testing::kHostileNodes) {
        SCOPED_TRACE(testing::toString(node));
        testing::plantHostileNode(node, path, valid);
        auto child = testing::runReaderAgainst(node, path, [&] {
            auto identity = KitInstaller::release(dest);
            return !identity && identity.error().failure() &&
                   identity.error().failure()->operation() == Op::manifest;
        });
        EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally) << child;
    }
}

TEST_F(KitHostileFiles, InstallDoesNotWaitOnAFifoAtTheJournalOrTheRecord) {
    auto payload = testing::writeKit(dir.str() + "/payload");
    for (const std::string& path :
         {KitInstaller::journalPath(dest), dest + "/" + KitInstaller::kReleaseRecordName}) {
        SCOPED_TRACE(path);
        stdfs::remove_all(dest);
        stdfs::remove_all(KitInstaller::journalPath(dest));
        testing::writeKit(dest);
        testing::plantHostileNode(HostileNode::fifo, path, "");
        auto child = testing::runReaderAgainst(HostileNode::fifo, path, [&] {
            // Refused or not, the answer must come without waiting for a writer.
            (void)KitInstaller::install(dir.str() + "/payload", dest, std::nullopt,
                                        payload.release.releaseID, payload.manifestSHA256);
            return true;
        });
        EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally) << child;
    }
}

TEST_F(KitHostileFiles, TheInstallerLockRefusesALinkAtItsName) {
    const std::string lock = KitInstaller::sharedLockPath(dest);
    const std::string outside = dir.str() + "/outside";
    stdfs::create_directories(outside);

    // A dangling link: following it would create the link's target outside the install root.
    stdfs::create_symlink(outside + "/planted", lock);
    auto dangling = KitInstaller::recover(dest);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().operation(), Op::lock);
    EXPECT_FALSE(stdfs::exists(outside + "/planted"));

    // A link to an existing file: following it would lock (and keep open) someone else's file.
    stdfs::remove(lock);
    testing::writeText(outside + "/theirs", "theirs");
    stdfs::create_symlink(outside + "/theirs", lock);
    auto acquired = KitInstaller::AdvisoryLock::acquire(lock);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error().failure()->operation(), Op::lock);
    int theirs = ::open((outside + "/theirs").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    EXPECT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0);
    ::close(theirs);
    EXPECT_EQ(testing::readText(outside + "/theirs"), "theirs");
}

TEST_F(KitHostileFiles, ThePairLockRefusesALinkAtItsName) {
    const std::string lock = home + "/install-pair.json.lock";
    const std::string outside = dir.str() + "/outside";
    stdfs::create_directories(outside);
    stdfs::create_symlink(outside + "/planted", lock);
    auto dangling = DeckRuntimeSyncPairReadLock::acquire(lock);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().code, "runtime-sync-pair-lock");
    EXPECT_FALSE(stdfs::exists(outside + "/planted"));

    stdfs::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    auto fifo = DeckRuntimeSyncPairReadLock::acquire(lock);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().code, "runtime-sync-pair-lock");
}

}  // namespace
}  // namespace dudodozo
