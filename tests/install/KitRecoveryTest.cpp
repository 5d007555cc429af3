#include <gtest/gtest.h>

#include <filesystem>

#include "install/KitFixture.h"
#include "install/KitInstaller.h"
#include "platform/Fs.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
namespace failpoint = platform::fs::failpoint;
using testing::KitSpec;
using testing::namesIn;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Op = KitInstallOperation;
using Journal = KitInstaller::Journal;
using Snapshot = KitInstaller::ReleaseSnapshot;

const std::string kToken = "0C8E1A5E-3F6B-4D2A-9E57-6B1F2C3D4E5F";
const std::string kKeep =
    " Keep these toolkit copies. Move the extra files or recovery folder to a separate backup "
    "location, then reopen corvantis and try again.";

// Builds the disk states an interrupted transaction leaves, with its journal, directly.
class KitRecovery : public ::testing::Test {
  protected:
    TempDir dir{"recovery"};
    std::string home = dir.str() + "/home";
    std::string dest = home + "/dudodozo";
    std::string stage = KitInstaller::stagePath(dest, kToken);
    std::string lkg = KitInstaller::lkgPath(dest);
    std::string retired = KitInstaller::retiredLKGPath(dest, kToken);
    std::string quarantine = KitInstaller::quarantinePath(dest, kToken);

    void SetUp() override { stdfs::create_directories(home); }

    Snapshot kitAt(const std::string& path, std::uint64_t sequence) {
        KitSpec spec;
        spec.sequence = sequence;
        spec.files["README.md"].first = "release " + std::to_string(sequence) + "\n";
        return testing::writeKit(path, spec);
    }

    Journal journal(
        const Snapshot& candidate, const std::optional<Snapshot>& prior,
        KitInstaller::PriorDisposition disposition = KitInstaller::PriorDisposition::lkg,
        const std::optional<Snapshot>& retiredLKG = std::nullopt, bool retiredWasPresent = false) {
        Journal j;
        j.phase = "staged";
        j.destination = dest;
        j.stage = stage;
        j.lkg = lkg;
        j.tombstone = retired;
        j.quarantine = quarantine;
        j.candidate = candidate;
        j.prior = prior;
        j.priorDisposition = disposition;
        j.retiredLKG = retiredLKG;
        j.retiredLKGWasPresent = retiredWasPresent;
        return j;
    }

    void persist(const Journal& j) { ASSERT_TRUE(KitInstaller::persist(j, dest)); }

    std::optional<Snapshot> snapshot(const std::string& path) {
        return KitInstaller::validatedSnapshot(path, true, KitFileManager::defaultManager());
    }

    std::expected<void, KitInstallFailure> recover() { return KitInstaller::recover(dest); }
};

TEST_F(KitRecovery, NoJournalMeansNothingToDo) {
    EXPECT_TRUE(recover());
    // Leftovers without a journal are left alone for the next install to refuse.
    stdfs::create_directories(stage);
    EXPECT_TRUE(recover());
    EXPECT_TRUE(stdfs::exists(stage));

    // Without even a parent folder, not a single barrier runs.
    std::string nowhere = dir.str() + "/none/dudodozo";
    failpoint::resetCount();
    auto r = KitInstaller::recoverUnlocked(nowhere, KitFileManager::defaultManager());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, KitInstaller::RecoveryDisposition::settled);
    EXPECT_EQ(failpoint::mutatingCalls(), 0u);
}

TEST_F(KitRecovery, ARecordThatDoesNotMatchItsFoldersTouchesNothing) {
    auto v1 = kitAt(dest, 1);
    auto v2 = kitAt(stage, 2);
    struct Case {
        const char* name;
        std::function<void(Journal&)> edit;
    };
    const Case cases[] = {
        {"schema 2", [](Journal& j) { j.schema = 2; }},
        {"destination", [&](Journal& j) { j.destination = dest + "x"; }},
        {"stage token", [&](Journal& j) { j.stage = dest + ".stage-not-a-uuid"; }},
        {"tombstone token",
         [&](Journal& j) {
             j.tombstone =
                 KitInstaller::retiredLKGPath(dest, "11111111-2222-3333-4444-555555555555");
         }},
        {"lkg", [&](Journal& j) { j.lkg = dest + ".old"; }},
    };
    for (const auto& c : cases) {
        Journal j = journal(v2, v1);
        c.edit(j);
        persist(j);
        auto r = recover();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(),
                  KitInstallFailure(Op::recover, KitInstaller::journalPath(dest),
                                    "corvantis could not match this toolkit recovery record to its "
                                    "folders." +
                                        kKeep,
                                    KitInstallFailure::RetentionReason::keepExistingCopies))
            << c.name;
        EXPECT_EQ(snapshot(dest), v1);
        EXPECT_EQ(snapshot(stage), v2);
    }
}

TEST_F(KitRecovery, AnUnreadableJournalIsReported) {
    writeText(KitInstaller::journalPath(dest), "{not json");
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation(), Op::recover);
    EXPECT_EQ(r.error().member(), KitInstaller::journalPath(dest));
    EXPECT_EQ(r.error().detail().rfind("invalid install journal: ", 0), 0u);
}

TEST_F(KitRecovery, AStagedInstallIsGivenBack) {
    auto v1 = kitAt(dest, 1);
    auto v2 = kitAt(stage, 2);
    persist(journal(v2, v1));
    ASSERT_TRUE(recover());
    EXPECT_EQ(snapshot(dest), v1);
    EXPECT_EQ(namesIn(home), (std::set<std::string>{"dudodozo", "dudodozo.install.lock"}));
    // A second recovery finds nothing.
    EXPECT_TRUE(recover());
}

TEST_F(KitRecovery, AnExchangedInstallIsFinishedForward) {
    auto v2 = kitAt(dest, 2);   // the candidate is in place
    auto v1 = kitAt(stage, 1);  // the prior release sits at the stage
    KitSpec older;
    older.files["README.md"].first = "an older lkg\n";
    auto v0 = testing::writeKit(retired, older);  // the LKG this transaction retired
    persist(journal(v2, v1, KitInstaller::PriorDisposition::lkg, v0, true));
    ASSERT_TRUE(recover()) << recover().error().description();
    EXPECT_EQ(snapshot(dest), v2);
    EXPECT_EQ(snapshot(lkg), v1);
    EXPECT_EQ(namesIn(home),
              (std::set<std::string>{"dudodozo", "dudodozo.lkg", "dudodozo.install.lock"}));
}

TEST_F(KitRecovery, FinishingForwardRefusesToCombineCopies) {
    auto v2 = kitAt(dest, 2);
    auto v1 = kitAt(stage, 1);
    kitAt(lkg, 1);  // the target is already occupied
    persist(journal(v2, v1));
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KitInstallFailure(Op::recover, stage,
                                           "corvantis cannot safely combine these retained "
                                           "toolkit copies." +
                                               kKeep,
                                           KitInstallFailure::RetentionReason::keepExistingCopies));

    // A repair that exchanged an unidentified tree has no prior: the same refusal keeps both.
    stdfs::remove_all(lkg);
    persist(journal(v2, std::nullopt, KitInstaller::PriorDisposition::quarantine));
    auto repair = recover();
    ASSERT_FALSE(repair);
    EXPECT_EQ(repair.error().member(), stage);
    EXPECT_TRUE(stdfs::exists(stage));
}

TEST_F(KitRecovery, AMissingTargetIsReportedAndTheJournalKept) {
    auto v2 = kitAt(dest, 2);
    auto v1 = kitAt(dir.str() + "/elsewhere", 1);
    persist(journal(v2, v1));  // stage gone, LKG deleted by hand
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KitInstallFailure(Op::recover, lkg,
                                           "release identity or exact manifest bytes differ"));
    EXPECT_TRUE(stdfs::exists(KitInstaller::journalPath(dest)));
}

TEST_F(KitRecovery, AnInterruptedFirstInstallIsWithdrawn) {
    auto v1 = kitAt(stage, 1);
    persist(journal(v1, std::nullopt, KitInstaller::PriorDisposition::quarantine));
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KitInstallFailure(Op::recover, dest,
                                           "corvantis kept an interrupted toolkit copy for "
                                           "recovery. Install the toolkit again to continue."));
    EXPECT_EQ(namesIn(home), (std::set<std::string>{"dudodozo.install.lock"}));
}

TEST_F(KitRecovery, APartialFirstInstallIsQuarantined) {
    auto v1 = kitAt(stage, 1);
    stdfs::create_directories(dest + "/starter");
    writeText(stdfs::path(dest) / "README.md", "partial");
    persist(journal(v1, std::nullopt, KitInstaller::PriorDisposition::quarantine));
    auto r = KitInstaller::recoverUnlocked(dest, KitFileManager::defaultManager());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, KitInstaller::RecoveryDisposition::activeTreeWithdrawn);
    EXPECT_EQ(readText(stdfs::path(quarantine) / "README.md"), "partial");
    EXPECT_FALSE(stdfs::exists(dest));
    EXPECT_FALSE(stdfs::exists(stage));
}

TEST_F(KitRecovery, WithdrawingNeverOverwritesAnEarlierQuarantine) {
    auto v1 = kitAt(stage, 1);
    writeText(dest + "/README.md", "partial");
    stdfs::create_directories(dest + ".quarantine-OLDER");
    persist(journal(v1, std::nullopt, KitInstaller::PriorDisposition::quarantine));
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().member(), dest);
    EXPECT_EQ(r.error().detail(),
              "A previous toolkit recovery copy needs your attention before corvantis can make "
              "another." +
                  kKeep);
    EXPECT_TRUE(stdfs::exists(dest + "/README.md"));
}

TEST_F(KitRecovery, FilesTheReleaseDidNotListAreKept) {
    auto v1 = kitAt(dest, 1);
    auto v2 = kitAt(stage, 2);
    writeText(stdfs::path(stage) / "notes-of-mine.txt", "mine");
    persist(journal(v2, v1));
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation(), Op::recover);
    EXPECT_EQ(r.error().member(), stage);
    ASSERT_TRUE(r.error().retentionDiagnostic());
    EXPECT_EQ(r.error().retentionDiagnostic()->unexpectedRelativePath(), "notes-of-mine.txt");
    EXPECT_EQ(readText(stdfs::path(stage) / "notes-of-mine.txt"), "mine");
}

TEST_F(KitRecovery, TheRetiredCopyIsCheckedAgainstTheRecord) {
    auto v1 = kitAt(dest, 1);
    auto v2 = kitAt(stage, 2);
    auto old = kitAt(retired, 1);
    // Giving back while both the LKG and its retired copy exist.
    kitAt(lkg, 1);
    persist(journal(v2, v1, KitInstaller::PriorDisposition::lkg, old, true));
    auto both = recover();
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error(),
              KitInstallFailure(Op::recover, lkg, "both LKG and its transaction tombstone exist"));

    // Giving back when the recorded LKG is nowhere.
    stdfs::remove_all(lkg);
    stdfs::remove_all(retired);
    persist(journal(v2, v1, KitInstaller::PriorDisposition::lkg, old, true));
    auto missing = recover();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail(), "recorded pre-transaction LKG is missing");
}

TEST_F(KitRecovery, AnUnrecordedRetiredCopyDependsOnWhereThePriorWent) {
    auto v2 = kitAt(dest, 2);
    auto v1 = kitAt(lkg, 1);  // the prior release already reached the LKG
    kitAt(retired, 1);
    persist(journal(v2, v1, KitInstaller::PriorDisposition::lkg, std::nullopt, true));
    auto unidentified = recover();
    ASSERT_FALSE(unidentified);
    EXPECT_EQ(unidentified.error().member(), retired);
    EXPECT_EQ(unidentified.error().detail(),
              "corvantis cannot identify a retained toolkit copy." + kKeep);

    // Same disk, but the prior went to the quarantine: the retired copy comes back as the LKG.
    stdfs::rename(lkg, quarantine);
    persist(journal(v2, v1, KitInstaller::PriorDisposition::quarantine, std::nullopt, true));
    ASSERT_TRUE(recover());
    EXPECT_TRUE(stdfs::exists(lkg));
    EXPECT_FALSE(stdfs::exists(retired));

    stdfs::rename(lkg, retired);
    persist(journal(v2, v1, KitInstaller::PriorDisposition::quarantine, std::nullopt, false));
    auto appeared = recover();
    ASSERT_FALSE(appeared);
    EXPECT_EQ(appeared.error().detail(), "an unrecorded LKG appeared during recovery");
}

TEST_F(KitRecovery, NeitherReleaseRecoverableIsRefused) {
    auto v1 = kitAt(dir.str() + "/a", 1);
    auto v2 = kitAt(dir.str() + "/b", 2);
    kitAt(dest, 3);
    persist(journal(v2, v1));
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KitInstallFailure(Op::recover, KitInstaller::journalPath(dest),
                                           "neither candidate nor validated predecessor can be "
                                           "recovered"));
}

TEST(KitPrimitives, RetainedArtifactsAndQuarantines) {
    TempDir dir("prim");
    std::string dest = dir.str() + "/dudodozo";
    auto& fm = KitFileManager::defaultManager();
    stdfs::create_directories(dest + ".quarantine-X");
    EXPECT_TRUE(KitInstaller::requireNoRetainedArtifacts(dest, false, fm));
    auto refused = KitInstaller::requireNoRetainedArtifacts(dest, true, fm);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure()->member(), dest + ".quarantine-X");
    // Another toolkit's leftovers beside it are not ours.
    stdfs::remove_all(dest + ".quarantine-X");
    stdfs::create_directories(dir.str() + "/other.stage-X");
    EXPECT_TRUE(KitInstaller::requireNoRetainedArtifacts(dest, true, fm));
}

TEST(KitPrimitives, RemoveAndCopyCandidate) {
    TempDir dir("prim");
    auto& fm = KitFileManager::defaultManager();
    failpoint::resetCount();
    EXPECT_TRUE(KitInstaller::remove(dir.str() + "/nothing", fm));
    EXPECT_EQ(failpoint::mutatingCalls(), 0u);

    auto kit = testing::writeKit(dir.str() + "/kit");
    std::string stage = dir.str() + "/stage";
    stdfs::create_directories(stage);
    failpoint::resetCount();
    auto r = KitInstaller::copyCandidate(dir.str() + "/kit", stage, kit.release, fm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().failure()->operation(), Op::stage);
    EXPECT_EQ(r.error().failure()->member(), stage);
    EXPECT_TRUE(stdfs::is_empty(stage));
}

TEST(KitPrimitives, TheInstallerLockIsNotInheritedByChildren) {
    TempDir dir("prim");
    std::string lockPath = dir.str() + "/dudodozo.install.lock";
    auto lock = KitInstaller::AdvisoryLock::acquire(lockPath);
    ASSERT_TRUE(lock);
    // A program started while the lock is held must not keep it once the installer lets go.
    int fd = -1;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (stdfs::read_symlink(entry.path(), ec) == lockPath)
            fd = std::stoi(entry.path().filename());
    }
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace dudodozo
