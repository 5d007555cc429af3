// Release digests and the verification of toolkit folders.
#include <algorithm>

#include "deckservice/DudodozoAISetup.h"
#include "install/KitInstaller.h"
#include "platform/Crypto.h"
#include "platform/FsTree.h"
#include "platform/HexText.h"
#include "platform/PathText.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace fs = platform::fs;
using platform::Json;

namespace {

constexpr const char* kInconsistent = "incomplete or inconsistent release identity";

KitInstallFailure manifestFailure(std::string detail) {
    return KitInstallFailure(KitInstallOperation::manifest, KitInstaller::kReleaseRecordName,
                             std::move(detail));
}

bool isLowerHex64(const std::string& text) {
    return platform::isHexText(text, 64);
}

std::string digestOf(const Json& binding) {
    // Writing these bindings cannot fail: every string in them came from a parsed document.
    auto text = platform::writeJson(binding, KitInstaller::templateContentEncodingOptions());
    return platform::sha256Hex(platform::asBytes(text ? *text : std::string()));
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return text;
}

// The extension of the last component as a path's extension is read: nothing for a name that
// only begins with a dot.
std::string pathExtension(const std::string& path) {
    std::string last = fs::lastComponent(path);
    std::size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

bool releaseIsConsistent(const KitReleaseIdentity& id) {
    const auto& files = id.runtimeManifest.files;
    if (!id.runtimeProfile) {
        auto serve = files.find("deck-serve.py");
        if (!id.components.deckServeSHA256 || serve == files.end() ||
            serve->second.sha256 != *id.components.deckServeSHA256) {
            return false;
        }
    } else if (*id.runtimeProfile == "mac") {
        if (id.components.deckServeSHA256) return false;
        for (const auto& [path, member] : files) {
            std::string ext = lowercased(pathExtension(path));
            if (ext == "py" || ext == "pyc" || ext == "pyo" || ext == "pyw") return false;
            std::string last = fs::lastComponent(path);
            if (last == "new-deck.sh" || last == "install.sh") return false;
            for (const auto& component : platform::pathComponentsKeepingEmpty(path)) {
                if (component == "launchd") return false;
            }
        }
    } else {
        return false;
    }
    if (id.schema != 1 || id.runtimeManifest.schema != 1 || id.releaseSequence == 0) return false;
    if (id.channel != "stable" && id.channel != "development") return false;
    for (const auto* range : {&id.pairProtocol.shellServer, &id.pairProtocol.coordinatorABI}) {
        if (range->min < 1 || range->min > range->max) return false;
    }
    if (!isLowerHex64(id.releaseID) || id.releaseID != KitInstaller::releaseDigest(id)) {
        return false;
    }
    if (!isLowerHex64(id.payloadSHA256)) return false;
    for (const auto& [path, member] : files) {
        if (path.empty() || path.front() == '/') return false;
        for (const auto& component : platform::pathComponentsKeepingEmpty(path)) {
            if (component == "..") return false;
        }
        if (!isLowerHex64(member.sha256)) return false;
        if (member.mode != 420 && member.mode != 493) return false;
    }
    if (!isLowerHex64(id.components.shellSourceABI) ||
        !isLowerHex64(id.components.templateContentSHA256)) {
        return false;
    }
    return KitInstaller::payloadDigest(files) == id.payloadSHA256;
}

std::string joined(const std::string& root, const std::string& relative) {
    return root.back() == '/' ? root + relative : root + "/" + relative;
}

KitInstallFailure inventoryFailure(KitInstallOperation operation, const std::string& root,
                                   const char* opening, std::string_view diagnostic = {}) {
    return KitInstallFailure::keepingCopies(
        operation, root, std::string(opening) + std::string(kKeepCopiesAdvice), diagnostic);
}

}  // namespace

platform::Result<KitInstaller::TemplateManifest> KitInstaller::TemplateManifest::decode(
    platform::ByteView bytes) {
    auto json = platform::parseJson(bytes);
    if (!json) return platform::fail(json.error());
    auto files = json->find("files");
    auto version = platform::stringMember(*json, "version");
    if (files == json->end() || !files->is_object() || !version) {
        return platform::fail(platform::Error::other("template manifest lacks files or version"));
    }
    TemplateManifest manifest;
    for (const auto& [name, value] : files->items()) {
        if (!value.is_string()) {
            return platform::fail(platform::Error::other("template manifest entry is not text"));
        }
        manifest.files.emplace(name, value.get<std::string>());
    }
    manifest.version = *version;
    return manifest;
}

platform::JsonWriteOptions KitInstaller::templateContentEncodingOptions() {
    return platform::JsonWriteOptions{.prettyPrinted = false, .escapeSlashes = false};
}

std::string KitInstaller::payloadDigest(const std::map<std::string, KitPayloadMember>& files) {
    Json table = Json::object();
    for (const auto& [path, member] : files)
        table[path] = toJSON(member);
    return digestOf(Json{{"files", table}, {"schema", 1}});
}

std::string KitInstaller::releaseDigest(const KitReleaseIdentity& identity) {
    Json binding = identity.toJSON();
    binding.erase("releaseID");
    return digestOf(binding);
}

std::string KitInstaller::templateContentDigest(const std::map<std::string, std::string>& files) {
    Json table = Json::object();
    for (const auto& [name, value] : files)
        table[name] = value;
    return digestOf(Json{{"files", table}, {"schema", 1}});
}

std::string KitInstaller::manifestDigest(platform::ByteView releaseRecordBytes) {
    return platform::sha256Hex(releaseRecordBytes);
}

const std::set<std::string>& KitInstaller::incidentalInventoryNames() {
    static const std::set<std::string> names{".DS_Store", "__pycache__"};
    return names;
}

bool KitInstaller::isIncidental(const std::string& relativePath) {
    for (const auto& component : platform::pathComponentsKeepingEmpty(relativePath)) {
        if (incidentalInventoryNames().count(component) != 0) return true;
    }
    return false;
}

KitResult<KitReleaseIdentity> KitInstaller::release(const std::string& root) {
    auto bytes = readKitFile(joined(root, kReleaseRecordName), kMaxKitRecordBytes);
    if (!bytes) return failKit(manifestFailure(bytes.error().message));
    auto identity = KitReleaseIdentity::decode(*bytes);
    if (!identity) return failKit(manifestFailure("invalid JSON: " + identity.error().message));
    if (!releaseIsConsistent(*identity)) return failKit(manifestFailure(kInconsistent));
    return *identity;
}

KitResult<std::string> KitInstaller::relativePayloadMemberPath(const std::string& canonicalRoot,
                                                               const std::string& canonicalMember) {
    std::string prefix = canonicalRoot;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (canonicalMember.compare(0, prefix.size(), prefix) == 0) {
        std::string rest = canonicalMember.substr(prefix.size());
        if (rest.empty()) {
            return failKit(KitInstallFailure(KitInstallOperation::validate, canonicalMember,
                                             "payload member has no relative identity"));
        }
        return rest;
    }
    return failKit(KitInstallFailure(KitInstallOperation::validate, canonicalMember,
                                     "payload member resolves outside its canonical root"));
}

KitResult<std::string> KitInstaller::validate(const std::string& root,
                                              const KitReleaseIdentity& identity,
                                              KitFileManager& fm, bool allowIncidentalInventory) {
    std::string canonicalRoot = platform::paths::resolveSymlinks(root);
    auto entries = fm.enumerateTree(root);
    if (!entries) {
        if (!fm.fileExists(root)) {
            return failKit(
                KitInstallFailure(KitInstallOperation::validate, root, "cannot enumerate payload"));
        }
        return failKit(KitInstallFailure(KitInstallOperation::validate, root,
                                         "payload enumeration failed: " + entries.error().message));
    }
    const auto& listed = identity.runtimeManifest.files;
    std::map<std::string, KitPayloadMember> recorded;
    for (const auto& entry : *entries) {
        std::string itemPath = joined(root, entry.relativePath);
        auto relative =
            relativePayloadMemberPath(canonicalRoot, platform::paths::resolveSymlinks(itemPath));
        if (!relative) return failKit(relative.error());
        if (entry.status.isSymlink()) {
            return failKit(KitInstallFailure(KitInstallOperation::validate, *relative,
                                             "symbolic links are not allowed"));
        }
        if (!entry.status.isRegular() && !entry.status.isDirectory()) {
            return failKit(KitInstallFailure(KitInstallOperation::validate, *relative,
                                             "unsupported payload node type"));
        }
        if (*relative == kReleaseRecordName) continue;
        if (allowIncidentalInventory && listed.count(*relative) == 0 && isIncidental(*relative)) {
            continue;
        }
        if (!entry.status.isRegular()) continue;
        auto bytes = fm.contents(itemPath);
        if (!bytes) return failKit(bytes.error());
        recorded.emplace(*relative, KitPayloadMember{platform::sha256Hex(*bytes),
                                                     kitMemberMode(entry.status.permissions())});
    }

    if (recorded != listed) {
        auto fail = [&](std::string detail) {
            return failKit(
                KitInstallFailure(KitInstallOperation::validate, root, std::move(detail)));
        };
        for (const auto& [path, member] : listed) {
            if (recorded.count(path) == 0) return fail("missing " + path);
        }
        for (const auto& [path, member] : recorded) {
            if (listed.count(path) == 0) return fail("unexpected " + path);
        }
        for (const auto& [path, member] : listed) {
            if (recorded.at(path) != member) return fail("digest differs " + path);
        }
        return fail("file table differs");
    }

    auto manifestBytes = readKitFile(joined(root, kTemplateManifestPath), kMaxKitRecordBytes);
    auto manifest = manifestBytes
                        ? TemplateManifest::decode(*manifestBytes)
                        : platform::Result<TemplateManifest>(platform::fail(manifestBytes.error()));
    if (!manifest || manifest->version.empty() ||
        templateContentDigest(manifest->files) != identity.components.templateContentSHA256) {
        return failKit(KitInstallFailure(KitInstallOperation::validate, kTemplateManifestPath,
                                         "template content identity differs"));
    }
    return manifest->version;
}

KitResult<KitReleaseIdentity> KitInstaller::verifiedRelease(const std::string& root,
                                                            bool installed) {
    auto identity = release(root);
    if (!identity) return identity;
    auto version = validate(root, *identity, KitFileManager::defaultManager(), installed);
    if (!version) return failKit(version.error());
    return identity;
}

KitResult<KitInstaller::InstalledRelease> KitInstaller::inspectInstalled(const std::string& root,
                                                                         KitFileManager& fm) {
    auto identity = release(root);
    if (!identity) return failKit(identity.error());
    auto version = validate(root, *identity, fm, true);
    if (!version) return failKit(version.error());
    auto bytes = readKitFile(joined(root, kReleaseRecordName), kMaxKitRecordBytes);
    if (!bytes) return failKit(bytes.error());
    return InstalledRelease{*identity, manifestDigest(*bytes)};
}

std::optional<KitReleaseIdentity> KitInstaller::installedOrderingClaim(const std::string& root) {
    auto identity = release(root);
    if (!identity) return std::nullopt;
    return *identity;
}

KitResult<std::string> KitInstaller::verifiedNativeRuntime(
    const std::string& root, std::uint64_t expectedSequence, const std::string& expectedReleaseID,
    const std::string& expectedPayloadSHA256, const std::string& expectedManifestSHA256,
    const KitProtocolRange& expectedCoordinatorABI) {
    auto identity = release(root);
    if (!identity) return failKit(identity.error());
    const char* differs = "native release differs from the compiled identity";
    if (identity->runtimeProfile != std::optional<std::string>("mac") ||
        identity->releaseSequence != expectedSequence || identity->releaseID != expectedReleaseID ||
        identity->payloadSHA256 != expectedPayloadSHA256 ||
        identity->pairProtocol.coordinatorABI != expectedCoordinatorABI) {
        return failKit(manifestFailure(differs));
    }
    std::string recordPath = joined(root, kReleaseRecordName);
    auto before = readKitFile(recordPath, kMaxKitRecordBytes);
    if (!before) return failKit(before.error());
    if (manifestDigest(*before) != expectedManifestSHA256) return failKit(manifestFailure(differs));
    auto version = validate(root, *identity, KitFileManager::defaultManager(), true);
    if (!version) return version;
    auto after = readKitFile(recordPath, kMaxKitRecordBytes);
    if (!after) return failKit(after.error());
    if (manifestDigest(*after) != expectedManifestSHA256) {
        return failKit(manifestFailure("native release changed during verification"));
    }
    return version;
}

KitResult<void> KitInstaller::requireKnownInventory(
    const std::string& root, const std::optional<KitReleaseIdentity>& identity,
    KitInstallOperation operation, KitFileManager& fm) {
    constexpr const char* kUnidentified =
        "corvantis could not identify this existing toolkit folder.";
    auto rootStatus = fs::statAt(AT_FDCWD, root);
    if (!rootStatus || !rootStatus->isDirectory()) {
        return failKit(inventoryFailure(operation, root, kUnidentified));
    }
    std::optional<KitReleaseIdentity> release = identity;
    if (!release) {
        auto own = KitInstaller::release(root);
        if (!own) return failKit(inventoryFailure(operation, root, kUnidentified));
        release = *own;
    }
    const auto& members = release->runtimeManifest.files;
    std::set<std::string> allowedDirectories;
    for (const auto& [path, member] : members) {
        std::string ancestor = fs::deletingLastComponent(path);
        while (!ancestor.empty() && ancestor != "." && ancestor != "/") {
            allowedDirectories.insert(ancestor);
            ancestor = fs::deletingLastComponent(ancestor);
        }
    }
    std::string canonicalRoot = platform::paths::standardize(root);
    auto entries = fm.enumerateTree(root);
    if (!entries) {
        if (!fm.contentsOfDirectory(root)) {
            return failKit(inventoryFailure(
                operation, root, "corvantis could not check the existing toolkit files."));
        }
        return failKit(inventoryFailure(
            operation, root, "corvantis could not finish checking the existing toolkit files."));
    }
    for (const auto& entry : *entries) {
        auto relative =
            relativePayloadMemberPath(canonicalRoot, joined(canonicalRoot, entry.relativePath));
        if (!relative) return failKit(relative.error());
        const auto& status = entry.status;
        if (!status.isRegular() && !status.isDirectory()) {
            return failKit(inventoryFailure(
                operation, root, "The toolkit contains an item corvantis cannot safely replace.",
                *relative));
        }
        if (status.isRegular() && *relative == kReleaseRecordName) continue;
        bool member = members.count(*relative) != 0;
        if (!member && isIncidental(*relative)) continue;
        if (status.isDirectory() ? allowedDirectories.count(*relative) != 0 : member) continue;
        return failKit(inventoryFailure(
            operation, root,
            "The toolkit contains extra files or folders that corvantis did not install.",
            *relative));
    }
    return {};
}

}  // namespace dudodozo
