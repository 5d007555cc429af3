// Crashes install and rollback for real at every mutating step (journal writes, copies, renames,
// exchanges, removals and barriers), crashes the recovery that follows once more part-way, then
// recovers and checks that the install root holds the candidate or the prior release, the LKG is
// the one that belongs with it, and nothing the user made is lost.
#include <gtest/gtest.h>

#include <filesystem>

#include "install/KitFixture.h"
#include "install/KitInstaller.h"
#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using testing::ChildEnding;
using testing::KitSpec;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Snapshot = KitInstaller::ReleaseSnapshot;

KitSpec release(std::uint64_t n) {
    KitSpec spec;
    spec.sequence = n;
    spec.files = {{"README.md", {"release " + std::to_string(n) + "\n", false}},
                  {"template/deck.css", {"body{}\n", false}}};
    return spec;
}

struct Fixture {
    TempDir dir{"crash"};
    std::string home = dir.str() + "/home";
    std::string dest = home + "/dudodozo";
    std::string lkg = dest + ".lkg";
    Snapshot v0, v1, v2;

    std::expected<KitInstallDisposition, KitInstallFailure> install(const std::string& name) {
        return KitInstaller::install(dir.str() + "/" + name, dest, std::nullopt, std::nullopt,
                                     std::nullopt);
    }
    std::optional<Snapshot> at(const std::string& path) {
        return KitInstaller::validatedSnapshot(path, true, KitFileManager::defaultManager());
    }
    bool userFileIntact() { return readText(stdfs::path(home) / "my-notes.txt") == "mine\n"; }

    // v1 active with v0 as its LKG, and v2 ready to install.
    explicit Fixture(bool withActive = true) {
        v0 = testing::writeKit(dir.str() + "/p0", release(1));
        v1 = testing::writeKit(dir.str() + "/p1", release(2));
        v2 = testing::writeKit(dir.str() + "/p2", release(3));
        stdfs::create_directories(home);
        writeText(stdfs::path(home) / "my-notes.txt", "mine\n");
        if (withActive) {
            EXPECT_TRUE(install("p0"));
            EXPECT_TRUE(install("p1"));
        }
    }
};

// Crashes the recovery itself once, at a step chosen from n, before the recovery that must work.
void crashRecoveryOnce(Fixture& f, std::uint64_t n) {
    auto recoverBody = [&] {
        auto r = KitInstaller::recover(f.dest);
        return r.has_value() || r.error().operation() == KitInstallOperation::recover;
    };
    // Counting runs the recovery for real: count on the disk state, then put it back.
    std::string saved = f.dir.str() + "/saved-home";
    stdfs::copy(f.home, saved, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    auto steps = testing::countMutatingCalls(recoverBody);
    stdfs::remove_all(f.home);
    stdfs::rename(saved, f.home);
    ASSERT_TRUE(steps) << steps.error();
    if (*steps == 0) return;
    auto child = testing::runCrashingBefore(1 + n % *steps, recoverBody);
    ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;
}

TEST(KitCrash, ARefreshCrashedAtAnyStepRecoversToOneReleaseOrTheOther) {
    std::uint64_t total = 0;
    {
        Fixture f;
        auto steps = testing::countMutatingCalls([&] { return f.install("p2").has_value(); });
        ASSERT_TRUE(steps) << steps.error();
        total = *steps;
    }
    ASSERT_GT(total, 10u);
    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("crash before step " + std::to_string(n));
        Fixture f;
        auto child = testing::runCrashingBefore(n, [&] { return f.install("p2").has_value(); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;
        crashRecoveryOnce(f, n);
        auto recovered = KitInstaller::recover(f.dest);
        ASSERT_TRUE(recovered) << recovered.error().description();

        auto active = f.at(f.dest);
        ASSERT_TRUE(active == f.v1 || active == f.v2);
        EXPECT_EQ(f.at(f.lkg), active == f.v2 ? f.v1 : f.v0);
        EXPECT_FALSE(stdfs::exists(KitInstaller::journalPath(f.dest)));
        EXPECT_TRUE(f.userFileIntact());

        // Unless the crash left a stage from before the journal (kept for the user), installing
        // again reaches the candidate.
        bool strayStage = false;
        for (const auto& e : stdfs::directory_iterator(f.home)) {
            strayStage |= e.path().filename().string().rfind("dudodozo.stage-", 0) == 0;
        }
        auto again = f.install("p2");
        if (strayStage) {
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().operation(), KitInstallOperation::preflight);
        } else {
            ASSERT_TRUE(again) << again.error().description();
            EXPECT_EQ(f.at(f.dest), f.v2);
            EXPECT_EQ(f.at(f.lkg), f.v1);
        }
    }
}

TEST(KitCrash, AFirstInstallCrashedAtAnyStepIsFinishedOrWithdrawn) {
    std::uint64_t total = 0;
    {
        Fixture f(false);
        auto steps = testing::countMutatingCalls([&] { return f.install("p2").has_value(); });
        ASSERT_TRUE(steps) << steps.error();
        total = *steps;
    }
    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("crash before step " + std::to_string(n));
        Fixture f(false);
        auto child = testing::runCrashingBefore(n, [&] { return f.install("p2").has_value(); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;
        auto recovered = KitInstaller::recover(f.dest);
        if (!recovered) {
            // Withdrawn: nothing validated was active, so nothing is active now.
            EXPECT_EQ(recovered.error().detail(),
                      "corvantis kept an interrupted toolkit copy for recovery. Install the "
                      "toolkit again to continue.");
            EXPECT_FALSE(stdfs::exists(f.dest));
        } else {
            auto active = f.at(f.dest);
            EXPECT_TRUE(!active || active == f.v2);
        }
        EXPECT_FALSE(stdfs::exists(KitInstaller::journalPath(f.dest)));
        EXPECT_FALSE(stdfs::exists(f.lkg));
        EXPECT_TRUE(f.userFileIntact());
    }
}

TEST(KitCrash, ARollbackCrashedAtAnyStepRecoversToOneReleaseOrTheOther) {
    std::uint64_t total = 0;
    {
        Fixture f;
        auto steps = testing::countMutatingCalls(
            [&] { return KitInstaller::rollback(f.dest, std::nullopt, std::nullopt).has_value(); });
        ASSERT_TRUE(steps) << steps.error();
        total = *steps;
    }
    ASSERT_GT(total, 10u);
    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("crash before step " + std::to_string(n));
        Fixture f;
        auto child = testing::runCrashingBefore(n, [&] {
            return KitInstaller::rollback(f.dest, std::nullopt, std::nullopt).has_value();
        });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;
        crashRecoveryOnce(f, n);
        auto recovered = KitInstaller::recover(f.dest);
        ASSERT_TRUE(recovered) << recovered.error().description();
        auto active = f.at(f.dest);
        ASSERT_TRUE(active == f.v1 || active == f.v0);
        // Rolled back: the releases changed places. Given back: as before.
        EXPECT_EQ(f.at(f.lkg), active == f.v0 ? f.v1 : f.v0);
        EXPECT_FALSE(stdfs::exists(KitInstaller::journalPath(f.dest)));
        EXPECT_TRUE(f.userFileIntact());
    }
}

}  // namespace
}  // namespace dudodozo
