#include "install/KitFixture.h"

#include <filesystem>

#include <sys/stat.h>

#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace dudodozo::testing {
namespace stdfs = std::filesystem;
using platform::Json;

namespace {

std::map<std::string, std::pair<std::string, bool>> filesOf(const KitSpec& spec) {
    auto files = spec.files;
    if (!spec.runtimeProfile && files.count("deck-serve.py") == 0) {
        files["deck-serve.py"] = {"# server\n", true};
    }
    return files;
}

}  // namespace

void resign(KitReleaseIdentity& identity) {
    identity.payloadSHA256 = KitInstaller::payloadDigest(identity.runtimeManifest.files);
    identity.releaseID = KitInstaller::releaseDigest(identity);
}

KitReleaseIdentity identityFor(const KitSpec& spec, const std::string& folder) {
    KitReleaseIdentity id;
    id.schema = 1;
    id.channel = spec.channel;
    id.releaseSequence = spec.sequence;
    id.pairProtocol = KitPairProtocol{{1, 1}, {1, 1}};
    id.runtimeManifest.schema = 1;
    id.runtimeProfile = spec.runtimeProfile;
    std::map<std::string, std::string> templateFiles;
    for (const auto& [path, content] : filesOf(spec)) {
        std::string digest = platform::sha256Hex(platform::asBytes(content.first));
        id.runtimeManifest.files[path] = KitPayloadMember{digest, content.second ? 493 : 420};
        if (path.rfind("template/", 0) == 0) templateFiles[path.substr(9)] = digest;
    }
    std::string manifest = readText(stdfs::path(folder) / KitInstaller::kTemplateManifestPath);
    id.runtimeManifest.files[KitInstaller::kTemplateManifestPath] =
        KitPayloadMember{platform::sha256Hex(platform::asBytes(manifest)), 420};
    if (!spec.runtimeProfile) {
        id.components.deckServeSHA256 = id.runtimeManifest.files.at("deck-serve.py").sha256;
    }
    id.components.shellSourceABI = std::string(64, 'a');
    id.components.templateContentSHA256 = KitInstaller::templateContentDigest(templateFiles);
    resign(id);
    return id;
}

std::string writeRecord(const std::string& folder, const KitReleaseIdentity& identity, bool pretty,
                        const Json& extraKeys) {
    Json record = identity.toJSON();
    for (const auto& [key, value] : extraKeys.items())
        record[key] = value;
    auto text = platform::writeJson(record, {.prettyPrinted = pretty, .escapeSlashes = false});
    writeText(stdfs::path(folder) / KitInstaller::kReleaseRecordName, *text);
    return platform::sha256Hex(platform::asBytes(*text));
}

KitInstaller::ReleaseSnapshot writeKit(const std::string& folder, const KitSpec& spec) {
    stdfs::create_directories(folder);
    std::map<std::string, std::string> templateFiles;
    for (const auto& [path, content] : filesOf(spec)) {
        stdfs::path file = stdfs::path(folder) / path;
        stdfs::create_directories(file.parent_path());
        writeText(file, content.first);
        ::chmod(file.c_str(), content.second ? 0755 : 0644);
        if (path.rfind("template/", 0) == 0) {
            templateFiles[path.substr(9)] = platform::sha256Hex(platform::asBytes(content.first));
        }
    }
    Json manifest = Json{{"files", Json::object()}, {"version", spec.templateVersion}};
    for (const auto& [name, digest] : templateFiles)
        manifest["files"][name] = digest;
    stdfs::create_directories(stdfs::path(folder) / "template");
    writeText(stdfs::path(folder) / KitInstaller::kTemplateManifestPath,
              *platform::writeJson(manifest));
    ::chmod((stdfs::path(folder) / KitInstaller::kTemplateManifestPath).c_str(), 0644);
    KitReleaseIdentity identity = identityFor(spec, folder);
    std::string digest = writeRecord(folder, identity, false, spec.extraRecordKeys);
    return KitInstaller::ReleaseSnapshot{identity, digest};
}

}  // namespace dudodozo::testing
