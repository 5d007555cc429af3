#include "deckservice/server/ServerIdentityHandshake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>

#include <map>
#include <set>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "platform/Json.h"
#include "platform/PathText.h"
#include "platform/Paths.h"

namespace dudodozo::ServerIdentityHandshake {
namespace {

using platform::Bytes;
using platform::Json;

constexpr const char* kReleaseFile = "dudodozo-release.json";
constexpr const char* kKitManifest = "template/kit-manifest.json";
constexpr const char* kServerScript = "deck-serve.py";
constexpr const char* kInvalidRecord =
    "schema, identity, protocol ranges or file hashes are invalid";
constexpr const char* kMemberUnusable =
    "declared payload member is missing, non-regular or symbolic";
constexpr const char* kMemberMismatch =
    "bytes or executable mode do not match the selected release";

using Refusal = ServerIdentityRefusal;

std::optional<std::string> canonicalDigestOf(const Json& value) {
    auto text = platform::writeCanonicalJson(value);
    if (!text) return std::nullopt;
    return platform::sha256Hex(platform::asBytes(*text));
}

bool isDigestMember(const Json& object, std::string_view key) {
    auto text = platform::stringMember(object, key);
    return text && isValidDigest(*text);
}

bool isRange(const Json& object, std::string_view key) {
    if (!object.contains(key) || !object.at(std::string(key)).is_object()) return false;
    const Json& range = object.at(std::string(key));
    auto min = platform::int64Member(range, "min");
    auto max = platform::int64Member(range, "max");
    return min && max && *min >= 1 && *max >= *min;
}

std::int64_t rangeValue(const Json& record, const char* range, const char* bound) {
    return *platform::int64Member(record.at("pairProtocol").at(range), bound);
}

// The checks of the record's shape, in order; false when any fails.
bool hasValidShape(const Json& record, const CompiledReleaseIdentity& compiled) {
    if (!record.is_object()) return false;
    auto schema = platform::int64Member(record, "schema");
    if (!schema || *schema != compiled.schema) return false;
    auto channel = platform::stringMember(record, "channel");
    if (!channel || (*channel != "stable" && *channel != "development")) return false;
    auto sequence = platform::int64Member(record, "releaseSequence");
    if (!sequence || *sequence < 1) return false;
    if (!isDigestMember(record, "releaseID") || !isDigestMember(record, "payloadSHA256"))
        return false;
    if (!record.contains("pairProtocol") || !record.at("pairProtocol").is_object()) return false;
    const Json& pair = record.at("pairProtocol");
    if (!isRange(pair, "shellServer") || !isRange(pair, "coordinatorABI")) return false;
    if (!record.contains("runtimeManifest") || !record.at("runtimeManifest").is_object())
        return false;
    const Json& manifest = record.at("runtimeManifest");
    auto manifestSchema = platform::int64Member(manifest, "schema");
    if (!manifestSchema || *manifestSchema != 1) return false;
    if (!manifest.contains("files") || !manifest.at("files").is_object() ||
        manifest.at("files").empty())
        return false;
    if (!record.contains("components") || !record.at("components").is_object()) return false;
    const Json& components = record.at("components");
    return isDigestMember(components, "deckServeSHA256") &&
           isDigestMember(components, "shellSourceABI") &&
           isDigestMember(components, "templateContentSHA256");
}

bool isSafeMemberPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

struct PayloadMember {
    std::string sha256;
    std::int64_t mode = 0;
};

// Reads one payload member below the resolved root: every folder on the way a real folder, the
// member a regular file, no link anywhere. On success its bytes and mode (493 or 420).
std::optional<std::pair<Bytes, std::int64_t>> readMember(const std::string& root,
                                                         const std::string& path) {
    const auto parts = platform::pathComponents(path);
    if (parts.empty()) return std::nullopt;
    std::string at = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        at += "/" + parts[i];
        auto status = platform::fs::statAt(AT_FDCWD, at);
        if (!status) return std::nullopt;
        const bool last = i + 1 == parts.size();
        if (last ? !status->isRegular() : !status->isDirectory()) return std::nullopt;
    }
    if (!platform::paths::standardize(at).starts_with(root + "/")) return std::nullopt;
    // The status and the bytes come from the one opened file, which must still be the regular
    // file just examined (O_NOFOLLOW refuses a link swapped in meanwhile).
    auto fd = platform::fs::open(at, O_RDONLY);
    if (!fd) return std::nullopt;
    auto status = platform::fs::fstat(fd->get());
    if (!status || !status->isRegular()) return std::nullopt;
    auto bytes = platform::fs::readAll(fd->get());
    if (!bytes) return std::nullopt;
    const std::int64_t mode = (status->permissions() & 0111) != 0 ? 493 : 420;
    return std::make_pair(std::move(*bytes), mode);
}

std::optional<Bytes> readWhole(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    platform::fs::UniqueFd owned(fd);
    auto bytes = platform::fs::readAll(owned.get());
    if (!bytes) {
        error = bytes.error().code;
        return std::nullopt;
    }
    return std::move(*bytes);
}

}  // namespace

bool isValidDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::expected<ServerProcessIdentity, ServerIdentityRefusal> selectedIdentity(
    const std::string& kitRoot, const CompiledReleaseIdentity& compiled) {
    auto refuse = [](std::string member, std::string detail) {
        return std::unexpected(Refusal::selectedKit(std::move(member), std::move(detail)));
    };

    // The release record.
    int readError = 0;
    auto recordBytes = readWhole(kitRoot + "/" + kReleaseFile, readError);
    if (!recordBytes) return refuse(kReleaseFile, platform::fs::errorText(readError));
    auto parsed = platform::parseJson(*recordBytes);
    if (!parsed || !hasValidShape(*parsed, compiled)) return refuse(kReleaseFile, kInvalidRecord);
    const Json& record = *parsed;

    std::map<std::string, PayloadMember> payload;
    for (const auto& [path, value] : record.at("runtimeManifest").at("files").items()) {
        auto digest = platform::stringMember(value, "sha256");
        auto mode = platform::int64Member(value, "mode");
        if (!isSafeMemberPath(path) || !value.is_object() || !digest || !isValidDigest(*digest) ||
            !mode || (*mode != 493 && *mode != 420))
            return refuse(kReleaseFile,
                          "runtime payload member " + path + " has an invalid hash or mode");
        payload[path] = {*digest, *mode};
    }

    const std::string manifestSHA256 = platform::sha256Hex(*recordBytes);
    const auto sequence = *platform::int64Member(record, "releaseSequence");
    const auto releaseID = *platform::stringMember(record, "releaseID");
    const auto payloadSHA256 = *platform::stringMember(record, "payloadSHA256");
    const auto shellMin = rangeValue(record, "shellServer", "min");
    const auto shellMax = rangeValue(record, "shellServer", "max");
    if (static_cast<std::uint64_t>(sequence) != compiled.sequence ||
        releaseID != compiled.releaseID || payloadSHA256 != compiled.payloadSHA256 ||
        manifestSHA256 != compiled.manifestSHA256 || shellMin != compiled.shellServerProtocolMin ||
        shellMax != compiled.shellServerProtocolMax ||
        rangeValue(record, "coordinatorABI", "min") != compiled.coordinatorABIMin ||
        rangeValue(record, "coordinatorABI", "max") != compiled.coordinatorABIMax ||
        shellMin != protocolVersion)
        return refuse(
            kReleaseFile,
            "selected release does not match this shell's compiled identity or protocol range");

    Json binding = {{"files", Json::object()}, {"schema", 1}};
    for (const auto& [path, member] : payload)
        binding["files"][path] = {{"mode", member.mode}, {"sha256", member.sha256}};
    auto bindingDigest = canonicalDigestOf(binding);
    if (!bindingDigest || *bindingDigest != payloadSHA256)
        return refuse(kReleaseFile, "payload manifest digest does not match its file inventory");

    // Every payload file, in ascending order of path.
    const std::string root =
        platform::paths::resolveSymlinks(platform::paths::standardize(kitRoot));
    std::map<std::string, Bytes> contents;
    for (const auto& [path, member] : payload) {
        auto read = readMember(root, path);
        if (!read) return refuse(path, kMemberUnusable);
        if (platform::sha256Hex(read->first) != member.sha256 || read->second != member.mode)
            return refuse(path, kMemberMismatch);
        contents[path] = std::move(read->first);
    }

    const Json& components = record.at("components");
    auto server = contents.find(kServerScript);
    if (server == contents.end())
        return refuse(kServerScript, "member is absent from the runtime payload");
    const std::string serverSHA256 = platform::sha256Hex(server->second);
    if (serverSHA256 != *platform::stringMember(components, "deckServeSHA256") ||
        serverSHA256 != payload.at(kServerScript).sha256)
        return refuse(kServerScript, "bytes do not match the selected release manifest");

    auto kit = contents.find(kKitManifest);
    if (kit == contents.end())
        return refuse(kKitManifest, "member is absent from the runtime payload");
    auto manifest = platform::parseJson(kit->second);
    std::optional<std::string> version;
    if (manifest) version = platform::stringMember(*manifest, "version");
    if (!manifest || !manifest->is_object() || !version || version->empty())
        return refuse(kKitManifest, "missing non-empty version");
    const char* contentMismatch = "bytes or content digest do not match the selected release";
    if (platform::sha256Hex(kit->second) != payload.at(kKitManifest).sha256 ||
        !manifest->contains("files") || !manifest->at("files").is_object())
        return refuse(kKitManifest, contentMismatch);
    Json templateFiles = Json::object();
    for (const auto& [path, value] : manifest->at("files").items()) {
        if (!value.is_string() || !isValidDigest(value.get<std::string>()))
            return refuse(kKitManifest, contentMismatch);
        templateFiles[path] = value;
    }
    auto templateDigest = canonicalDigestOf(Json{{"files", templateFiles}, {"schema", 1}});
    if (!templateDigest ||
        *templateDigest != *platform::stringMember(components, "templateContentSHA256"))
        return refuse(kKitManifest, contentMismatch);

    return ServerProcessIdentity{
        .protocolVersion = protocolVersion,
        .protocolMin = 1,
        .protocolMax = shellMax,
        .serverSHA256 = serverSHA256,
        .runtimeVersion = *version,
        .releaseSequence = sequence,
        .releaseID = releaseID,
        .payloadSHA256 = payloadSHA256,
        .releaseManifestSHA256 = manifestSHA256,
    };
}

ServerProbeResult classify(const std::optional<platform::Bytes>& data,
                           const ServerProcessIdentity& expected) {
    if (!data) return ServerProbeResult::unreachable();
    auto malformed = [](const char* detail) {
        return ServerProbeResult::refused(Refusal::malformedPing(detail));
    };
    auto parsed = platform::parseJson(*data);
    if (!parsed || !parsed->is_object() || parsed->empty() ||
        platform::boolMember(*parsed, "ok") != true)
        return malformed("response is not ok JSON");
    const Json& reply = *parsed;

    if (!reply.contains("decks") || !reply.at("decks").is_array())
        return malformed("decks is missing or is not a string array");
    std::vector<std::string> decks;
    for (const auto& slug : reply.at("decks")) {
        if (!slug.is_string()) return malformed("decks is missing or is not a string array");
        decks.push_back(slug.get<std::string>());
    }

    const char* digestsText = "deckPathSha256 must contain one canonical path digest per deck";
    const std::set<std::string> deckSet(decks.begin(), decks.end());
    if (deckSet.size() != decks.size() || !reply.contains("deckPathSha256") ||
        !reply.at("deckPathSha256").is_object())
        return malformed(digestsText);
    std::map<std::string, std::string> digests;
    for (const auto& [slug, value] : reply.at("deckPathSha256").items()) {
        if (!value.is_string() || !isValidDigest(value.get<std::string>()))
            return malformed(digestsText);
        digests[slug] = value.get<std::string>();
    }
    std::set<std::string> digestKeys;
    for (const auto& [slug, digest] : digests)
        digestKeys.insert(slug);
    if (digestKeys != deckSet) return malformed(digestsText);

    const char* identityText =
        "protocol range, server/runtime, release, payload or manifest identity is missing or "
        "invalid";
    if (!reply.contains("identity") || !reply.at("identity").is_object())
        return malformed(identityText);
    const Json& identity = reply.at("identity");
    auto protocol = platform::int64Member(identity, "protocol");
    auto protocolMin = platform::int64Member(identity, "protocolMin");
    auto protocolMax = platform::int64Member(identity, "protocolMax");
    auto serverSha = platform::stringMember(identity, "serverSha256");
    auto runtime = platform::stringMember(identity, "runtimeVersion");
    auto sequence = platform::int64Member(identity, "releaseSequence");
    auto releaseID = platform::stringMember(identity, "releaseID");
    auto payload = platform::stringMember(identity, "payloadSHA256");
    auto manifest = platform::stringMember(identity, "releaseManifestSHA256");
    if (!protocol || !protocolMin || !protocolMax || !(1 <= *protocolMin) ||
        !(*protocolMin <= *protocol) || !(*protocol <= *protocolMax) || !serverSha ||
        !isValidDigest(*serverSha) || !runtime || runtime->empty() || !sequence || *sequence < 1 ||
        !releaseID || !isValidDigest(*releaseID) || !payload || !isValidDigest(*payload) ||
        !manifest || !isValidDigest(*manifest))
        return malformed(identityText);

    ServerProcessIdentity running{
        .protocolVersion = *protocol,
        .protocolMin = *protocolMin,
        .protocolMax = *protocolMax,
        .serverSHA256 = *serverSha,
        .runtimeVersion = *runtime,
        .releaseSequence = *sequence,
        .releaseID = *releaseID,
        .payloadSHA256 = *payload,
        .releaseManifestSHA256 = *manifest,
    };
    if (running != expected)
        return ServerProbeResult::refused(Refusal::incompatible(expected, std::move(running)));
    return ServerProbeResult::verified(std::move(decks), std::move(running), std::move(digests));
}

std::string canonicalDeckPath(const std::string& path) {
    if (auto real = platform::fs::realPath(path)) return *real;
    std::string absolute = path;
    if (!path.starts_with("/")) {
        char buffer[PATH_MAX];
        const char* cwd = ::getcwd(buffer, sizeof buffer);
        absolute = std::string(cwd ? cwd : "/") + "/" + path;
    }
    return platform::paths::standardize(absolute);
}

std::string canonicalDeckPathSHA256(const std::string& path) {
    return platform::sha256Hex(platform::asBytes(canonicalDeckPath(path)));
}

}  // namespace dudodozo::ServerIdentityHandshake
