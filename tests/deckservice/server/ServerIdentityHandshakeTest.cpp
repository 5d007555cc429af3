#include "deckservice/server/ServerIdentityHandshake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "deckservice/DudodozoAISetup.h"
#include "deckservice/server/ServerKitFixture.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using platform::Json;
using testing::ServerKit;
using testing::ServerKitSpec;
using testing::TempDir;
namespace Handshake = ServerIdentityHandshake;

std::string sha256(const std::string& text) {
    return DudodozoAISetup::sha256(platform::asBytes(text));
}

ServerIdentityRefusal refusalOf(const ServerKit& kit) {
    auto identity = Handshake::selectedIdentity(kit.root, kit.compiled);
    EXPECT_FALSE(identity.has_value());
    return identity ? ServerIdentityRefusal{} : identity.error();
}

void expectRefusal(const ServerKit& kit, const std::string& member, const std::string& detail) {
    auto refusal = refusalOf(kit);
    EXPECT_EQ(refusal.kind, ServerIdentityRefusal::Kind::selectedKit);
    EXPECT_EQ(refusal.member, member);
    EXPECT_EQ(refusal.reason, detail);
    EXPECT_EQ(refusal.code(), "selected-kit-identity-unavailable");
    EXPECT_EQ(refusal.detail(), "selected kit cannot identify " + member + ": " + detail);
}

TEST(ServerIdentityHandshake, SelectsTheIdentityAMatchingServerReports) {
    TempDir dir;
    ServerKitSpec spec;
    spec.sequence = 7;
    spec.templateVersion = "0.9";
    spec.shellServer = {1, 3};
    auto kit = testing::writeServerKit(dir.str(), spec);
    auto identity = Handshake::selectedIdentity(kit.root, kit.compiled);
    ASSERT_TRUE(identity) << identity.error().detail();
    EXPECT_EQ(identity->protocolVersion, 1);
    EXPECT_EQ(identity->protocolMin, 1);
    EXPECT_EQ(identity->protocolMax, 3);
    EXPECT_EQ(identity->serverSHA256, sha256(testing::deckServeSource()));
    EXPECT_EQ(identity->runtimeVersion, "0.9");
    EXPECT_EQ(identity->releaseSequence, 7);
    EXPECT_EQ(identity->releaseID, kit.compiled.releaseID);
    EXPECT_EQ(identity->payloadSHA256, kit.compiled.payloadSHA256);
    EXPECT_EQ(identity->releaseManifestSHA256,
              sha256(testing::readText(dir / "dudodozo-release.json")));
}

TEST(ServerIdentityHandshake, ReadsTheReleaseTheBuildGenerates) {
    // The bundle's kit comes from cmake/generate-kit-release.py: its digests must be the ones
    // this reader recomputes.
    const std::string kit = std::string(CORVANTIS_BUNDLE_DIR) + "/Contents/Resources/kit";
    const std::string bytes = testing::readText(kit + "/dudodozo-release.json");
    auto record = platform::parseJson(bytes);
    ASSERT_TRUE(record);
    auto identity = Handshake::selectedIdentity(kit, testing::compiledFor(*record, bytes));
    ASSERT_TRUE(identity) << identity.error().detail();
    EXPECT_EQ(identity->serverSHA256, sha256(testing::readText(kit + "/deck-serve.py")));
}

TEST(ServerIdentityHandshake, RefusesAnUnusableReleaseRecord) {
    const std::string invalid = "schema, identity, protocol ranges or file hashes are invalid";
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
    };
    const Case cases[] = {
        {"channel", [](Json& r) { r["channel"] = "beta"; }},
        {"abi range",
         [](Json& r) {
             r["pairProtocol"]["coordinatorABI"] = {{"min", 2}, {"max", 1}};
         }},
        {"schema", [](Json& r) { r["schema"] = 2; }},
        {"schema as text", [](Json& r) { r["schema"] = "1"; }},
        {"sequence 0", [](Json& r) { r["releaseSequence"] = 0; }},
        {"upper-case id", [](Json& r) { r["releaseID"] = std::string(64, 'A'); }},
        {"short payload", [](Json& r) { r["payloadSHA256"] = std::string(63, 'a'); }},
        {"no files", [](Json& r) { r["runtimeManifest"]["files"] = Json::object(); }},
        {"manifest schema", [](Json& r) { r["runtimeManifest"]["schema"] = 2; }},
        {"abi digest", [](Json& r) { r["components"]["shellSourceABI"] = "x"; }},
        {"no components", [](Json& r) { r.erase("components"); }},
        {"not an object", [](Json& r) { r = Json::array(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto kit = testing::writeServerKit(dir.str());
        Json record = kit.record;
        c.edit(record);
        // The build's own values stay; only the record on disk changed.
        auto edited = testing::rewriteRecord(kit, record);
        edited.compiled = kit.compiled;
        expectRefusal(edited, "dudodozo-release.json", invalid);
    }
    TempDir dir;
    auto kit = testing::writeServerKit(dir.str());
    std::filesystem::remove(dir / "dudodozo-release.json");
    expectRefusal(kit, "dudodozo-release.json", "No such file or directory");
    testing::writeText(dir / "dudodozo-release.json", "{not json");
    expectRefusal(kit, "dudodozo-release.json", invalid);
}

TEST(ServerIdentityHandshake, RefusesUnsafeOrMalformedPayloadEntries) {
    for (std::string path : {"../escape.js", "/etc/passwd", "template/../../x", ""}) {
        SCOPED_TRACE(path);
        TempDir dir;
        auto kit = testing::writeServerKit(dir.str());
        Json record = kit.record;
        record["runtimeManifest"]["files"][path] = {{"mode", 420}, {"sha256", sha256("")}};
        expectRefusal(testing::rewriteRecord(kit, record), "dudodozo-release.json",
                      "runtime payload member " + path + " has an invalid hash or mode");
    }
    struct Case {
        const char* name;
        Json value;
    };
    const Case cases[] = {
        {"mode 511", {{"mode", 511}, {"sha256", sha256("")}}},
        {"digest", {{"mode", 420}, {"sha256", "nope"}}},
        {"not an object", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto kit = testing::writeServerKit(dir.str());
        Json record = kit.record;
        record["runtimeManifest"]["files"]["README.md"] = c.value;
        expectRefusal(testing::rewriteRecord(kit, record), "dudodozo-release.json",
                      "runtime payload member README.md has an invalid hash or mode");
    }
}

TEST(ServerIdentityHandshake, ADoubledSlashIsSkippedWhenTheMemberIsWalked) {
    TempDir dir;
    ServerKitSpec spec;
    spec.files["template//extra.js"] = {"// extra\n", false};
    auto kit = testing::writeServerKit(dir.str(), spec);
    auto identity = Handshake::selectedIdentity(kit.root, kit.compiled);
    EXPECT_TRUE(identity) << identity.error().detail();
}

TEST(ServerIdentityHandshake, RefusesAReleaseThisBuildWasNotMadeWith) {
    const std::string mismatch =
        "selected release does not match this shell's compiled identity or protocol range";
    TempDir dir;
    auto kit = testing::writeServerKit(dir.str());
    std::vector<std::function<void(CompiledReleaseIdentity&)>> edits = {
        [](auto& c) { c.sequence += 1; },
        [](auto& c) { c.releaseID = std::string(64, '0'); },
        [](auto& c) { c.payloadSHA256 = std::string(64, '0'); },
        [](auto& c) { c.manifestSHA256 = std::string(64, '0'); },
        [](auto& c) { c.shellServerProtocolMax = 2; },
        [](auto& c) { c.coordinatorABIMin = 2; },
    };
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE(i);
        ServerKit edited = kit;
        edits[i](edited.compiled);
        expectRefusal(edited, "dudodozo-release.json", mismatch);
    }
    // A range the build shares that does not admit protocol 1.
    TempDir other;
    ServerKitSpec spec;
    spec.shellServer = {2, 2};
    expectRefusal(testing::writeServerKit(other.str(), spec), "dudodozo-release.json", mismatch);
}

TEST(ServerIdentityHandshake, RefusesAPayloadDigestThatDoesNotCoverTheFiles) {
    TempDir dir;
    auto kit = testing::writeServerKit(dir.str());
    Json record = kit.record;
    record["payloadSHA256"] = sha256("another inventory");
    expectRefusal(testing::rewriteRecord(kit, record), "dudodozo-release.json",
                  "payload manifest digest does not match its file inventory");
}

TEST(ServerIdentityHandshake, RefusesPayloadFilesThatAreNotTheReleasedOnes) {
    const std::string unusable = "declared payload member is missing, non-regular or symbolic";
    const std::string mismatch = "bytes or executable mode do not match the selected release";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> edit;
        std::string member;
        std::string detail;
    };
    const Case cases[] = {
        {"missing", [](const auto& root) { std::filesystem::remove(root / "README.md"); },
         "README.md", unusable},
        {"edited", [](const auto& root) { testing::writeText(root / "README.md", "changed\n"); },
         "README.md", mismatch},
        {"link to a correct copy",
         [](const auto& root) {
             std::filesystem::rename(root / "README.md", root / "README.copy");
             std::filesystem::create_symlink("README.copy", root / "README.md");
         },
         "README.md", unusable},
        {"folder on the way is a link",
         [](const auto& root) {
             std::filesystem::rename(root / "template", root / "template.real");
             std::filesystem::create_symlink("template.real", root / "template");
         },
         "template/deck-runtime.js", unusable},
        {"a folder in place of a file",
         [](const auto& root) {
             std::filesystem::remove(root / "README.md");
             std::filesystem::create_directory(root / "README.md");
         },
         "README.md", unusable},
        {"executable bit lost",
         [](const auto& root) { ::chmod((root / "deck-serve.py").c_str(), 0644); }, "deck-serve.py",
         mismatch},
        {"executable bit gained",
         [](const auto& root) { ::chmod((root / "README.md").c_str(), 0744); }, "README.md",
         mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto kit = testing::writeServerKit(dir.str());
        c.edit(dir.path());
        expectRefusal(kit, c.member, c.detail);
    }
    // Only the group's execute bit still counts as executable.
    TempDir dir;
    auto kit = testing::writeServerKit(dir.str());
    ::chmod((dir / "deck-serve.py").c_str(), 0654);
    EXPECT_TRUE(Handshake::selectedIdentity(kit.root, kit.compiled));
}

TEST(ServerIdentityHandshake, RefusesAServerOrKitManifestThatDoesNotMatch) {
    {
        TempDir dir;
        ServerKitSpec spec;
        spec.files.erase("deck-serve.py");
        expectRefusal(testing::writeServerKit(dir.str(), spec), "deck-serve.py",
                      "member is absent from the runtime payload");
    }
    {
        TempDir dir;
        auto kit = testing::writeServerKit(dir.str());
        Json record = kit.record;
        record["components"]["deckServeSHA256"] = sha256("another server");
        expectRefusal(testing::rewriteRecord(kit, record), "deck-serve.py",
                      "bytes do not match the selected release manifest");
    }
    {
        TempDir dir;
        auto kit = testing::writeServerKit(dir.str());
        Json record = kit.record;
        record["components"]["templateContentSHA256"] = sha256("another template");
        expectRefusal(testing::rewriteRecord(kit, record), "template/kit-manifest.json",
                      "bytes or content digest do not match the selected release");
    }
    {
        TempDir dir;
        ServerKitSpec spec;
        spec.templateVersion = "";
        expectRefusal(testing::writeServerKit(dir.str(), spec), "template/kit-manifest.json",
                      "missing non-empty version");
    }
}

ServerProcessIdentity sampleIdentity() {
    return {1,
            1,
            2,
            std::string(64, 'a'),
            "0.9",
            12,
            std::string(64, 'b'),
            std::string(64, 'c'),
            std::string(64, 'd')};
}

Json identityJSON(const ServerProcessIdentity& id) {
    return {{"protocol", id.protocolVersion},
            {"protocolMin", id.protocolMin},
            {"protocolMax", id.protocolMax},
            {"serverSha256", id.serverSHA256},
            {"runtimeVersion", id.runtimeVersion},
            {"releaseSequence", id.releaseSequence},
            {"releaseID", id.releaseID},
            {"payloadSHA256", id.payloadSHA256},
            {"releaseManifestSHA256", id.releaseManifestSHA256}};
}

std::optional<platform::Bytes> bytesOf(const Json& reply) {
    return platform::toBytes(reply.dump());
}

TEST(ServerIdentityHandshakeClassify, VerifiesAMatchingReply) {
    const auto id = sampleIdentity();
    Json reply = {
        {"ok", true},
        {"decks", {"talk", "notes"}},
        {"deckPathSha256", {{"talk", std::string(64, '1')}, {"notes", std::string(64, '2')}}},
        {"identity", identityJSON(id)},
        {"unavailableDecks", Json::object()}};
    auto result = Handshake::classify(bytesOf(reply), id);
    EXPECT_EQ(result, ServerProbeResult::verified(
                          {"talk", "notes"}, id,
                          {{"talk", std::string(64, '1')}, {"notes", std::string(64, '2')}}));
    Json none = {{"ok", true},
                 {"decks", Json::array()},
                 {"deckPathSha256", Json::object()},
                 {"identity", identityJSON(id)}};
    EXPECT_EQ(Handshake::classify(bytesOf(none), id), ServerProbeResult::verified({}, id, {}));
    EXPECT_EQ(Handshake::classify(std::nullopt, id), ServerProbeResult::unreachable());
}

TEST(ServerIdentityHandshakeClassify, RefusesUnusableReplies) {
    const auto id = sampleIdentity();
    const Json good = {{"ok", true},
                       {"decks", {"talk"}},
                       {"deckPathSha256", {{"talk", std::string(64, '1')}}},
                       {"identity", identityJSON(id)}};
    const std::string notOk = "response is not ok JSON";
    const std::string decks = "decks is missing or is not a string array";
    const std::string digests = "deckPathSha256 must contain one canonical path digest per deck";
    const std::string identity =
        "protocol range, server/runtime, release, payload or manifest identity is missing or "
        "invalid";
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::string detail;
    };
    const Case cases[] = {
        {"ok false", [](Json& r) { r["ok"] = false; }, notOk},
        {"ok as text", [](Json& r) { r["ok"] = "true"; }, notOk},
        {"empty object", [](Json& r) { r = Json::object(); }, notOk},
        {"array", [](Json& r) { r = Json::array({1}); }, notOk},
        {"no decks", [](Json& r) { r.erase("decks"); }, decks},
        {"deck not text", [](Json& r) { r["decks"] = {1}; }, decks},
        {"slug twice",
         [](Json& r) {
             r["decks"] = {"talk", "talk"};
         },
         digests},
        {"digest missing", [](Json& r) { r["deckPathSha256"] = Json::object(); }, digests},
        {"extra digest", [](Json& r) { r["deckPathSha256"]["other"] = std::string(64, '2'); },
         digests},
        {"upper-case digest", [](Json& r) { r["deckPathSha256"]["talk"] = std::string(64, 'A'); },
         digests},
        {"no identity", [](Json& r) { r.erase("identity"); }, identity},
        {"protocol below min", [](Json& r) { r["identity"]["protocol"] = 0; }, identity},
        {"min above protocol", [](Json& r) { r["identity"]["protocolMin"] = 2; }, identity},
        {"empty runtime", [](Json& r) { r["identity"]["runtimeVersion"] = ""; }, identity},
        {"sequence 0", [](Json& r) { r["identity"]["releaseSequence"] = 0; }, identity},
        {"bad server digest", [](Json& r) { r["identity"]["serverSha256"] = "x"; }, identity},
        {"SHA256 spelled Sha256",
         [](Json& r) {
             r["identity"]["payloadSha256"] = r["identity"]["payloadSHA256"];
             r["identity"].erase("payloadSHA256");
         },
         identity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json reply = good;
        c.edit(reply);
        EXPECT_EQ(Handshake::classify(bytesOf(reply), id),
                  ServerProbeResult::refused(ServerIdentityRefusal::malformedPing(c.detail)));
    }
    for (std::string body : {"", "not json", "{\"ok\":true"}) {
        EXPECT_EQ(Handshake::classify(platform::toBytes(body), id),
                  ServerProbeResult::refused(ServerIdentityRefusal::malformedPing(notOk)));
    }
}

TEST(ServerIdentityHandshakeClassify, AnotherRuntimeVersionIsAnotherBuild) {
    const auto expected = sampleIdentity();
    auto running = expected;
    running.runtimeVersion = "1.0";
    Json reply = {{"ok", true},
                  {"decks", Json::array()},
                  {"deckPathSha256", Json::object()},
                  {"identity", identityJSON(running)}};
    auto result = Handshake::classify(bytesOf(reply), expected);
    ASSERT_EQ(result.kind, ServerProbeResult::Kind::refused);
    EXPECT_EQ(*result.refusal, ServerIdentityRefusal::incompatible(expected, running));
    EXPECT_EQ(result.refusal->code(), "server-identity-mismatch");
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
    EXPECT_EQ(result.refusal->detail(),
              "selected kit: protocol 1 [1-2], release 12 " + b + ", payload " + c + ", manifest " +
                  d + ", server SHA256 " + a + ", runtime 0.9\n" +
                  "running process: protocol 1 [1-2], release 12 " + b + ", payload " + c +
                  ", manifest " + d + ", server SHA256 " + a + ", runtime 1.0");
}

TEST(ServerIdentityHandshake, CanonicalDeckPathsResolveLinksWhenTheFolderExists) {
    TempDir dir;
    std::filesystem::create_directories(dir / "decks/talk");
    std::filesystem::create_directory_symlink(dir / "decks", dir / "link");
    const std::string real = platform::paths::resolveSymlinks((dir / "decks/talk").string());
    EXPECT_EQ(Handshake::canonicalDeckPath((dir / "link/./talk/").string()), real);
    EXPECT_EQ(Handshake::canonicalDeckPathSHA256((dir / "link/talk").string()), sha256(real));
    // A missing folder keeps its links but loses "." and "..".
    EXPECT_EQ(Handshake::canonicalDeckPath((dir / "link/gone/../gone2/.").string()),
              (dir / "link/gone2").string());
}

}  // namespace
}  // namespace dudodozo
