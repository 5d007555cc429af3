#include "deckservice/server/ServerKitFixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/DudodozoAISetup.h"
#include "support/TempDir.h"

namespace dudodozo::testing {
namespace {

using platform::Json;

std::string sha256(const std::string& text) {
    return DudodozoAISetup::sha256(platform::asBytes(text));
}

void writeFile(const std::string& path, const std::string& content, bool executable) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeText(path, content);
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string recordBytes(const Json& record) {
    auto text = platform::writeJson(record, {.prettyPrinted = true, .escapeSlashes = false});
    EXPECT_TRUE(text.has_value());
    return text.value_or("") + "\n";
}

}  // namespace

CompiledReleaseIdentity compiledFor(const Json& record, const std::string& bytes) {
    auto range = [&](const char* name, const char* bound) {
        return record.at("pairProtocol").at(name).at(bound).get<std::int64_t>();
    };
    return CompiledReleaseIdentity{
        .schema = record.at("schema").get<std::int64_t>(),
        .sequence = record.at("releaseSequence").get<std::uint64_t>(),
        .releaseID = record.at("releaseID").get<std::string>(),
        .payloadSHA256 = record.at("payloadSHA256").get<std::string>(),
        .manifestSHA256 = sha256(bytes),
        .shellServerProtocolMin = range("shellServer", "min"),
        .shellServerProtocolMax = range("shellServer", "max"),
        .coordinatorABIMin = range("coordinatorABI", "min"),
        .coordinatorABIMax = range("coordinatorABI", "max"),
    };
}

std::string deckServeSource() {
    static const std::string source =
        readText(std::string(CORVANTIS_SOURCE_DIR) + "/toolkit/deck-serve.py");
    return source;
}

std::string canonicalSHA256(const Json& value) {
    auto text = platform::writeJson(value, {.prettyPrinted = false, .escapeSlashes = false});
    EXPECT_TRUE(text.has_value());
    return sha256(text.value_or(""));
}

ServerKit writeServerKit(const std::string& folder, const ServerKitSpec& spec) {
    std::filesystem::create_directories(folder);
    Json templateFiles = Json::object();
    Json files = Json::object();
    for (const auto& [path, file] : spec.files) {
        writeFile(folder + "/" + path, file.first, file.second);
        if (path.starts_with("template/")) templateFiles[path.substr(9)] = sha256(file.first);
        files[path] = {{"mode", file.second ? 493 : 420}, {"sha256", sha256(file.first)}};
    }
    const std::string manifest =
        recordBytes(Json{{"files", templateFiles}, {"version", spec.templateVersion}});
    writeFile(folder + "/template/kit-manifest.json", manifest, false);
    files["template/kit-manifest.json"] = {{"mode", 420}, {"sha256", sha256(manifest)}};

    auto range = [](std::pair<int, int> r) { return Json{{"min", r.first}, {"max", r.second}}; };
    const auto server = spec.files.find("deck-serve.py");
    Json record = {
        {"channel", spec.channel},
        {"components",
         {{"deckServeSHA256", sha256(server == spec.files.end() ? "" : server->second.first)},
          {"shellSourceABI", sha256("fixture")},
          {"templateContentSHA256",
           canonicalSHA256(Json{{"files", templateFiles}, {"schema", 1}})}}},
        {"pairProtocol",
         {{"coordinatorABI", range(spec.coordinatorABI)},
          {"shellServer", range(spec.shellServer)}}},
        {"payloadSHA256", canonicalSHA256(Json{{"files", files}, {"schema", 1}})},
        {"releaseSequence", spec.sequence},
        {"runtimeManifest", {{"files", files}, {"schema", 1}}},
        {"schema", 1},
    };
    record["releaseID"] = canonicalSHA256(record);
    ServerKit kit{folder, {}, record};
    return rewriteRecord(kit, record);
}

ServerKit rewriteRecord(const ServerKit& kit, const Json& record) {
    const std::string bytes = recordBytes(record);
    writeFile(kit.root + "/dudodozo-release.json", bytes, false);
    ServerKit out{kit.root, kit.compiled, record};
    out.compiled.manifestSHA256 = sha256(bytes);
    // A record a test broke on purpose keeps the earlier values beside the new manifest digest.
    try {
        out.compiled = compiledFor(record, bytes);
    } catch (const Json::exception&) {
    }
    return out;
}

}  // namespace dudodozo::testing
