#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "install/KitFixture.h"
#include "install/KitInstaller.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::KitSpec;
using testing::TempDir;
using testing::writeText;
using Op = KitInstallOperation;

constexpr const char* kInconsistent = "incomplete or inconsistent release identity";

KitInstallFailure failureOf(const KitInstallError& error) {
    EXPECT_TRUE(error.failure()) << error.localizedDescription();
    return error.orFailure(Op::manifest, "?");
}

class KitVerify : public ::testing::Test {
  protected:
    TempDir dir{"verify"};
    std::string root = dir.str() + "/kit";
    KitInstaller::ReleaseSnapshot kit = testing::writeKit(root);

    // Rewrites the record after an edit, re-signing it unless told not to.
    void rewrite(const std::function<void(KitReleaseIdentity&)>& edit, bool resign = true) {
        KitReleaseIdentity id = kit.release;
        edit(id);
        if (resign) testing::resign(id);
        testing::writeRecord(root, id);
    }

    KitResult<std::string> validate(bool allowIncidental) {
        return KitInstaller::validate(root, kit.release, KitFileManager::defaultManager(),
                                      allowIncidental);
    }

    KitResult<void> inventory() {
        return KitInstaller::requireKnownInventory(root, std::nullopt, Op::preflight,
                                                   KitFileManager::defaultManager());
    }
};

TEST_F(KitVerify, AWellFormedToolkitPassesEveryLevel) {
    auto release = KitInstaller::release(root);
    ASSERT_TRUE(release);
    EXPECT_EQ(*release, kit.release);
    auto version = validate(false);
    ASSERT_TRUE(version) << version.error().localizedDescription();
    EXPECT_EQ(*version, "1");
    EXPECT_TRUE(inventory());
    auto installed = KitInstaller::inspectInstalled(root);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->manifestSHA256, kit.manifestSHA256);
}

TEST_F(KitVerify, ReleaseRefusesInconsistentRecords) {
    struct Case {
        const char* name;
        std::function<void(KitReleaseIdentity&)> edit;
        bool resign = true;
    };
    const Case cases[] = {
        {"schema 2", [](auto& id) { id.schema = 2; }},
        {"manifest schema 2", [](auto& id) { id.runtimeManifest.schema = 2; }},
        {"sequence 0", [](auto& id) { id.releaseSequence = 0; }},
        {"channel beta", [](auto& id) { id.channel = "beta"; }},
        {"range min 0", [](auto& id) { id.pairProtocol.shellServer.min = 0; }},
        {"range min > max",
         [](auto& id) {
             id.pairProtocol.coordinatorABI = {3, 2};
         }},
        {"upper-case release id",
         [](auto& id) {
             for (auto& c : id.releaseID)
                 c = static_cast<char>(std::toupper(c));
         },
         false},
        {"stale release id", [](auto& id) { id.channel = "development"; }, false},
        {"stale payload digest",
         [](auto& id) {
             id.runtimeManifest.files["README.md"].sha256 = std::string(64, 'e');
             id.releaseID = KitInstaller::releaseDigest(id);
         },
         false},
        {"absolute member",
         [](auto& id) {
             id.runtimeManifest.files["/etc/x"] = {std::string(64, 'a'), 420};
         }},
        {"dot-dot member",
         [](auto& id) {
             id.runtimeManifest.files["a/../b"] = {std::string(64, 'a'), 420};
         }},
        {"mode 0", [](auto& id) { id.runtimeManifest.files["README.md"].mode = 0; }},
        {"short shell ABI", [](auto& id) { id.components.shellSourceABI = "abc"; }},
        {"no deck-serve digest", [](auto& id) { id.components.deckServeSHA256.reset(); }},
        {"unknown profile", [](auto& id) { id.runtimeProfile = "linux"; }},
        {"mac with deck-serve digest", [](auto& id) { id.runtimeProfile = "mac"; }},
    };
    for (const auto& c : cases) {
        rewrite(c.edit, c.resign);
        auto r = KitInstaller::release(root);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(failureOf(r.error()),
                  KitInstallFailure(Op::manifest, "dudodozo-release.json", kInconsistent))
            << c.name;
    }
}

TEST(KitVerifyProfiles, MacProfileRefusesServerScriptsWhateverTheirCase) {
    struct Case {
        std::string extraFile;
        bool accepted;
    };
    const Case cases[] = {
        {"docs/notes.md", true},
        {"tools/build.PY", false},
        {"x.pyc", false},
        {"bin/new-deck.sh", false},
        {"install.sh", false},
        {"launchd/a.plist", false},
        {"my-launchd/a.plist", true},
        {".py", true},
    };
    for (const auto& c : cases) {
        TempDir dir("mac");
        KitSpec spec;
        spec.runtimeProfile = "mac";
        spec.files = {{"template/deck.css", {"x", false}}, {c.extraFile, {"y", false}}};
        testing::writeKit(dir.str(), spec);
        EXPECT_EQ(KitInstaller::release(dir.str()).has_value(), c.accepted) << c.extraFile;
    }
}

TEST_F(KitVerify, ValidateComparesEveryFileAndMode) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string detail;
    };
    const Case cases[] = {
        {"missing", [&] { stdfs::remove(stdfs::path(root) / "starter/deck.html"); },
         "missing starter/deck.html"},
        {"lowest missing first",
         [&] {
             stdfs::remove(stdfs::path(root) / "starter/deck.html");
             stdfs::remove(stdfs::path(root) / "README.md");
         },
         "missing README.md"},
        {"unexpected", [&] { writeText(stdfs::path(root) / "template/extra.css", "x"); },
         "unexpected template/extra.css"},
        {"content", [&] { writeText(stdfs::path(root) / "README.md", "changed\n"); },
         "digest differs README.md"},
        {"mode", [&] { ::chmod((root + "/README.md").c_str(), 0744); }, "digest differs README.md"},
    };
    for (const auto& c : cases) {
        TempDir fresh("verify");
        root = fresh.str() + "/kit";
        kit = testing::writeKit(root);
        c.damage();
        auto r = validate(true);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(failureOf(r.error()), KitInstallFailure(Op::validate, root, c.detail)) << c.name;
    }
}

TEST_F(KitVerify, IncidentalItemsPassOnlyWhenInstalled) {
    writeText(stdfs::path(root) / ".DS_Store", "finder");
    stdfs::create_directories(stdfs::path(root) / "__pycache__");
    writeText(stdfs::path(root) / "__pycache__/kit-sync.cpython-311.pyc", "pyc");
    auto strict = validate(false);
    ASSERT_FALSE(strict);
    EXPECT_EQ(failureOf(strict.error()).detail(), "unexpected .DS_Store");
    EXPECT_TRUE(validate(true));
    EXPECT_TRUE(inventory());
}

TEST_F(KitVerify, AListedMemberWithAnIncidentalNameIsStillCompared) {
    TempDir other("verify");
    KitSpec spec;
    spec.files[".DS_Store"] = {"listed", false};
    std::string listedRoot = other.str() + "/kit";
    auto listed = testing::writeKit(listedRoot, spec);
    writeText(stdfs::path(listedRoot) / ".DS_Store", "changed");
    auto r =
        KitInstaller::validate(listedRoot, listed.release, KitFileManager::defaultManager(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(failureOf(r.error()).detail(), "digest differs .DS_Store");
}

TEST_F(KitVerify, AnEmptyExtraFolderPassesValidationButNotTheInventory) {
    stdfs::create_directories(stdfs::path(root) / "starter/mine");
    EXPECT_TRUE(validate(false));
    auto r = inventory();
    ASSERT_FALSE(r);
    auto f = failureOf(r.error());
    EXPECT_EQ(f.operation(), Op::preflight);
    EXPECT_EQ(f.member(), root);
    EXPECT_EQ(f.detail(),
              "The toolkit contains extra files or folders that corvantis did not install. Keep "
              "these toolkit copies. Move the extra files or recovery folder to a separate backup "
              "location, then reopen corvantis and try again.");
    EXPECT_EQ(f.retentionReason(), KitInstallFailure::RetentionReason::keepExistingCopies);
    ASSERT_TRUE(f.retentionDiagnostic());
    EXPECT_EQ(f.retentionDiagnostic()->unexpectedRelativePath(), "starter/mine");
}

TEST_F(KitVerify, LinksAreRefusedInsideAndOutside) {
    stdfs::create_symlink(root + "/README.md", root + "/inner-link");
    auto inside = validate(true);
    ASSERT_FALSE(inside);
    EXPECT_EQ(failureOf(inside.error()),
              KitInstallFailure(Op::validate, "README.md", "symbolic links are not allowed"));
    auto unsafe = inventory();
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(failureOf(unsafe.error())
                  .detail()
                  .rfind("The toolkit contains an item corvantis cannot safely replace.", 0),
              0u);
    EXPECT_EQ(failureOf(unsafe.error()).retentionDiagnostic()->unexpectedRelativePath(),
              "inner-link");

    stdfs::remove(root + "/inner-link");
    stdfs::create_symlink("/etc/hostname", root + "/outer-link");
    auto outside = validate(true);
    ASSERT_FALSE(outside);
    EXPECT_EQ(failureOf(outside.error()).detail(),
              "payload member resolves outside its canonical root");
}

TEST_F(KitVerify, TheTemplateManifestMustCarryAVersionAndTheBoundContent) {
    KitSpec spec;
    spec.templateVersion = "";
    TempDir other("verify");
    std::string empty = other.str() + "/kit";
    auto snapshot = testing::writeKit(empty, spec);
    auto r =
        KitInstaller::validate(empty, snapshot.release, KitFileManager::defaultManager(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(failureOf(r.error()), KitInstallFailure(Op::validate, "template/kit-manifest.json",
                                                      "template content identity differs"));
}

TEST_F(KitVerify, InventoryNeedsAnIdentifiedFolder) {
    stdfs::remove(stdfs::path(root) / "dudodozo-release.json");
    auto r = inventory();
    ASSERT_FALSE(r);
    EXPECT_EQ(failureOf(r.error()).detail().rfind(
                  "corvantis could not identify this existing toolkit folder.", 0),
              0u);
    // Given the identity, the folder's own record is not needed.
    EXPECT_TRUE(KitInstaller::requireKnownInventory(root, kit.release, Op::recover,
                                                    KitFileManager::defaultManager()));
}

TEST(KitVerifyPaths, RelativeMemberPaths) {
    EXPECT_EQ(*KitInstaller::relativePayloadMemberPath("/k", "/k/a/b"), "a/b");
    EXPECT_EQ(*KitInstaller::relativePayloadMemberPath("/k/", "/k/a"), "a");
    EXPECT_EQ(failureOf(KitInstaller::relativePayloadMemberPath("/k", "/k/").error()).detail(),
              "payload member has no relative identity");
    EXPECT_EQ(failureOf(KitInstaller::relativePayloadMemberPath("/k", "/kx/a").error()).detail(),
              "payload member resolves outside its canonical root");
}

TEST_F(KitVerify, NativeRuntimeIsPinnedToTheCompiledIdentity) {
    TempDir other("verify");
    KitSpec spec;
    spec.runtimeProfile = "mac";
    spec.files = {{"template/deck.css", {"x", false}},
                  {"profile-docs/mac/AGENTS.md", {"a", false}}};
    std::string mac = other.str() + "/kit";
    auto snapshot = testing::writeKit(mac, spec);
    const auto& id = snapshot.release;
    auto verify = [&](std::uint64_t sequence, const std::string& manifest) {
        return KitInstaller::verifiedNativeRuntime(mac, sequence, id.releaseID, id.payloadSHA256,
                                                   manifest, id.pairProtocol.coordinatorABI);
    };
    auto ok = verify(id.releaseSequence, snapshot.manifestSHA256);
    ASSERT_TRUE(ok) << ok.error().localizedDescription();
    EXPECT_EQ(*ok, "1");
    for (auto bad : {verify(id.releaseSequence + 1, snapshot.manifestSHA256),
                     verify(id.releaseSequence, std::string(64, '0'))}) {
        ASSERT_FALSE(bad);
        EXPECT_EQ(failureOf(bad.error()).detail(),
                  "native release differs from the compiled identity");
    }
    // A combined toolkit is never a native runtime.
    EXPECT_FALSE(KitInstaller::verifiedNativeRuntime(
        root, kit.release.releaseSequence, kit.release.releaseID, kit.release.payloadSHA256,
        kit.manifestSHA256, {1, 1}));
}

}  // namespace
}  // namespace dudodozo
