#include "deckservice/refresh/NativeRuntimeVerifier.h"

#include <fcntl.h>

#include <vector>

#include "deckservice/refresh/NativeRuntimeVerifierInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/FsInspect.h"
#include "platform/PathText.h"
#include "platform/Paths.h"

namespace dudodozo::NativeRuntimeVerifier {
namespace {

namespace fs = platform::fs;
using platform::Json;

constexpr const char* kReleaseRecord = "dudodozo-release.json";
constexpr const char* kKitManifest = "template/kit-manifest.json";
constexpr const char* kStamp = ".dudodozo.json";
constexpr const char* kLegacyStamp = ".deck-kit.json";
constexpr const char* kMarker = ".dudodozo-runtime-syncing";
constexpr const char* kLanguageTable = "deck-langs.json";

std::unexpected<VerificationFailure> failure(std::string detail) {
    return std::unexpected(VerificationFailure{std::move(detail)});
}

// The fields a read compares before and after: device, inode, mode, size and both times.
bool sameFile(const fs::FileStatus& a, const fs::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.size == b.size &&
           a.modified == b.modified && a.changed == b.changed;
}

// Nothing at name below rootFD, looked up without following a link; a failed look-up other than
// "no such file" counts as something there.
bool nothingAt(int rootFD, const char* name) {
    auto status = fs::statAt(rootFD, name);
    return !status && status.error().code == ENOENT;
}

Verified<Json> parsed(const platform::Bytes& bytes) {
    auto json = platform::parseJson(bytes);
    if (!json) return failure(json.error().message);
    return std::move(*json);
}

std::string evidenceValue(const std::string& sha256, int mode) {
    return sha256 + ":" + std::to_string(mode);
}

}  // namespace

bool safeRelativePath(std::string_view path) {
    return RuntimeRules::safeRelativePath(path);
}

bool isLegacyAuthoringMember(std::string_view name) {
    return RuntimeRules::isLegacyAuthoringMember(name);
}

bool includesNativeTemplateMember(std::string_view name) {
    return name != "kit-manifest.json" && !isLegacyAuthoringMember(name);
}

std::string digestMap(const std::map<std::string, std::string>& map) {
    return RuntimeRules::digestMap(map);
}

Verified<OpenRoot> openCanonicalRoot(const std::string& path, const std::string& label) {
    std::string location =
        platform::paths::absoluteStandardized(platform::paths::expandTilde(path));
    auto real = fs::realPath(location);
    if (!real) return failure(label + " cannot be resolved");
    auto fd = fs::open(*real, O_RDONLY | O_DIRECTORY);
    if (!fd) return failure(label + " cannot be opened exactly");
    auto status = fs::fstat(fd->get());
    if (!status || !status->isDirectory()) return failure(label + " is not a stable directory");
    return OpenRoot{std::move(*fd),
                    RootIdentity{*real, status->device, status->inode, status->modified.seconds,
                                 status->modified.nanoseconds, status->changed.seconds,
                                 status->changed.nanoseconds}};
}

Verified<RegularFile> readRegular(int rootFD, const std::string& relativePath,
                                  const std::string& label) {
    if (!safeRelativePath(relativePath)) return failure(label + " has an unsafe relative path");
    auto names = platform::pathComponents(relativePath);
    auto folder = fs::duplicate(rootFD);
    if (!folder) return failure(label + " root descriptor cannot be retained");
    if (names.empty()) return failure(label + " has no file name");
    fs::UniqueFd current = std::move(*folder);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = fs::openAt(current.get(), names[i], O_RDONLY | O_DIRECTORY);
        if (!next) return failure(label + " has an unavailable directory component");
        current = std::move(*next);
    }
    const std::string& leaf = names.back();
    auto file = fs::openAt(current.get(), leaf, O_RDONLY);
    if (!file) return failure(label + " is missing, symbolic or unreadable");
    auto first = fs::fstat(file->get());
    if (!first || !first->isRegular() || first->size < 0)
        return failure(label + " is not a regular file");
    auto bytes = fs::readAll(file->get());
    if (!bytes) return failure(label + " could not be read completely");
    auto second = fs::fstat(file->get());
    auto named = fs::statAt(current.get(), leaf);
    if (!second || !named || !sameFile(*first, *second) || !sameFile(*first, *named) ||
        static_cast<std::int64_t>(bytes->size()) != first->size) {
        return failure(label + " changed while it was read");
    }
    return RegularFile{std::move(*bytes), RuntimeRules::reducedMode(first->mode)};
}

Verified<> validateReleaseRecord(const Json* entry, const std::string& expectedSHA256,
                                 int expectedMode, const std::string& label) {
    const auto refused = [&] { return failure(label + " fails release byte/mode validation"); };
    if (entry == nullptr || !entry->is_object()) return refused();
    auto sha = platform::stringMember(*entry, "sha256");
    if (!sha || *sha != expectedSHA256) return refused();
    auto mode = RuntimeRules::jsonInteger(RuntimeRules::member(*entry, "mode"));
    if (!mode || *mode != expectedMode) return refused();
    return {};
}

Verified<CanonicalRuntime> captureCanonicalRuntime(
    int rootFD, const std::string& expectedReleaseManifestSHA256) {
    auto manifestFile = readRegular(rootFD, kKitManifest, "kit manifest");
    if (!manifestFile) return std::unexpected(manifestFile.error());
    auto releaseFile = readRegular(rootFD, kReleaseRecord, "release manifest");
    if (!releaseFile) return std::unexpected(releaseFile.error());
    const std::string releaseSHA256 = platform::sha256Hex(releaseFile->bytes);
    if (releaseSHA256 != expectedReleaseManifestSHA256)
        return failure("dudodozo-release.json no longer matches the selected release identity");

    auto manifest = parsed(manifestFile->bytes);
    const Json* version = manifest ? RuntimeRules::member(*manifest, "version") : nullptr;
    const Json* manifestFiles = manifest ? RuntimeRules::member(*manifest, "files") : nullptr;
    if (!version || !version->is_string() || version->get<std::string>().empty() ||
        !manifestFiles || !manifestFiles->is_object() || manifestFiles->empty()) {
        return failure("template/kit-manifest.json has an invalid schema");
    }
    auto release = parsed(releaseFile->bytes);
    const Json* runtime = release ? RuntimeRules::member(*release, "runtimeManifest") : nullptr;
    const Json* table = runtime ? RuntimeRules::member(*runtime, "files") : nullptr;
    if (!runtime || !runtime->is_object() || runtime->empty() || !table || !table->is_object())
        return failure("dudodozo-release.json has no runtime file table");

    const std::string manifestSHA256 = platform::sha256Hex(manifestFile->bytes);
    if (auto valid = validateReleaseRecord(RuntimeRules::member(*table, kKitManifest),
                                           manifestSHA256, manifestFile->mode, kKitManifest);
        !valid) {
        return std::unexpected(valid.error());
    }
    std::map<std::string, std::string> evidence{
        {kReleaseRecord, evidenceValue(releaseSHA256, releaseFile->mode)},
        {kKitManifest, evidenceValue(manifestSHA256, manifestFile->mode)},
    };
    CanonicalRuntime canonical;
    canonical.version = version->get<std::string>();
    canonical.manifestSHA256 = manifestSHA256;
    // An object's members come in ascending key order.
    for (const auto& [name, value] : manifestFiles->items()) {
        if (!safeRelativePath(name) || !value.is_string() ||
            !RuntimeRules::isSHA256Text(value.get<std::string>())) {
            return failure("kit manifest entry is invalid: " + name);
        }
        const std::string path = "template/" + name;
        auto member = readRegular(rootFD, path, "kit member " + name);
        if (!member) return std::unexpected(member.error());
        const std::string sha = platform::sha256Hex(member->bytes);
        if (sha != value.get<std::string>())
            return failure("kit member " + name + " fails manifest validation");
        if (auto valid =
                validateReleaseRecord(RuntimeRules::member(*table, path), sha, member->mode, path);
            !valid) {
            return std::unexpected(valid.error());
        }
        if (!isLegacyAuthoringMember(name)) {
            canonical.files[name] = sha;
            canonical.modes[name] = member->mode;
        }
        evidence[path] = evidenceValue(sha, member->mode);
    }
    canonical.evidenceSHA256 = digestMap(evidence);
    return canonical;
}

std::optional<std::map<std::string, std::string>> stringMap(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : object.items()) {
        if (!safeRelativePath(key) || !value.is_string() ||
            !RuntimeRules::isSHA256Text(value.get<std::string>())) {
            return std::nullopt;
        }
        out[key] = value.get<std::string>();
    }
    return out;
}

std::optional<std::map<std::string, int>> modeMap(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    std::map<std::string, int> out;
    for (const auto& [key, value] : object.items()) {
        auto mode = RuntimeRules::jsonInteger(&value);
        if (!safeRelativePath(key) || !mode ||
            (*mode != RuntimeRules::kExecutableMode && *mode != RuntimeRules::kPlainMode)) {
            return std::nullopt;
        }
        out[key] = static_cast<int>(*mode);
    }
    return out;
}

Verified<std::string> captureDeckRuntime(int rootFD, const CanonicalRuntime& canonical) {
    if (!nothingAt(rootFD, kMarker))
        return failure("a live or unresolved .dudodozo-runtime-syncing marker blocks adoption");
    if (!nothingAt(rootFD, kLegacyStamp))
        return failure("legacy runtime provenance remains and requires runtime refresh");
    auto stampFile = readRegular(rootFD, kStamp, "deck runtime stamp");
    if (!stampFile) return std::unexpected(stampFile.error());

    const auto inexact = [] {
        return failure(".dudodozo.json does not name the exact current runtime bytes and modes");
    };
    if (stampFile->mode != RuntimeRules::kPlainMode) return inexact();
    auto stamp = platform::parseJson(stampFile->bytes);
    if (!stamp || !stamp->is_object()) return inexact();
    auto version = platform::stringMember(*stamp, "version");
    const Json* files = RuntimeRules::member(*stamp, "files");
    const Json* modes = RuntimeRules::member(*stamp, "modes");
    if (!version || *version != canonical.version || !files || !modes) return inexact();
    auto fileTable = stringMap(*files);
    auto modeTable = modeMap(*modes);
    if (!fileTable || !modeTable || *fileTable != canonical.files || *modeTable != canonical.modes)
        return inexact();

    std::map<std::string, std::string> ownership{
        {kStamp, evidenceValue(platform::sha256Hex(stampFile->bytes), RuntimeRules::kPlainMode)},
        {"kit", canonical.evidenceSHA256},
    };
    for (const auto& [name, sha] : canonical.files) {
        auto mode = canonical.modes.find(name);
        if (mode == canonical.modes.end())
            return failure("the canonical runtime inventory is incomplete");
        auto member = readRegular(rootFD, name, "deck runtime member " + name);
        if (!member) return std::unexpected(member.error());
        const std::string memberSHA = platform::sha256Hex(member->bytes);
        if (name == kLanguageTable) {
            auto table = platform::parseJson(member->bytes);
            if (!table || !table->is_object())
                return failure("deck language table is not a JSON object");
        } else if (memberSHA != sha || member->mode != mode->second) {
            return failure("deck runtime member " + name +
                           " is absent, changed or has the wrong mode");
        }
        ownership[name] = evidenceValue(memberSHA, member->mode);
    }
    return digestMap(ownership);
}

NativeRuntimeVerificationOutcome verifyCurrent(const std::string& kitRoot,
                                               const std::string& deckRoot,
                                               const std::string& expectedReleaseManifestSHA256) {
    const auto refused = [](const VerificationFailure& f) {
        return NativeRuntimeVerificationOutcome::refused(std::string(refusalCode), f.detail);
    };
    if (!RuntimeRules::isSHA256Text(expectedReleaseManifestSHA256))
        return refused({"the selected release identity is malformed"});
    auto kit = openCanonicalRoot(kitRoot, "selected kit");
    if (!kit) return refused(kit.error());
    auto deck = openCanonicalRoot(deckRoot, "selected deck");
    if (!deck) return refused(deck.error());

    auto canonical = captureCanonicalRuntime(kit->fd(), expectedReleaseManifestSHA256);
    if (!canonical) return refused(canonical.error());
    auto ownership = captureDeckRuntime(deck->fd(), *canonical);
    if (!ownership) return refused(ownership.error());

    auto kitAgain = openCanonicalRoot(kitRoot, "selected kit");
    if (!kitAgain) return refused(kitAgain.error());
    auto deckAgain = openCanonicalRoot(deckRoot, "selected deck");
    if (!deckAgain) return refused(deckAgain.error());
    if (kitAgain->identity != kit->identity || deckAgain->identity != deck->identity)
        return refused(
            {"the selected kit or deck root changed during native runtime verification"});

    auto canonicalAgain = captureCanonicalRuntime(kitAgain->fd(), expectedReleaseManifestSHA256);
    if (!canonicalAgain) return refused(canonicalAgain.error());
    auto ownershipAgain = captureDeckRuntime(deckAgain->fd(), *canonicalAgain);
    if (!ownershipAgain) return refused(ownershipAgain.error());
    if (*canonicalAgain != *canonical || *ownershipAgain != *ownership)
        return refused({"the selected kit or deck runtime changed during native verification"});

    return NativeRuntimeVerificationOutcome::current(
        NativeRuntimeCurrentProof{kit->identity.path, deck->identity.path, canonical->version,
                                  canonical->manifestSHA256, *ownership});
}

std::optional<TrustedRuntime> trustedRuntime(const std::string& kitRoot,
                                             const std::string& expectedReleaseManifestSHA256) {
    if (!RuntimeRules::isSHA256Text(expectedReleaseManifestSHA256)) return std::nullopt;
    auto kit = openCanonicalRoot(kitRoot, "selected kit");
    if (!kit) return std::nullopt;
    auto canonical = captureCanonicalRuntime(kit->fd(), expectedReleaseManifestSHA256);
    if (!canonical) return std::nullopt;
    return TrustedRuntime{canonical->version, canonical->files, canonical->modes};
}

std::set<std::string> shippedNames(const std::string& kitRoot) {
    auto kit = openCanonicalRoot(kitRoot, "selected kit");
    if (!kit) return {};
    auto manifest = readRegular(kit->fd(), kKitManifest, "kit manifest");
    if (!manifest) return {};
    auto json = platform::parseJson(manifest->bytes);
    const Json* files = json ? RuntimeRules::member(*json, "files") : nullptr;
    if (!files || !files->is_object()) return {};
    std::set<std::string> names;
    for (const auto& [name, value] : files->items())
        if (!isLegacyAuthoringMember(name)) names.insert(name);
    return names;
}

}  // namespace dudodozo::NativeRuntimeVerifier
