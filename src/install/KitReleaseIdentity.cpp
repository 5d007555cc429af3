#include "install/KitReleaseIdentity.h"

namespace dudodozo {
namespace {

using platform::Error;
using platform::fail;
using platform::Json;
using platform::Result;

Error missing(const std::string& key) {
    return Error::other("release record: \"" + key + "\" is missing or has the wrong type");
}

Result<const Json*> objectMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return fail(missing(key));
    return &*it;
}

Result<std::string> stringField(const Json& object, const char* key) {
    auto value = platform::stringMember(object, key);
    if (!value) return fail(missing(key));
    return *value;
}

Result<std::int64_t> intField(const Json& object, const char* key) {
    auto value = platform::int64Member(object, key);
    if (!value) return fail(missing(key));
    return *value;
}

Result<std::optional<std::string>> optionalString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(missing(key));
    return std::optional<std::string>(it->get<std::string>());
}

Result<KitProtocolRange> rangeField(const Json& object, const char* key) {
    auto range = objectMember(object, key);
    if (!range) return fail(range.error());
    auto min = intField(**range, "min");
    if (!min) return fail(min.error());
    auto max = intField(**range, "max");
    if (!max) return fail(max.error());
    return KitProtocolRange{*min, *max};
}

}  // namespace

std::map<std::string, std::string> KitReleaseIdentity::files() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, member] : runtimeManifest.files)
        out.emplace(path, member.sha256);
    return out;
}

Result<KitReleaseIdentity> KitReleaseIdentity::fromJSON(const Json& json) {
    if (!json.is_object()) return fail(Error::other("release record is not a JSON object"));
    KitReleaseIdentity id;

    auto schema = intField(json, "schema");
    if (!schema) return fail(schema.error());
    id.schema = *schema;
    auto channel = stringField(json, "channel");
    if (!channel) return fail(channel.error());
    id.channel = *channel;
    auto sequence = platform::uint64Member(json, "releaseSequence");
    if (!sequence) return fail(missing("releaseSequence"));
    id.releaseSequence = *sequence;

    auto pair = objectMember(json, "pairProtocol");
    if (!pair) return fail(pair.error());
    auto shell = rangeField(**pair, "shellServer");
    if (!shell) return fail(shell.error());
    auto abi = rangeField(**pair, "coordinatorABI");
    if (!abi) return fail(abi.error());
    id.pairProtocol = KitPairProtocol{*shell, *abi};

    auto payload = stringField(json, "payloadSHA256");
    if (!payload) return fail(payload.error());
    id.payloadSHA256 = *payload;

    auto manifest = objectMember(json, "runtimeManifest");
    if (!manifest) return fail(manifest.error());
    auto manifestSchema = intField(**manifest, "schema");
    if (!manifestSchema) return fail(manifestSchema.error());
    id.runtimeManifest.schema = *manifestSchema;
    auto files = objectMember(**manifest, "files");
    if (!files) return fail(files.error());
    for (const auto& [path, value] : (*files)->items()) {
        if (!value.is_object()) return fail(missing("files." + path));
        auto sha = stringField(value, "sha256");
        if (!sha) return fail(sha.error());
        auto mode = intField(value, "mode");
        if (!mode) return fail(mode.error());
        id.runtimeManifest.files.emplace(path, KitPayloadMember{*sha, *mode});
    }

    auto profile = optionalString(json, "runtimeProfile");
    if (!profile) return fail(profile.error());
    id.runtimeProfile = *profile;

    auto components = objectMember(json, "components");
    if (!components) return fail(components.error());
    auto deckServe = optionalString(**components, "deckServeSHA256");
    if (!deckServe) return fail(deckServe.error());
    id.components.deckServeSHA256 = *deckServe;
    auto shellABI = stringField(**components, "shellSourceABI");
    if (!shellABI) return fail(shellABI.error());
    id.components.shellSourceABI = *shellABI;
    auto templateSHA = stringField(**components, "templateContentSHA256");
    if (!templateSHA) return fail(templateSHA.error());
    id.components.templateContentSHA256 = *templateSHA;

    auto releaseID = stringField(json, "releaseID");
    if (!releaseID) return fail(releaseID.error());
    id.releaseID = *releaseID;
    return id;
}

Result<KitReleaseIdentity> KitReleaseIdentity::decode(platform::ByteView bytes) {
    auto json = platform::parseJson(bytes);
    if (!json) return fail(json.error());
    return fromJSON(*json);
}

Json toJSON(const KitPayloadMember& member) {
    return Json{{"sha256", member.sha256}, {"mode", member.mode}};
}

Json toJSON(const KitProtocolRange& range) {
    return Json{{"min", range.min}, {"max", range.max}};
}

Json KitReleaseIdentity::toJSON() const {
    Json files = Json::object();
    for (const auto& [path, member] : runtimeManifest.files) {
        files[path] = dudodozo::toJSON(member);
    }
    Json components = Json::object();
    if (this->components.deckServeSHA256) {
        components["deckServeSHA256"] = *this->components.deckServeSHA256;
    }
    components["shellSourceABI"] = this->components.shellSourceABI;
    components["templateContentSHA256"] = this->components.templateContentSHA256;

    Json out = Json::object();
    out["schema"] = schema;
    out["channel"] = channel;
    out["releaseSequence"] = releaseSequence;
    out["pairProtocol"] = Json{{"shellServer", dudodozo::toJSON(pairProtocol.shellServer)},
                               {"coordinatorABI", dudodozo::toJSON(pairProtocol.coordinatorABI)}};
    out["payloadSHA256"] = payloadSHA256;
    out["runtimeManifest"] = Json{{"schema", runtimeManifest.schema}, {"files", files}};
    if (runtimeProfile) out["runtimeProfile"] = *runtimeProfile;
    out["components"] = components;
    out["releaseID"] = releaseID;
    return out;
}

std::int64_t kitMemberMode(std::uint32_t permissionBits) {
    return (permissionBits & 0111) != 0 ? 493 : 420;
}

}  // namespace dudodozo
