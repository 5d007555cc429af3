#include <gtest/gtest.h>

#include <filesystem>

#include "install/DudodozoReleaseIdentity.h"
#include "install/KitFixture.h"
#include "install/KitInstaller.h"
#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using platform::Json;
using testing::KitSpec;
using testing::readText;
using testing::TempDir;
using testing::writeText;

Json recordOf(const std::string& folder) {
    return *platform::parseJson(readText(std::filesystem::path(folder) / "dudodozo-release.json"));
}

TEST(KitReleaseIdentity, DigestEncodingIsCompactSortedWithPlainSlashes) {
    std::map<std::string, KitPayloadMember> files{{"deck-serve.py", {std::string(64, 'b'), 420}}};
    std::string expected = platform::sha256Hex(
        platform::asBytes("{\"files\":{\"deck-serve.py\":{\"mode\":420,\"sha256\":\"" +
                          std::string(64, 'b') + "\"}},\"schema\":1}"));
    EXPECT_EQ(KitInstaller::payloadDigest(files), expected);

    std::map<std::string, KitPayloadMember> nested{{"a/b.txt", {std::string(64, 'c'), 493}}};
    std::string withSlash = platform::sha256Hex(
        platform::asBytes("{\"files\":{\"a/b.txt\":{\"mode\":493,\"sha256\":\"" +
                          std::string(64, 'c') + "\"}},\"schema\":1}"));
    EXPECT_EQ(KitInstaller::payloadDigest(nested), withSlash);
}

TEST(KitReleaseIdentity, AbsentAndNullProfileAreTheSameRelease) {
    TempDir dir("kit");
    auto snapshot = testing::writeKit(dir.str());
    Json record = recordOf(dir.str());
    ASSERT_FALSE(record.contains("runtimeProfile"));
    record["runtimeProfile"] = nullptr;
    auto decoded = KitReleaseIdentity::fromJSON(record);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, snapshot.release);
    EXPECT_EQ(KitInstaller::releaseDigest(*decoded), snapshot.release.releaseID);
}

TEST(KitReleaseIdentity, UnknownKeysChangeOnlyTheManifestDigest) {
    TempDir a("kit"), b("kit");
    auto plain = testing::writeKit(a.str());
    KitSpec spec;
    spec.extraRecordKeys = Json{{"notes", "ignored by readers"}};
    auto extended = testing::writeKit(b.str(), spec);
    EXPECT_EQ(plain.release, extended.release);
    EXPECT_NE(plain.manifestSHA256, extended.manifestSHA256);
    auto read = KitInstaller::release(b.str());
    ASSERT_TRUE(read) << read.error().localizedDescription();
    EXPECT_EQ(*read, plain.release);
}

TEST(KitReleaseIdentity, MistypedFieldsMakeTheRecordUnreadable) {
    TempDir dir("kit");
    testing::writeKit(dir.str());
    const Json record = recordOf(dir.str());
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
    };
    const Case cases[] = {
        {"negative sequence", [](Json& r) { r["releaseSequence"] = -1; }},
        {"fractional sequence", [](Json& r) { r["releaseSequence"] = 1.5; }},
        {"text sequence", [](Json& r) { r["releaseSequence"] = "1"; }},
        {"missing channel", [](Json& r) { r.erase("channel"); }},
        {"text mode", [](Json& r) { r["runtimeManifest"]["files"]["README.md"]["mode"] = "420"; }},
        {"profile number", [](Json& r) { r["runtimeProfile"] = 1; }},
        {"null releaseID", [](Json& r) { r["releaseID"] = nullptr; }},
    };
    for (const auto& c : cases) {
        Json edited = record;
        c.edit(edited);
        EXPECT_FALSE(KitReleaseIdentity::fromJSON(edited)) << c.name;
    }
    EXPECT_TRUE(KitReleaseIdentity::fromJSON(record));
}

TEST(KitReleaseIdentity, FileOrderAndTemplateVersionDoNotMatter) {
    TempDir dir("kit");
    auto snapshot = testing::writeKit(dir.str());
    // Our writer always sorts; write the table backwards by hand.
    std::string table;
    for (auto it = snapshot.release.runtimeManifest.files.rbegin();
         it != snapshot.release.runtimeManifest.files.rend(); ++it) {
        if (!table.empty()) table += ",";
        table += "\"" + it->first + "\":{\"sha256\":\"" + it->second.sha256 +
                 "\",\"mode\":" + std::to_string(it->second.mode) + "}";
    }
    Json record = recordOf(dir.str());
    record["runtimeManifest"]["files"] = *platform::parseJson("{" + table + "}");
    EXPECT_EQ(
        KitInstaller::payloadDigest(KitReleaseIdentity::fromJSON(record)->runtimeManifest.files),
        snapshot.release.payloadSHA256);

    std::map<std::string, std::string> files{{"deck.css", std::string(64, 'd')}};
    KitInstaller::TemplateManifest one{files, "1"}, two{files, "2"};
    EXPECT_EQ(KitInstaller::templateContentDigest(one.files),
              KitInstaller::templateContentDigest(two.files));
}

// The build's release tooling and this reader must agree byte for byte on every digest.
TEST(KitReleaseIdentity, TheBundledToolkitMatchesTheCompiledIdentity) {
    std::string kit = std::string(CORVANTIS_BUNDLE_DIR) + "/Contents/Resources/kit";
    auto installed = KitInstaller::inspectInstalled(kit);
    ASSERT_TRUE(installed) << installed.error().localizedDescription();
    EXPECT_TRUE(KitInstaller::verifiedRelease(kit, false));
    EXPECT_EQ(installed->release.releaseID, DudodozoReleaseIdentity::releaseID);
    EXPECT_EQ(installed->release.payloadSHA256, DudodozoReleaseIdentity::payloadSHA256);
    EXPECT_EQ(installed->manifestSHA256, DudodozoReleaseIdentity::manifestSHA256);
    EXPECT_EQ(installed->release.releaseSequence, DudodozoReleaseIdentity::sequence);
    EXPECT_EQ(installed->release.pairProtocol.coordinatorABI.min,
              DudodozoReleaseIdentity::coordinatorABIMin);
    // Every file is laid out with exactly 0644 or 0755.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kit)) {
        if (!entry.is_regular_file()) continue;
        auto perms = entry.status().permissions();
        EXPECT_TRUE(
            perms == (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read) ||
            perms == (std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec))
            << entry.path();
    }
}

}  // namespace
}  // namespace dudodozo
