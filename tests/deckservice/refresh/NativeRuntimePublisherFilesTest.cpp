// The refresh's file primitives and its canonical runtime and stamp.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RuntimeKitFixture.h"
#include "platform/Fs.h"
#include "support/TempDir.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

using testing::TempDir;
using testing::writeFile;
namespace stdfs = std::filesystem;
using platform::Json;

OpenRoot opened(const std::string& path) {
    auto root = openCanonicalRoot(path, "root");
    EXPECT_TRUE(root) << (root ? "" : root.error().detail);
    return std::move(*root);
}

std::string detailOf(const auto& result) {
    return result ? std::string("<succeeded>") : result.error().detail;
}

TEST(RefreshFiles, MemberReadsRefuseLinksAndReadMissingParentsAsAbsent) {
    TempDir deck;
    writeFile(deck / "real.js", "x");
    writeFile(deck / "sub" / "a.js", "", 0700);
    writeFile(deck / "plain.js", "p", 0600);
    stdfs::create_symlink("real.js", deck / "link.js");
    stdfs::create_directory_symlink("sub", deck / "linked");
    auto root = opened(deck.str());

    EXPECT_EQ(detailOf(readOptionalRegular(root.fd(), "link.js")),
              "runtime member is symbolic or unreadable: link.js");
    EXPECT_EQ(detailOf(readOptionalRegular(root.fd(), "linked/a.js")),
              "runtime parent topology is unsafe");
    auto missing = readOptionalRegular(root.fd(), "nowhere/a.js");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    for (const char* unsafe : {"", "/abs", "a/../b", "a//b", "a/", "./a"}) {
        EXPECT_EQ(detailOf(readOptionalRegular(root.fd(), unsafe)),
                  "runtime member has an unsafe relative path")
            << unsafe;
    }
    auto empty = readOptionalRegular(root.fd(), "sub/a.js");
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->bytes.empty());
    EXPECT_EQ((*empty)->mode, 493);
    auto plain = readOptionalRegular(root.fd(), "plain.js");
    ASSERT_TRUE(plain && *plain);
    EXPECT_EQ((*plain)->mode, 420);

    auto parent = openParent(root.fd(), "new/deeper/x.js", true);
    ASSERT_TRUE(parent && *parent);
    EXPECT_EQ((*parent)->leaf, "x.js");
    EXPECT_TRUE(stdfs::is_directory(deck / "new" / "deeper"));
    EXPECT_EQ(testing::modeOf(deck / "new") & 0700, 0700);
}

TEST(RefreshFiles, RootsResolveToOneIdentityAndDurableWritesLeaveNoTemporary) {
    TempDir temp;
    stdfs::create_directories(temp / "a" / "b");
    auto direct = opened((temp / "a" / "b").string());
    auto dotted = opened((temp / "a" / "x" / ".." / "b").string());
    EXPECT_EQ(direct.identity, dotted.identity);
    EXPECT_EQ(detailOf(openCanonicalRoot((temp / "none").string(), "selected deck")),
              "selected deck cannot be resolved");

    const std::string target = (temp / "state" / "journal.json").string();
    ASSERT_TRUE(durableWrite(target, platform::asBytes("one"), 0600));
    ASSERT_TRUE(durableWrite(target, platform::asBytes("two"), 0600));
    EXPECT_EQ(testing::readText(target), "two");
    EXPECT_EQ(testing::entryNames(temp / "state"), std::vector<std::string>{"journal.json"});
    EXPECT_EQ(testing::modeOf(target), 0600);

    // A write that fails before its rename leaves the old file and no temporary.
    for (int step = 1; step <= 3; ++step) {
        platform::fs::failpoint::armFailureAt(static_cast<std::uint64_t>(step), EIO);
        EXPECT_FALSE(durableWrite(target, platform::asBytes("three"), 0600)) << step;
        platform::fs::failpoint::disarm();
        EXPECT_EQ(testing::readText(target), "two") << step;
        EXPECT_EQ(testing::entryNames(temp / "state"), std::vector<std::string>{"journal.json"});
    }
}

class CanonicalTest : public ::testing::Test {
  protected:
    void SetUp() override { kit = testing::writeRuntimeKit(temp.str() + "/kit"); }
    Refreshed<CanonicalRuntime> capture() {
        auto root = opened(kit.root);
        return captureCanonicalRuntime(root.fd(), kit.releaseSHA256);
    }
    TempDir temp;
    testing::RuntimeKit kit;
};

TEST_F(CanonicalTest, TheRefreshCaptureWantsSchemaOneAndRefusesReservedAndMissingMembers) {
    auto canon = capture();
    ASSERT_TRUE(canon) << canon.error().detail;
    EXPECT_EQ(canon->version, "1");
    EXPECT_EQ(canon->modes.at("tools/run.sh"), 493);
    EXPECT_EQ(canon->releaseSHA256, kit.releaseSHA256);

    const Json original = kit.record;
    const std::string originalManifest =
        testing::readText(kit.root + "/template/kit-manifest.json");
    for (const Json& schema : {Json(), Json(true), Json(2)}) {
        Json record = original;
        if (schema.is_null())
            record["runtimeManifest"].erase("schema");
        else
            record["runtimeManifest"]["schema"] = schema;
        testing::rewriteRelease(kit, record);
        EXPECT_EQ(detailOf(capture()), "the selected runtime manifests have an invalid schema");
    }

    for (const auto& [member, detail] : std::vector<std::pair<std::string, std::string>>{
             {".dudodozo.json", "kit manifest entry is invalid: .dudodozo.json"},
             {"gone.js", "kit member gone.js is missing"}}) {
        auto manifest = platform::parseJson(originalManifest).value();
        manifest["files"][member] = testing::sha256Text("x");
        const std::string text = manifest.dump();
        writeFile(kit.root + "/template/kit-manifest.json", text);
        Json record = original;
        record["runtimeManifest"]["files"]["template/kit-manifest.json"]["sha256"] =
            testing::sha256Text(text);
        testing::rewriteRelease(kit, record);
        EXPECT_EQ(detailOf(capture()), detail);
    }
    stdfs::remove(kit.root + "/dudodozo-release.json");
    EXPECT_EQ(detailOf(capture()), "release manifest is missing");
}

TEST(RefreshStamp, StampBytesAreLaidOutExactly) {
    CanonicalRuntime canon;
    canon.version = "1.0/b";
    canon.files = {{"a.js", std::string(64, 'a')}, {"b.js", std::string(64, 'b')}};
    canon.modes = {{"a.js", 420}, {"b.js", 493}};
    const std::string expected =
        "{\n"
        "  \"files\" : {\n"
        "    \"a.js\" : \"" +
        std::string(64, 'a') +
        "\",\n"
        "    \"b.js\" : \"" +
        std::string(64, 'b') +
        "\"\n"
        "  },\n"
        "  \"modes\" : {\n"
        "    \"a.js\" : 420,\n"
        "    \"b.js\" : 493\n"
        "  },\n"
        "  \"version\" : \"1.0/b\"\n"
        "}\n";
    EXPECT_EQ(platform::toString(stampBytes(canon)), expected);

    auto stamp = platform::parseJson(stampBytes(canon)).value();
    EXPECT_EQ(stringMap(stamp["files"]), canon.files);
    EXPECT_EQ(modeMap(stamp["modes"]), canon.modes);
    EXPECT_FALSE(stringMap(Json{{".deck-kit.json", std::string(64, 'a')}}));
    EXPECT_FALSE(modeMap(Json{{"a.js", 511}}));
    EXPECT_FALSE(modeMap(Json{{"a.js", true}}));
    EXPECT_EQ(modeMap(Json{{"a.js", 420.5}}), (std::map<std::string, int>{{"a.js", 420}}));

    auto modes = canon.modes;
    modes["a.js"] = 493;
    EXPECT_NE(fingerprint(canon.version, canon.files, canon.modes),
              fingerprint(canon.version, canon.files, modes));
}

}  // namespace
}  // namespace dudodozo::NativeRuntimePublisher
