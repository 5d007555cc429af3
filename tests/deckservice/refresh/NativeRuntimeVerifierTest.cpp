#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "deckservice/refresh/NativeRuntimeVerifier.h"
#include "deckservice/refresh/NativeRuntimeVerifierInternal.h"
#include "deckservice/refresh/RuntimeKitFixture.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using testing::RuntimeKit;
using testing::TempDir;
using testing::writeFile;
namespace stdfs = std::filesystem;
using platform::Json;

class VerifierTest : public ::testing::Test {
  public:
    void SetUp() override {
        kit = testing::writeRuntimeKit(kitPath());
        testing::installRuntime(kit, deckPath());
    }
    std::string kitPath() const { return (temp / "kit").string(); }
    std::string deckPath() const { return (temp / "deck").string(); }
    NativeRuntimeVerificationOutcome verify() const {
        return NativeRuntimeVerifier::verifyCurrent(kitPath(), deckPath(), kit.releaseSHA256);
    }
    std::string refusal() const {
        auto outcome = verify();
        EXPECT_EQ(outcome.kind, NativeRuntimeVerificationOutcome::Kind::refused);
        if (outcome.kind == NativeRuntimeVerificationOutcome::Kind::refused) {
            EXPECT_EQ(outcome.code, "native-runtime-refresh-required");
        }
        return outcome.detail;
    }

    TempDir temp{"verifier"};
    RuntimeKit kit;
};

TEST_F(VerifierTest, ACopiedRuntimeIsCurrentWithRealPathsInItsProof) {
    stdfs::create_symlink(kitPath(), temp / "kit-link");
    auto outcome = NativeRuntimeVerifier::verifyCurrent(
        (temp / "kit-link").string(), (temp / "deck" / ".." / "deck").string(), kit.releaseSHA256);
    ASSERT_TRUE(outcome.isCurrent()) << outcome.detail;
    EXPECT_EQ(outcome.proof.kitRoot, stdfs::canonical(kitPath()).string());
    EXPECT_EQ(outcome.proof.deckRoot, stdfs::canonical(deckPath()).string());
    EXPECT_EQ(outcome.proof.version, "1");
    EXPECT_EQ(outcome.proof.kitManifestSHA256,
              testing::sha256Text(testing::readText(kitPath() + "/template/kit-manifest.json")));
    EXPECT_EQ(outcome.proof.ownershipSHA256.size(), 64u);
    EXPECT_EQ(verify(), outcome);
}

TEST_F(VerifierTest, AMalformedReleaseIdentityIsRefusedBeforeAnythingIsOpened) {
    std::string upper = kit.releaseSHA256;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    for (const std::string& expected : {upper, kit.releaseSHA256.substr(1)}) {
        auto outcome =
            NativeRuntimeVerifier::verifyCurrent("/nonexistent", "/nonexistent", expected);
        EXPECT_EQ(outcome.detail, "the selected release identity is malformed");
        EXPECT_FALSE(NativeRuntimeVerifier::trustedRuntime(kitPath(), expected));
    }
    auto other = NativeRuntimeVerifier::verifyCurrent(kitPath(), deckPath(), std::string(64, 'a'));
    EXPECT_EQ(other.detail,
              "dudodozo-release.json no longer matches the selected release identity");
}

TEST_F(VerifierTest, KitFaultsAreRefusedWithTheFaultyLink) {
    struct Case {
        std::string name;
        std::function<void(VerifierTest&)> damage;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"template folder is a link",
         [](VerifierTest& t) {
             stdfs::rename(t.kitPath() + "/template", t.kitPath() + "/real-template");
             stdfs::create_directory_symlink("real-template", t.kitPath() + "/template");
         },
         "kit manifest has an unavailable directory component"},
        {"member is a link",
         [](VerifierTest& t) {
             stdfs::rename(t.kitPath() + "/template/deck-runtime.js", t.kitPath() + "/rt.js");
             stdfs::create_symlink("../rt.js", t.kitPath() + "/template/deck-runtime.js");
         },
         "kit member deck-runtime.js is missing, symbolic or unreadable"},
        {"member made executable",
         [](VerifierTest& t) {
             stdfs::permissions(t.kitPath() + "/template/deck-runtime.js", stdfs::perms::owner_exec,
                                stdfs::perm_options::add);
         },
         "template/deck-runtime.js fails release byte/mode validation"},
        {"member edited",
         [](VerifierTest& t) { writeFile(t.kitPath() + "/template/deck-runtime.js", "// x\n"); },
         "kit member deck-runtime.js fails manifest validation"},
        {"release mode is true",
         [](VerifierTest& t) {
             Json record = t.kit.record;
             record["runtimeManifest"]["files"]["template/styles/deck.css"]["mode"] = true;
             testing::rewriteRelease(t.kit, record);
         },
         "template/styles/deck.css fails release byte/mode validation"},
        {"release without a file table",
         [](VerifierTest& t) {
             Json record = t.kit.record;
             record["runtimeManifest"].erase("files");
             testing::rewriteRelease(t.kit, record);
         },
         "dudodozo-release.json has no runtime file table"},
    };
    for (const auto& c : cases) {
        TearDown();
        stdfs::remove_all(temp.path());
        stdfs::create_directories(temp.path());
        SetUp();
        c.damage(*this);
        EXPECT_EQ(refusal(), c.detail) << c.name;
    }
}

// Manifests that break a rule: the entry names and values are checked before any member is read.
TEST_F(VerifierTest, ManifestEntriesMustBeSafeNamesWithLowercaseDigests) {
    const std::string sha = testing::sha256Text("x");
    std::string upper = sha;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"../x", sha}}, "kit manifest entry is invalid: ../x"},
        {Json{{"a//b", sha}}, "kit manifest entry is invalid: a//b"},
        {Json{{"a.js", upper}}, "kit manifest entry is invalid: a.js"},
        {Json::object(), "template/kit-manifest.json has an invalid schema"},
    };
    for (const auto& [files, detail] : cases) {
        const std::string manifest = Json{{"files", files}, {"version", "1"}}.dump();
        writeFile(kitPath() + "/template/kit-manifest.json", manifest);
        Json record = kit.record;
        record["runtimeManifest"]["files"]["template/kit-manifest.json"]["sha256"] =
            testing::sha256Text(manifest);
        testing::rewriteRelease(kit, record);
        EXPECT_EQ(refusal(), detail);
    }
}

TEST_F(VerifierTest, LegacyAuthoringMembersAreVerifiedInTheKitButNotRequiredInTheDeck) {
    auto files = testing::defaultRuntimeFiles();
    files["template/tools/build.py"] = {"print(1)\n", false};
    files["template/lib/__pycache__/x.txt"] = {"cache\n", false};
    stdfs::remove_all(temp.path());
    kit = testing::writeRuntimeKit(kitPath(), files);
    testing::installRuntime(kit, deckPath());
    EXPECT_FALSE(stdfs::exists(temp / "deck" / "tools" / "build.py"));
    auto outcome = verify();
    ASSERT_TRUE(outcome.isCurrent()) << outcome.detail;

    auto trusted = NativeRuntimeVerifier::trustedRuntime(kitPath(), kit.releaseSHA256);
    ASSERT_TRUE(trusted);
    EXPECT_FALSE(trusted->files.contains("tools/build.py"));
    EXPECT_EQ(NativeRuntimeVerifier::shippedNames(kitPath()),
              (std::set<std::string>{"deck-langs.json", "deck-runtime.js", "styles/deck.css",
                                     "tools/run.sh"}));

    writeFile(kitPath() + "/template/tools/build.py", "print(2)\n");
    EXPECT_EQ(refusal(), "kit member tools/build.py fails manifest validation");
}

TEST_F(VerifierTest, DeckFaultsAreRefusedAndTheLanguageTableNeedOnlyBeAnObject) {
    auto before = verify();
    ASSERT_TRUE(before.isCurrent()) << before.detail;
    writeFile(temp / "deck" / "deck-langs.json", "{\"sk\": {}}\n");
    auto edited = verify();
    ASSERT_TRUE(edited.isCurrent()) << edited.detail;
    EXPECT_NE(edited.proof.ownershipSHA256, before.proof.ownershipSHA256);

    struct Case {
        std::string name;
        std::function<void(const stdfs::path&)> damage;
        std::string detail;
    };
    const std::string inexact =
        ".dudodozo.json does not name the exact current runtime bytes and "
        "modes";
    const std::vector<Case> cases = {
        {"language table is an array",
         [](const stdfs::path& d) { writeFile(d / "deck-langs.json", "[]"); },
         "deck language table is not a JSON object"},
        {"stamp mode 0755",
         [](const stdfs::path& d) {
             stdfs::permissions(d / ".dudodozo.json", stdfs::perms::owner_exec,
                                stdfs::perm_options::add);
         },
         inexact},
        {"stamp with a different version",
         [](const stdfs::path& d) {
             auto stamp = platform::parseJson(testing::readText(d / ".dudodozo.json")).value();
             stamp["version"] = "2";
             writeFile(d / ".dudodozo.json", stamp.dump());
         },
         inexact},
        {"stamp with an extra member",
         [](const stdfs::path& d) {
             auto stamp = platform::parseJson(testing::readText(d / ".dudodozo.json")).value();
             stamp["files"]["extra.js"] = testing::sha256Text("x");
             stamp["modes"]["extra.js"] = 420;
             writeFile(d / ".dudodozo.json", stamp.dump());
         },
         inexact},
        {"stamp missing a member",
         [](const stdfs::path& d) {
             auto stamp = platform::parseJson(testing::readText(d / ".dudodozo.json")).value();
             stamp["files"].erase("deck-runtime.js");
             stamp["modes"].erase("deck-runtime.js");
             writeFile(d / ".dudodozo.json", stamp.dump());
         },
         inexact},
        {"stamp with an upper-case digest",
         [](const stdfs::path& d) {
             auto stamp = platform::parseJson(testing::readText(d / ".dudodozo.json")).value();
             std::string sha = stamp["files"]["deck-runtime.js"];
             for (auto& c : sha)
                 c = static_cast<char>(std::toupper(c));
             stamp["files"]["deck-runtime.js"] = sha;
             writeFile(d / ".dudodozo.json", stamp.dump());
         },
         inexact},
        {"no stamp", [](const stdfs::path& d) { stdfs::remove(d / ".dudodozo.json"); },
         "deck runtime stamp is missing, symbolic or unreadable"},
        {"member edited",
         [](const stdfs::path& d) { writeFile(d / "styles" / "deck.css", "edited"); },
         "deck runtime member styles/deck.css is absent, changed or has the wrong mode"},
        {"member lost its execute bit",
         [](const stdfs::path& d) {
             writeFile(d / "tools" / "run.sh", testing::readText(d / "tools" / "run.sh"), 0644);
         },
         "deck runtime member tools/run.sh is absent, changed or has the wrong mode"},
        {"member removed", [](const stdfs::path& d) { stdfs::remove(d / "deck-runtime.js"); },
         "deck runtime member deck-runtime.js is missing, symbolic or unreadable"},
        {"legacy stamp left over",
         [](const stdfs::path& d) { writeFile(d / ".deck-kit.json", "{}"); },
         "legacy runtime provenance remains and requires runtime refresh"},
        {"marker folder before the legacy stamp",
         [](const stdfs::path& d) {
             writeFile(d / ".deck-kit.json", "{}");
             stdfs::create_directory(d / ".dudodozo-runtime-syncing");
         },
         "a live or unresolved .dudodozo-runtime-syncing marker blocks adoption"},
        {"dangling marker link",
         [](const stdfs::path& d) {
             stdfs::create_symlink("nowhere", d / ".dudodozo-runtime-syncing");
         },
         "a live or unresolved .dudodozo-runtime-syncing marker blocks adoption"},
    };
    for (const auto& c : cases) {
        stdfs::remove_all(temp / "deck");
        testing::installRuntime(kit, deckPath());
        c.damage(temp / "deck");
        EXPECT_EQ(refusal(), c.detail) << c.name;
    }
}

TEST(VerifierRules, TemplateMemberFilterAndShippedNamesOfBrokenKits) {
    for (const char* name :
         {"kit-manifest.json", "scripts/make.PY", "lib/__pycache__/x.txt", "a.pyc", "b.pyo"})
        EXPECT_FALSE(NativeRuntimeVerifier::includesNativeTemplateMember(name)) << name;
    for (const char* name : {"deck-runtime.js", "kit-manifest.json.bak", ".py", "py"})
        EXPECT_TRUE(NativeRuntimeVerifier::includesNativeTemplateMember(name)) << name;

    TempDir kit;
    EXPECT_TRUE(NativeRuntimeVerifier::shippedNames(kit.str()).empty());
    writeFile(kit / "template" / "kit-manifest.json", "[]");
    EXPECT_TRUE(NativeRuntimeVerifier::shippedNames(kit.str()).empty());
}

TEST(VerifierRules, ExactReadsRefuseLinksAndReduceModes) {
    TempDir root;
    writeFile(root / "a" / "x.js", "x", 0700);
    writeFile(root / "y.js", "", 0600);
    stdfs::create_symlink("a", root / "link");
    auto open = NativeRuntimeVerifier::openCanonicalRoot(root.str(), "root");
    ASSERT_TRUE(open);
    auto x = NativeRuntimeVerifier::readRegular(open->fd(), "a/x.js", "x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->mode, 493);
    auto y = NativeRuntimeVerifier::readRegular(open->fd(), "y.js", "y");
    ASSERT_TRUE(y);
    EXPECT_EQ(y->mode, 420);
    EXPECT_TRUE(y->bytes.empty());
    EXPECT_EQ(NativeRuntimeVerifier::readRegular(open->fd(), "link/x.js", "l").error().detail,
              "l has an unavailable directory component");
    EXPECT_EQ(NativeRuntimeVerifier::readRegular(open->fd(), "a/../y.js", "u").error().detail,
              "u has an unsafe relative path");
    EXPECT_EQ(NativeRuntimeVerifier::readRegular(open->fd(), "a", "d").error().detail,
              "d is not a regular file");
}

}  // namespace
}  // namespace dudodozo
