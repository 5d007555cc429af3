#include <gtest/gtest.h>

#include <filesystem>

#include "install/KitFixture.h"
#include "install/KitInstaller.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using testing::KitSpec;
using testing::TempDir;
using testing::writeText;
using Op = KitInstallOperation;
using Snapshot = KitInstaller::ReleaseSnapshot;

class KitRollback : public ::testing::Test {
  protected:
    TempDir dir{"rollback"};
    std::string home = dir.str() + "/home";
    std::string dest = home + "/dudodozo";
    std::string lkg = dest + ".lkg";
    Snapshot v1, v2;

    void SetUp() override {
        v1 = testing::writeKit(dir.str() + "/p1", spec(1));
        v2 = testing::writeKit(dir.str() + "/p2", spec(2));
        ASSERT_TRUE(install("p1"));
        ASSERT_TRUE(install("p2"));
    }

    static KitSpec spec(std::uint64_t n) {
        KitSpec s;
        s.sequence = n;
        s.files["README.md"].first = "release " + std::to_string(n) + "\n";
        return s;
    }

    std::expected<KitInstallDisposition, KitInstallFailure> install(const std::string& name) {
        return KitInstaller::install(dir.str() + "/" + name, dest, std::nullopt, std::nullopt,
                                     std::nullopt);
    }

    std::expected<KitInstallDisposition, KitInstallFailure> rollback(
        const std::optional<std::string>& id = std::nullopt,
        const std::optional<std::string>& manifest = std::nullopt) {
        return KitInstaller::rollback(dest, id, manifest);
    }

    std::optional<Snapshot> snapshot(const std::string& path) {
        return KitInstaller::validatedSnapshot(path, true, KitFileManager::defaultManager());
    }

    std::set<std::string> names() { return testing::namesIn(home); }
};

TEST_F(KitRollback, TheOlderReleaseBecomesActiveAndTheNewerTheLKG) {
    auto r = rollback(v1.release.releaseID, v1.manifestSHA256);
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(*r, KitInstallDisposition::rolledBack);
    EXPECT_EQ(snapshot(dest), v1);
    EXPECT_EQ(snapshot(lkg), v2);
    EXPECT_EQ(names(),
              (std::set<std::string>{"dudodozo", "dudodozo.lkg", "dudodozo.install.lock"}));
    // The new LKG is newer: no second rollback.
    auto again = rollback();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              KitInstallFailure(Op::rollback, lkg, "rollback-refused: LKG is not older"));
}

TEST_F(KitRollback, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::optional<std::string> id, manifest;
        KitInstallFailure expected;
    };
    std::string badID = v1.release.releaseID;
    badID.back() = badID.back() == '0' ? '1' : '0';
    std::string badManifest = v1.manifestSHA256;
    badManifest.front() = badManifest.front() == '0' ? '1' : '0';
    const Case cases[] = {
        {"pinned id", [] {}, badID, std::nullopt,
         KitInstallFailure(Op::rollback, lkg,
                           "rollback release ID is incompatible with the requested pair")},
        {"pinned manifest", [] {}, std::nullopt, badManifest,
         KitInstallFailure(Op::rollback, lkg,
                           "rollback manifest bytes are incompatible with the requested pair")},
        {"damaged LKG record", [&] { writeText(stdfs::path(lkg) / "dudodozo-release.json", "{"); },
         std::nullopt, std::nullopt, KitInstallFailure(Op::rollback, dest, "rollback-unavailable")},
        {"extra file in the active toolkit",
         [&] { writeText(stdfs::path(dest) / "extra.txt", "x"); }, std::nullopt, std::nullopt,
         KitInstallFailure(Op::rollback, dest, "rollback-unavailable")},
        {"no LKG", [&] { stdfs::remove_all(lkg); }, std::nullopt, std::nullopt,
         KitInstallFailure(Op::rollback, dest, "rollback-unavailable")},
    };
    for (const auto& c : cases) {
        c.setup();
        auto before = names();
        auto r = rollback(c.id, c.manifest);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
        EXPECT_EQ(names(), before) << c.name;
    }
}

TEST_F(KitRollback, AnExtraEmptyFolderIsKeptForTheUser) {
    stdfs::create_directories(stdfs::path(lkg) / "mine");
    auto r = rollback();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation(), Op::rollback);
    EXPECT_EQ(r.error().retentionReason(), KitInstallFailure::RetentionReason::keepExistingCopies);
    EXPECT_EQ(r.error().retentionDiagnostic()->unexpectedRelativePath(), "mine");
}

TEST_F(KitRollback, LeftoversBlockItButQuarantinesDoNot) {
    stdfs::create_directories(dest + ".quarantine-OLD");
    stdfs::create_directories(dest + ".lkg.retired-OLD");
    auto blocked = rollback();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().member(), home + "/dudodozo.lkg.retired-OLD");
    stdfs::remove_all(dest + ".lkg.retired-OLD");
    EXPECT_TRUE(rollback());
}

// A file manager that puts a stray file into the stage as the copy finishes.
class StrayInStage : public KitFileManager {
  public:
    platform::Result<void> setPosixPermissions(const std::string& path, mode_t mode) override {
        auto r = KitFileManager::setPosixPermissions(path, mode);
        if (path.find(".stage-") != std::string::npos && path.ends_with("README.md")) {
            writeText(std::filesystem::path(path).parent_path() / ".DS_Store", "x");
        }
        return r;
    }
};

TEST_F(KitRollback, AStageThatIsNotExactlyTheLKGIsRemoved) {
    StrayInStage fm;
    auto r = KitInstaller::rollback(dest, std::nullopt, std::nullopt, fm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation(), Op::validate);
    EXPECT_EQ(names(),
              (std::set<std::string>{"dudodozo", "dudodozo.lkg", "dudodozo.install.lock"}));
    EXPECT_EQ(snapshot(dest), v2);
}

}  // namespace
}  // namespace dudodozo
