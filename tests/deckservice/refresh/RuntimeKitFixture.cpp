#include "deckservice/refresh/RuntimeKitFixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "deckservice/refresh/NativeRuntimeVerifier.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace dudodozo::testing {

using platform::Json;
namespace stdfs = std::filesystem;

KitFiles defaultRuntimeFiles() {
    return {
        {"template/deck-runtime.js", {"// runtime v1\n", false}},
        {"template/styles/deck.css", {"body { margin: 0 }\n", false}},
        {"template/tools/run.sh", {"#!/bin/bash\necho run\n", true}},
        {"template/deck-langs.json",
         {"{\"en\": {\"label\": \"English\", \"file\": \"presenter-notes-EN.md\", \"fields\": "
          "[]}}\n",
          false}},
    };
}

std::string sha256Text(const std::string& text) {
    return platform::sha256Hex(platform::asBytes(text));
}

void writeFile(const stdfs::path& path, const std::string& content, int mode) {
    stdfs::create_directories(path.parent_path());
    writeText(path, content);
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

int modeOf(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

RuntimeKit writeRuntimeKit(const std::string& folder, const KitFiles& files,
                           const std::string& version) {
    ServerKitSpec spec;
    spec.files = files;
    spec.templateVersion = version;
    ServerKit kit = writeServerKit(folder, spec);
    return RuntimeKit{kit.root, kit.compiled.manifestSHA256, kit.record};
}

std::string rewriteRelease(RuntimeKit& kit, const Json& record) {
    ServerKit server{kit.root, {}, kit.record};
    ServerKit out = rewriteRecord(server, record);
    kit.record = record;
    kit.releaseSHA256 = out.compiled.manifestSHA256;
    return kit.releaseSHA256;
}

std::string stampText(const std::string& version, const std::map<std::string, std::string>& files,
                      const std::map<std::string, int>& modes) {
    Json stamp = {{"version", version}, {"files", files}, {"modes", modes}};
    auto text = platform::writeJson(stamp, {.prettyPrinted = true, .escapeSlashes = false});
    EXPECT_TRUE(text.has_value());
    return text.value_or("") + "\n";
}

void installRuntime(const RuntimeKit& kit, const std::string& deck) {
    stdfs::create_directories(deck);
    auto manifest = platform::parseJson(readText(kit.root + "/template/kit-manifest.json"));
    ASSERT_TRUE(manifest);
    std::map<std::string, std::string> files;
    std::map<std::string, int> modes;
    for (const auto& [name, sha] : manifest->at("files").items()) {
        if (!NativeRuntimeVerifier::includesNativeTemplateMember(name)) continue;
        const std::string source = kit.root + "/template/" + name;
        const int mode = modeOf(source);
        writeFile(stdfs::path(deck) / name, readText(source), mode);
        files[name] = sha.get<std::string>();
        modes[name] = RuntimeRules::reducedMode(static_cast<std::uint32_t>(mode));
    }
    writeFile(stdfs::path(deck) / ".dudodozo.json",
              stampText(manifest->at("version").get<std::string>(), files, modes));
}

}  // namespace dudodozo::testing
