#include "store/history/DeckContentWALTurnSettlement.h"

#include <algorithm>
#include <set>

#include "platform/Crypto.h"
#include "platform/HexText.h"

namespace dudodozo {

using F = DeckContentOperationWALV3Failure;
using platform::Json;
using namespace DeckContentWALForms;

namespace {

const std::string kDraftPrefix = "native-deck-";

std::unexpected<F> refuse(F failure) {
    return std::unexpected(failure);
}

}  // namespace

Json DeckContentWALTurnSettlement::toJSON() const {
    Json targets = Json::object();
    for (const auto& [path, digest] : targetSHA256)
        targets[path] = digest;
    return {{"kind", kind},
            {"binding", binding.toJSON()},
            {"transactionID", transactionID},
            {"root", {{"device", root.device}, {"inode", root.inode}}},
            {"settlementID", settlementID},
            {"sourceManifestID", sourceManifestID},
            {"targetManifestID", targetManifestID},
            {"settlementSHA256", settlementSHA256},
            {"targetSHA256", std::move(targets)},
            {"message", message},
            {"commit", commit}};
}

WALResult<void> DeckContentWALTurnSettlement::validate() const {
    if (auto ok = binding.validate(); !ok) return ok;
    if (auto ok = binding.validateRoot(root); !ok) return ok;
    const bool draft = kind == "draft";
    if (draft && binding.nativeAttempt) return refuse(F::invalidHistorySettlement);
    if (kind != "edit" && !draft) return refuse(F::invalidHistorySettlement);
    if (draft ? !(transactionID.starts_with(kDraftPrefix) &&
                  DeckContentOperationWALV3::validLowercaseUUID(
                      transactionID.substr(kDraftPrefix.size())))
              : !DeckContentOperationWALV3::validLowercaseUUID(transactionID)) {
        return refuse(F::invalidHistorySettlement);
    }
    if (draft ? settlementID != transactionID
              : !DeckContentOperationWALV3::validLowercaseUUID(settlementID)) {
        return refuse(F::invalidHistorySettlement);
    }
    if (root.device == 0 || root.inode == 0) return refuse(F::invalidHistorySettlement);
    if (!validDigest(sourceManifestID) || !validDigest(targetManifestID) ||
        sourceManifestID == targetManifestID || !validDigest(settlementSHA256)) {
        return refuse(F::invalidHistorySettlement);
    }
    if (targetSHA256.empty() || targetSHA256.size() > 1024)
        return refuse(F::invalidHistorySettlement);
    for (const auto& [path, digest] : targetSHA256) {
        const bool pathOK = DeckContentOperationWALV3::validRelativePath(path) ||
                            (draft && path == ".dudodozo.json");
        if (!pathOK || (digest != "missing" && !validDigest(digest))) {
            return refuse(F::invalidHistorySettlement);
        }
    }
    if (!boundedText(message, 4096)) return refuse(F::invalidHistorySettlement);
    if (!platform::isHexText(commit, 40) && !platform::isHexText(commit, 64)) {
        return refuse(F::invalidHistorySettlement);
    }
    if (!draft) return {};
    Json object = toJSON();
    auto targets = platform::writeCanonicalJson(object.at("targetSHA256"));
    object.erase("settlementSHA256");
    auto whole = platform::writeCanonicalJson(object);
    if (!targets || !whole || sourceManifestID != platform::sha256Hex("{}") ||
        targetManifestID != platform::sha256Hex(*targets) ||
        settlementSHA256 != platform::sha256Hex(*whole) || !binding.assetSHA256.empty()) {
        return refuse(F::invalidHistorySettlement);
    }
    return {};
}

WALResult<std::string> DeckContentWALTurnSettlement::encoded() const {
    if (auto ok = validate(); !ok) return std::unexpected(ok.error());
    auto text = platform::writeCanonicalJson(toJSON());
    if (!text) return refuse(F::malformedJSON);
    if (text->size() > maximumEncodedBytes) return refuse(F::oversizedRecord);
    return std::move(*text);
}

WALResult<Json> DeckContentWALTurnSettlement::dictionary() const {
    auto bytes = encoded();
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = platform::parseJson(*bytes);
    if (!parsed) return refuse(F::malformedJSON);
    return std::move(*parsed);
}

std::expected<DeckContentWALTurnSettlement, DeckContentWALTurnSettlement::DecodeFailure>
DeckContentWALTurnSettlement::decode(const Json& object) {
    using Result = std::expected<DeckContentWALTurnSettlement, DecodeFailure>;
    auto failure = [](F f) { return Result(std::unexpected(DecodeFailure{f, {}})); };
    static const std::set<std::string> keys = {"kind",
                                               "binding",
                                               "transactionID",
                                               "root",
                                               "settlementID",
                                               "sourceManifestID",
                                               "targetManifestID",
                                               "settlementSHA256",
                                               "targetSHA256",
                                               "message",
                                               "commit"};
    if (!object.is_object() || object.size() != keys.size()) return failure(F::unknownKey);
    for (const auto& key : keys) {
        if (!object.contains(key)) return failure(F::unknownKey);
    }
    const Json& rootObject = object.at("root");
    if (!object.at("binding").is_object() || !rootObject.is_object() || rootObject.size() != 2 ||
        !rootObject.contains("device") || !rootObject.contains("inode")) {
        return failure(F::unknownKey);
    }
    if (!DeckContentWALTurnBinding::validateClosedJSON(object.at("binding")))
        return failure(F::unknownKey);
    auto written = platform::writeCanonicalJson(object);
    if (!written || written->size() > maximumEncodedBytes) return failure(F::oversizedRecord);

    auto typeError = [](const std::string& what) {
        return Result(std::unexpected(DecodeFailure{std::nullopt, what}));
    };
    DeckContentWALTurnSettlement s;
    for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
             {"kind", &s.kind},
             {"transactionID", &s.transactionID},
             {"settlementID", &s.settlementID},
             {"sourceManifestID", &s.sourceManifestID},
             {"targetManifestID", &s.targetManifestID},
             {"settlementSHA256", &s.settlementSHA256},
             {"message", &s.message},
             {"commit", &s.commit}}) {
        if (!object.at(key).is_string())
            return typeError(std::string("\"") + key + "\" is not a string");
        *field = object.at(key).get<std::string>();
    }
    auto binding = DeckContentWALTurnBinding::fromJSON(object.at("binding"));
    if (!binding) return typeError("\"binding\" is malformed");
    s.binding = std::move(*binding);
    auto device = platform::uint64Member(rootObject, "device");
    auto inode = platform::uint64Member(rootObject, "inode");
    if (!device || !inode) return typeError("\"root\" members are not unsigned integers");
    s.root = {*device, *inode};
    const Json& targets = object.at("targetSHA256");
    if (!targets.is_object()) return typeError("\"targetSHA256\" is not an object");
    for (const auto& [path, digest] : targets.items()) {
        if (!digest.is_string())
            return typeError("\"targetSHA256\" holds a value that is not a string");
        s.targetSHA256[path] = digest.get<std::string>();
    }
    if (auto ok = s.validate(); !ok) return failure(ok.error());
    return s;
}

}  // namespace dudodozo
