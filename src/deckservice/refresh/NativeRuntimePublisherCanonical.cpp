// The refresh's own capture of the kit's canonical runtime, its readers of a stamp already in a
// deck, and the stamp's exact bytes.
#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

using platform::Json;

constexpr const char* kReleaseRecord = "dudodozo-release.json";
constexpr const char* kKitManifest = "template/kit-manifest.json";

bool isReserved(const std::string& path) {
    return reservedPaths().contains(path);
}

}  // namespace

const std::set<std::string>& reservedPaths() {
    static const std::set<std::string> paths{kStamp, kLegacyStamp, kMarker};
    return paths;
}

std::optional<std::int64_t> integer(const Json* value) {
    return RuntimeRules::jsonInteger(value);
}

Refreshed<> validateReleaseRecord(const Json* entry, const std::string& expectedSHA256,
                                  int expectedMode, const std::string& label) {
    auto sha = entry ? platform::stringMember(*entry, "sha256") : std::nullopt;
    auto mode =
        entry && entry->is_object() ? integer(RuntimeRules::member(*entry, "mode")) : std::nullopt;
    if (!sha || *sha != expectedSHA256 || !mode || *mode != expectedMode)
        return refreshFailure(label + " fails release byte/mode validation");
    return {};
}

std::string fingerprint(const std::string& version, const std::map<std::string, std::string>& files,
                        const std::map<std::string, int>& modes) {
    platform::Sha256 hash;
    const std::uint8_t zero = 0;
    const platform::ByteView separator(&zero, 1);
    hash.update(std::string_view(version));
    hash.update(separator);
    for (const auto& [name, sha] : files) {
        auto mode = modes.find(name);
        hash.update(std::string_view(name));
        hash.update(separator);
        hash.update(std::string_view(sha));
        hash.update(separator);
        hash.update(std::to_string(mode == modes.end() ? 0 : mode->second));
        hash.update(separator);
    }
    return platform::hexEncode(hash.finish());
}

Refreshed<CanonicalRuntime> captureCanonicalRuntime(
    int rootFD, const std::string& expectedReleaseManifestSHA256) {
    auto releaseFile = readOptionalRegular(rootFD, kReleaseRecord);
    if (!releaseFile) return std::unexpected(releaseFile.error());
    if (!*releaseFile) return refreshFailure("release manifest is missing");
    if (platform::sha256Hex((*releaseFile)->bytes) != expectedReleaseManifestSHA256)
        return refreshFailure(
            "dudodozo-release.json no longer matches the selected release identity");
    auto manifestFile = readOptionalRegular(rootFD, kKitManifest);
    if (!manifestFile) return std::unexpected(manifestFile.error());
    if (!*manifestFile) return refreshFailure("kit manifest is missing");

    const auto invalid = [] {
        return refreshFailure("the selected runtime manifests have an invalid schema");
    };
    auto manifest = platform::parseJson((*manifestFile)->bytes);
    if (!manifest) return invalid();
    const Json* version = RuntimeRules::member(*manifest, "version");
    const Json* members = RuntimeRules::member(*manifest, "files");
    if (!version || !version->is_string() || version->get<std::string>().empty() || !members ||
        !members->is_object() || members->empty()) {
        return invalid();
    }
    auto release = platform::parseJson((*releaseFile)->bytes);
    if (!release) return invalid();
    const Json* runtime = RuntimeRules::member(*release, "runtimeManifest");
    const Json* table = runtime ? RuntimeRules::member(*runtime, "files") : nullptr;
    auto schema = runtime ? integer(RuntimeRules::member(*runtime, "schema")) : std::nullopt;
    if (!runtime || !runtime->is_object() || !schema || *schema != 1 || !table ||
        !table->is_object()) {
        return invalid();
    }
    if (auto valid = validateReleaseRecord(RuntimeRules::member(*table, kKitManifest),
                                           platform::sha256Hex((*manifestFile)->bytes),
                                           (*manifestFile)->mode, kKitManifest);
        !valid) {
        return std::unexpected(valid.error());
    }

    CanonicalRuntime canon;
    canon.version = version->get<std::string>();
    for (const auto& [name, value] : members->items()) {
        if (!safeRelativePath(name) || isReserved(name) || !value.is_string() ||
            !RuntimeRules::isSHA256Text(value.get<std::string>())) {
            return refreshFailure("kit manifest entry is invalid: " + name);
        }
        const std::string path = "template/" + name;
        auto member = readOptionalRegular(rootFD, path);
        if (!member) return std::unexpected(member.error());
        if (!*member) return refreshFailure("kit member " + name + " is missing");
        const std::string sha = platform::sha256Hex((*member)->bytes);
        if (sha != value.get<std::string>())
            return refreshFailure("kit member " + name + " fails manifest validation");
        if (auto valid = validateReleaseRecord(RuntimeRules::member(*table, path), sha,
                                               (*member)->mode, path);
            !valid) {
            return std::unexpected(valid.error());
        }
        if (!RuntimeRules::isLegacyAuthoringMember(name)) {
            canon.files[name] = sha;
            canon.modes[name] = (*member)->mode;
        }
    }
    canon.releaseSHA256 = expectedReleaseManifestSHA256;
    canon.fingerprint = fingerprint(canon.version, canon.files, canon.modes);
    return canon;
}

std::optional<std::map<std::string, std::string>> stringMap(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : object.items()) {
        if (!safeRelativePath(key) || isReserved(key) || !value.is_string() ||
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
        auto mode = integer(&value);
        if (!safeRelativePath(key) || isReserved(key) || !mode ||
            (*mode != RuntimeRules::kExecutableMode && *mode != RuntimeRules::kPlainMode)) {
            return std::nullopt;
        }
        out[key] = static_cast<int>(*mode);
    }
    return out;
}

platform::Bytes stampBytes(const CanonicalRuntime& canon) {
    const Json stamp = {{"files", canon.files}, {"modes", canon.modes}, {"version", canon.version}};
    // Pretty printing sorts keys, indents by two and writes `"key" : value`; the values come from
    // parsed JSON, so they are valid UTF-8 and the writer cannot refuse them.
    auto text = platform::writeJson(stamp, {.prettyPrinted = true, .escapeSlashes = false});
    return platform::toBytes(text.value_or("{}") + "\n");
}

}  // namespace dudodozo::NativeRuntimePublisher
