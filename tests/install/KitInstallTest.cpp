#include <gtest/gtest.h>

#include <filesystem>

#include "install/KitFixture.h"
#include "install/KitInstaller.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using testing::KitSpec;
using testing::namesIn;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Op = KitInstallOperation;
using Snapshot = KitInstaller::ReleaseSnapshot;

class KitInstall : public ::testing::Test {
  protected:
    TempDir dir{"install"};
    std::string home = dir.str() + "/home";
    std::string dest = home + "/dudodozo";
    std::string lkg = dest + ".lkg";

    Snapshot payload(const std::string& name, KitSpec spec = {}) {
        return testing::writeKit(dir.str() + "/" + name, spec);
    }
    std::string payloadPath(const std::string& name) { return dir.str() + "/" + name; }

    std::expected<KitInstallDisposition, KitInstallFailure> install(
        const std::string& name, const std::optional<std::string>& expectedID = std::nullopt,
        const std::optional<std::string>& expectedManifest = std::nullopt) {
        return KitInstaller::install(payloadPath(name), dest, std::nullopt, expectedID,
                                     expectedManifest);
    }

    std::optional<Snapshot> snapshot(const std::string& path, bool lenient = true) {
        return KitInstaller::validatedSnapshot(path, lenient, KitFileManager::defaultManager());
    }

    KitSpec sequence(std::uint64_t n) {
        KitSpec spec;
        spec.sequence = n;
        spec.files["README.md"].first = "release " + std::to_string(n) + "\n";
        return spec;
    }
};

TEST_F(KitInstall, AFirstInstallLeavesOnlyTheToolkitAndItsLock) {
    auto v1 = payload("p1");
    auto r = install("p1", v1.release.releaseID, v1.manifestSHA256);
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(*r, KitInstallDisposition::installed);
    EXPECT_EQ(snapshot(dest, false), v1);
    EXPECT_EQ(namesIn(home), (std::set<std::string>{"dudodozo", "dudodozo.install.lock"}));
    EXPECT_EQ(stdfs::status(dest + "/deck-serve.py").permissions() & stdfs::perms::owner_exec,
              stdfs::perms::owner_exec);

    // The same release again touches nothing.
    auto before = stdfs::last_write_time(dest + "/README.md");
    auto again = install("p1");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, KitInstallDisposition::unchanged);
    EXPECT_EQ(stdfs::last_write_time(dest + "/README.md"), before);
    EXPECT_EQ(namesIn(home), (std::set<std::string>{"dudodozo", "dudodozo.install.lock"}));
}

TEST_F(KitInstall, ANewerReleaseRefreshesAndKeepsTheOldAsLastKnownGood) {
    auto v1 = payload("p1", sequence(1));
    auto v2 = payload("p2", sequence(2));
    auto v3 = payload("p3", sequence(3));
    ASSERT_TRUE(install("p1"));
    auto r2 = install("p2");
    ASSERT_TRUE(r2) << r2.error().description();
    EXPECT_EQ(*r2, KitInstallDisposition::refreshed);
    EXPECT_EQ(snapshot(dest), v2);
    EXPECT_EQ(snapshot(lkg), v1);
    // The earlier LKG is retired and deleted.
    auto r3 = install("p3");
    ASSERT_TRUE(r3) << r3.error().description();
    EXPECT_EQ(*r3, KitInstallDisposition::refreshed);
    EXPECT_EQ(snapshot(dest), v3);
    EXPECT_EQ(snapshot(lkg), v2);
    EXPECT_EQ(namesIn(home),
              (std::set<std::string>{"dudodozo", "dudodozo.lkg", "dudodozo.install.lock"}));
}

TEST_F(KitInstall, DowngradesAndCollisionsAreRefusedWithoutWriting) {
    payload("p1", sequence(1));
    payload("p2", sequence(2));
    auto other2 = sequence(2);
    other2.files["README.md"].first = "another release two\n";
    payload("p2b", other2);
    ASSERT_TRUE(install("p2"));

    auto down = install("p1");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), KitInstallFailure(Op::manifest, "dudodozo-release.json",
                                              "downgrade-refused: active sequence 2 is newer"));
    auto collision = install("p2b");
    ASSERT_FALSE(collision);
    EXPECT_EQ(collision.error().detail(), "release-sequence-collision");
    EXPECT_EQ(namesIn(home), (std::set<std::string>{"dudodozo", "dudodozo.install.lock"}));
}

TEST_F(KitInstall, TheLastKnownGoodBoundsWhatMayBeInstalled) {
    payload("p1", sequence(1));
    payload("p2", sequence(2));
    auto other1 = sequence(1);
    other1.files["README.md"].first = "another release one\n";
    payload("p1b", other1);
    ASSERT_TRUE(install("p1"));
    ASSERT_TRUE(install("p2"));
    // Remove the active toolkit: only the LKG (sequence 1) is left to compare with.
    stdfs::remove_all(dest);
    auto collision = install("p1b");
    ASSERT_FALSE(collision);
    EXPECT_EQ(collision.error().detail(), "release-sequence-collision-with-LKG");
    // The LKG's own release with its own record is accepted.
    auto same = install("p1");
    ASSERT_TRUE(same) << same.error().description();
    EXPECT_EQ(*same, KitInstallDisposition::installed);
}

TEST_F(KitInstall, ADamagedOlderTreeGoesToQuarantineOnce) {
    payload("p1", sequence(1));
    auto v2 = payload("p2", sequence(2));
    payload("p3", sequence(3));
    ASSERT_TRUE(install("p1"));
    writeText(stdfs::path(dest) / "README.md", "damaged\n");
    auto repaired = install("p2");
    ASSERT_TRUE(repaired) << repaired.error().description();
    EXPECT_EQ(*repaired, KitInstallDisposition::repaired);
    EXPECT_EQ(snapshot(dest), v2);
    EXPECT_FALSE(stdfs::exists(lkg));
    int quarantines = 0;
    for (const auto& name : namesIn(home))
        quarantines += name.rfind("dudodozo.quarantine-", 0) == 0;
    EXPECT_EQ(quarantines, 1);

    // A second repair would need another quarantine: refused while the first is there.
    writeText(stdfs::path(dest) / "README.md", "damaged again\n");
    auto refused = install("p3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().operation(), Op::preflight);
    EXPECT_EQ(refused.error().retentionReason(),
              KitInstallFailure::RetentionReason::keepExistingCopies);
    EXPECT_EQ(
        refused.error().detail().rfind("A previous toolkit recovery copy needs your attention", 0),
        0u);
}

TEST_F(KitInstall, TheSameReleaseWithAnotherRecordIsRepairedNotKeptAsLKG) {
    auto v1 = payload("p1");
    ASSERT_TRUE(install("p1"));
    // Reformat the installed record: same release, different bytes.
    testing::writeRecord(dest, v1.release, /*pretty=*/true);
    auto r = install("p1");
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(*r, KitInstallDisposition::repaired);
    EXPECT_EQ(snapshot(dest), v1);
    EXPECT_FALSE(stdfs::exists(lkg));
}

TEST_F(KitInstall, FoldersItCannotAccountForAreKept) {
    payload("p1");
    stdfs::create_directories(dest);
    writeText(stdfs::path(dest) / "mine.txt", "user data\n");
    auto r = install("p1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation(), Op::preflight);
    EXPECT_EQ(r.error().member(), dest);
    EXPECT_EQ(r.error().retentionReason(), KitInstallFailure::RetentionReason::keepExistingCopies);
    EXPECT_EQ(readText(stdfs::path(dest) / "mine.txt"), "user data\n");

    // An LKG that does not validate blocks every install.
    stdfs::remove_all(dest);
    stdfs::create_directories(lkg);
    auto blocked = install("p1");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().member(), lkg);
    EXPECT_EQ(blocked.error().detail(),
              "corvantis could not validate the previous toolkit copy. Keep these toolkit copies. "
              "Move the extra files or recovery folder to a separate backup location, then reopen "
              "corvantis and try again.");

    // A leftover stage with no journal blocks it too.
    stdfs::remove_all(lkg);
    stdfs::create_directories(dest + ".stage-LEFTOVER");
    auto leftover = install("p1");
    ASSERT_FALSE(leftover);
    EXPECT_EQ(leftover.error().member(), dest + ".stage-LEFTOVER");
}

TEST_F(KitInstall, APayloadMustMatchTheCompiledIdentityBeforeAnythingIsRead) {
    auto v1 = payload("p1");
    stdfs::create_directories(dest);
    writeText(stdfs::path(dest) / "mine.txt", "user data\n");
    struct Case {
        std::optional<KitReleaseIdentity> release;
        std::optional<std::string> id, manifest;
        std::string detail;
    };
    KitReleaseIdentity other = v1.release;
    other.channel = "development";
    const Case cases[] = {
        {other, std::nullopt, std::nullopt, "candidate does not match compiled release identity"},
        {std::nullopt, std::string(64, '0'), std::nullopt,
         "candidate release ID does not match compiled identity"},
        {std::nullopt, v1.release.releaseID, std::string(64, '0'),
         "candidate manifest bytes do not match compiled identity"},
    };
    for (const auto& c : cases) {
        auto r = KitInstaller::install(payloadPath("p1"), dest, c.release, c.id, c.manifest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), KitInstallFailure(Op::manifest, "dudodozo-release.json", c.detail));
    }
    // A payload holding a stray file is refused by the strict check.
    writeText(stdfs::path(payloadPath("p1")) / ".DS_Store", "x");
    auto stray = install("p1");
    ASSERT_FALSE(stray);
    EXPECT_EQ(stray.error(),
              KitInstallFailure(Op::validate, payloadPath("p1"), "unexpected .DS_Store"));
}

TEST_F(KitInstall, AuthenticatedRollbackRepairNeedsPinsAndABrokenActiveTree) {
    auto v1 = payload("p1", sequence(1));
    payload("p2", sequence(2));
    ASSERT_TRUE(install("p2"));
    auto refused =
        KitInstaller::install(payloadPath("p1"), dest, std::nullopt, v1.release.releaseID,
                              v1.manifestSHA256, KitFileManager::defaultManager(), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "authenticated-rollback-repair-refused");

    writeText(stdfs::path(dest) / "README.md", "broken\n");
    auto repaired =
        KitInstaller::install(payloadPath("p1"), dest, std::nullopt, v1.release.releaseID,
                              v1.manifestSHA256, KitFileManager::defaultManager(), true);
    ASSERT_TRUE(repaired) << repaired.error().description();
    EXPECT_EQ(*repaired, KitInstallDisposition::repaired);
    EXPECT_EQ(snapshot(dest), v1);
}

// A file manager whose copy fails, as a full disk would make it.
class FailingCopy : public KitFileManager {
  public:
    platform::Result<void> copyItem(const std::string& source, const std::string& target) override {
        if (source.find("README.md") != std::string::npos) {
            return platform::fail(platform::Error::fromErrno(ENOSPC, "copy " + source));
        }
        return KitFileManager::copyItem(source, target);
    }
};

TEST_F(KitInstall, ACopyFailureBeforeTheJournalLeavesNoStage) {
    payload("p1");
    FailingCopy fm;
    auto r = KitInstaller::install(payloadPath("p1"), dest, std::nullopt, std::nullopt,
                                   std::nullopt, fm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation(), Op::copy);
    EXPECT_EQ(r.error().member(), "README.md");
    EXPECT_EQ(namesIn(home), (std::set<std::string>{"dudodozo.install.lock"}));
}

// A file manager whose moves fail after the journal exists, so that recovery must finish.
class FailingMove : public KitFileManager {
  public:
    platform::Result<void> moveItem(const std::string& source, const std::string& target) override {
        if (armed) return platform::fail(platform::Error::fromErrno(EIO, "move " + source));
        return KitFileManager::moveItem(source, target);
    }
    bool armed = true;
};

TEST_F(KitInstall, AFailureAfterTheExchangeIsGivenBackAndRecoverable) {
    auto v1 = payload("p1", sequence(1));
    auto v2 = payload("p2", sequence(2));
    ASSERT_TRUE(install("p1"));
    FailingMove fm;
    auto r = KitInstaller::install(payloadPath("p2"), dest, std::nullopt, std::nullopt,
                                   std::nullopt, fm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation(), Op::lkg);
    // Swapped back: the prior release is active again and the journal waits for recovery.
    EXPECT_EQ(snapshot(dest), v1);
    EXPECT_TRUE(stdfs::exists(KitInstaller::journalPath(dest)));
    ASSERT_TRUE(KitInstaller::recover(dest));
    EXPECT_EQ(snapshot(dest), v1);
    EXPECT_EQ(namesIn(home), (std::set<std::string>{"dudodozo", "dudodozo.install.lock"}));
    auto retry = install("p2");
    ASSERT_TRUE(retry);
    EXPECT_EQ(snapshot(dest), v2);
}

}  // namespace
}  // namespace dudodozo
