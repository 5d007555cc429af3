#include "store/history/DeckContentOperationWALV3.h"

#include <algorithm>
#include <set>

#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "platform/HexText.h"
#include "platform/PathText.h"

namespace dudodozo {

using Failure = DeckContentOperationWALV3Failure;
using platform::Json;

std::string description(Failure failure) {
    switch (failure) {
        case Failure::oversizedRecord:
            return "content-operation WAL exceeds its closed bounds";
        case Failure::malformedJSON:
            return "content-operation WAL JSON is malformed";
        case Failure::unknownKey:
            return "content-operation WAL contains an unknown key";
        case Failure::invalidVersion:
            return "content-operation WAL version is not v3";
        case Failure::invalidReceiptID:
            return "content-operation WAL receipt is not a lowercase UUID";
        case Failure::invalidRootIdentity:
            return "content-operation WAL root identity is invalid";
        case Failure::invalidSourceAuthority:
            return "content-operation WAL source authority is invalid";
        case Failure::invalidPath:
            return "content-operation WAL path is unsafe";
        case Failure::invalidDigest:
            return "content-operation WAL digest is invalid";
        case Failure::invalidPermissions:
            return "content-operation WAL mode is unsafe";
        case Failure::invalidPredecessor:
            return "content-operation WAL predecessor is incomplete";
        case Failure::invalidMutation:
            return "content-operation WAL mutation is incomplete";
        case Failure::duplicateMutation:
            return "content-operation WAL mutation path is repeated";
        case Failure::ambiguousOverlap:
            return "content-operation WAL source/derived overlap is ambiguous";
        case Failure::invalidHistorySettlement:
            return "content-operation WAL history edge is invalid";
        case Failure::invalidMessage:
            return "content-operation WAL commit message is invalid";
        case Failure::invalidDerivedFailure:
            return "content-operation WAL derived failure is inconsistent";
    }
    return "content-operation WAL is invalid";
}

std::string toString(DeckContentWALPhase phase) {
    switch (phase) {
        case DeckContentWALPhase::prepared:
            return "prepared";
        case DeckContentWALPhase::sourceSaved:
            return "source-saved";
        case DeckContentWALPhase::derivedSaved:
            return "derived-saved";
    }
    return "prepared";
}

std::optional<DeckContentWALPhase> parseDeckContentWALPhase(std::string_view word) {
    if (word == "prepared") return DeckContentWALPhase::prepared;
    if (word == "source-saved") return DeckContentWALPhase::sourceSaved;
    if (word == "derived-saved") return DeckContentWALPhase::derivedSaved;
    return std::nullopt;
}

std::string toString(DeckContentWALDerivedFailureCode code) {
    switch (code) {
        case DeckContentWALDerivedFailureCode::derivationFailed:
            return "derivation-failed";
        case DeckContentWALDerivedFailureCode::conformanceFailed:
            return "conformance-failed";
        case DeckContentWALDerivedFailureCode::persistenceFailed:
            return "persistence-failed";
    }
    return "derivation-failed";
}

namespace DeckContentWALForms {

bool validDigest(std::string_view text) {
    return platform::isHexText(text, 64);
}

bool boundedText(std::string_view text, std::size_t maximumBytes) {
    return !text.empty() && text.size() <= maximumBytes &&
           text.find('\0') == std::string_view::npos;
}

bool canonicalDecimal(std::string_view text, std::uint64_t maximum) {
    if (text.empty() || text.size() > 20 || text.front() == '0') return false;
    unsigned __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value != 0 && value <= maximum;
}

namespace {
bool lowerOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool lowerDigitOrHyphen(char c) {
    return lowerOrDigit(c) || c == '-';
}
}  // namespace

bool turnIdentifier(std::string_view text) {
    return !text.empty() && text.size() <= 96 && lowerOrDigit(text.front()) &&
           std::all_of(text.begin(), text.end(), lowerDigitOrHyphen);
}

bool assetName(std::string_view text) {
    const auto dot = text.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view stem = text.substr(0, dot), extension = text.substr(dot + 1);
    if (extension != "png" && extension != "jpg" && extension != "jpeg" && extension != "gif") {
        return false;
    }
    return !stem.empty() && stem.size() <= 91 && lowerOrDigit(stem.front()) &&
           std::all_of(stem.begin(), stem.end(), lowerDigitOrHyphen);
}

}  // namespace DeckContentWALForms

namespace {

using namespace DeckContentWALForms;
constexpr std::uint64_t kMaximumDevice = UINT64_MAX;
constexpr std::uint64_t kMaximumGeneration = 9007199254740991ULL;
const std::string kFeedbackEditable = ".dudodozo/feedback-editable.json";

std::unexpected<Failure> refuse(Failure failure) {
    return std::unexpected(failure);
}

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

bool hasKeys(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// Typed readers of the decoding step: a wrong type or range is malformedJSON.
WALResult<std::uint64_t> readU64(const Json& object, const char* key) {
    const Json& value = object.at(key);
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return refuse(Failure::malformedJSON);
}

WALResult<std::uint16_t> readU16(const Json& object, const char* key) {
    auto value = readU64(object, key);
    if (!value || *value > 65535) return refuse(Failure::malformedJSON);
    return static_cast<std::uint16_t>(*value);
}

WALResult<std::string> readString(const Json& object, const char* key) {
    const Json& value = object.at(key);
    if (!value.is_string()) return refuse(Failure::malformedJSON);
    return value.get<std::string>();
}

}  // namespace

WALResult<DeckContentWALRootIdentity> DeckContentWALRootIdentity::make(std::uint64_t device,
                                                                       std::uint64_t inode) {
    if (device == 0 || inode == 0) return refuse(Failure::invalidRootIdentity);
    return DeckContentWALRootIdentity{device, inode};
}

WALResult<DeckContentWALSelectedSourceAuthority> DeckContentWALSelectedSourceAuthority::make(
    std::string relativePath, std::uint64_t rootDevice, std::uint64_t rootInode,
    std::uint64_t device, std::uint64_t inode, std::string sha256, std::uint16_t permissions,
    std::string savedTargetSHA256) {
    if (!DeckContentOperationWALV3::validRelativePath(relativePath) || rootDevice == 0 ||
        rootInode == 0 || device == 0 || inode == 0 || !validDigest(sha256) ||
        !validDigest(savedTargetSHA256) || permissions > 511) {
        return refuse(Failure::invalidSourceAuthority);
    }
    return DeckContentWALSelectedSourceAuthority{std::move(relativePath),
                                                 rootDevice,
                                                 rootInode,
                                                 device,
                                                 inode,
                                                 std::move(sha256),
                                                 permissions,
                                                 std::move(savedTargetSHA256)};
}

WALResult<DeckContentWALExactFileIdentity> DeckContentWALExactFileIdentity::make(
    std::uint64_t device, std::uint64_t inode, std::string sha256, std::uint16_t permissions) {
    if (device == 0 || inode == 0 || !validDigest(sha256) || permissions > 511) {
        return refuse(Failure::invalidPredecessor);
    }
    return DeckContentWALExactFileIdentity{device, inode, std::move(sha256), permissions};
}

DeckContentWALPredecessor DeckContentWALPredecessor::absent(std::uint64_t parentDevice,
                                                            std::uint64_t parentInode) {
    DeckContentWALPredecessor p;
    p.kind = Kind::absent;
    p.parentDevice = parentDevice;
    p.parentInode = parentInode;
    return p;
}

DeckContentWALPredecessor DeckContentWALPredecessor::exactly(
    DeckContentWALExactFileIdentity identity) {
    DeckContentWALPredecessor p;
    p.kind = Kind::exact;
    p.exact = std::move(identity);
    return p;
}

DeckContentWALPredecessor DeckContentWALPredecessor::sourceTarget(std::string sha256,
                                                                  std::uint16_t permissions) {
    DeckContentWALPredecessor p;
    p.kind = Kind::sourceTarget;
    p.sha256 = std::move(sha256);
    p.permissions = permissions;
    return p;
}

WALResult<DeckContentWALWriteTarget> DeckContentWALWriteTarget::make(
    platform::Bytes bytes, std::optional<std::string> sha256, std::uint16_t permissions) {
    if (bytes.size() > DeckContentOperationWALV3::maximumTargetBytes) {
        return refuse(Failure::oversizedRecord);
    }
    std::string computed = platform::sha256Hex(bytes);
    if (sha256 && *sha256 != computed) return refuse(Failure::invalidDigest);
    if (permissions >= 512) return refuse(Failure::invalidPermissions);
    return DeckContentWALWriteTarget{std::move(bytes), std::move(computed), permissions};
}

DeckContentWALMutationAction DeckContentWALMutationAction::write(DeckContentWALWriteTarget target) {
    return {Kind::write, std::move(target)};
}

DeckContentWALMutationAction DeckContentWALMutationAction::remove() {
    return {Kind::remove, std::nullopt};
}

WALResult<DeckContentWALMutation> DeckContentWALMutation::make(
    std::string relativePath, DeckContentWALPredecessor predecessor,
    DeckContentWALMutationAction action) {
    if (!DeckContentOperationWALV3::validRelativePath(relativePath))
        return refuse(Failure::invalidPath);
    if (auto ok = DeckContentOperationWALV3::validate(predecessor); !ok)
        return std::unexpected(ok.error());
    if (auto ok =
            DeckContentOperationWALV3::validateFeedbackMode(relativePath, predecessor, action);
        !ok) {
        return std::unexpected(ok.error());
    }
    return DeckContentWALMutation{std::move(relativePath), std::move(predecessor),
                                  std::move(action)};
}

WALResult<DeckContentWALHistorySettlement> DeckContentWALHistorySettlement::make(
    std::string intentID, std::string sourceManifestID, std::string targetManifestID) {
    if (!DeckContentOperationWALV3::validLowercaseUUID(intentID) ||
        !validDigest(sourceManifestID) || !validDigest(targetManifestID) ||
        sourceManifestID == targetManifestID) {
        return refuse(Failure::invalidHistorySettlement);
    }
    return DeckContentWALHistorySettlement{std::move(intentID), std::move(sourceManifestID),
                                           std::move(targetManifestID)};
}

WALResult<DeckContentWALDerivedFailure> DeckContentWALDerivedFailure::make(
    DeckContentWALDerivedFailureCode code, std::string detail) {
    if (!boundedText(detail, DeckContentOperationWALV3::maximumFailureDetailBytes)) {
        return refuse(Failure::invalidDerivedFailure);
    }
    return DeckContentWALDerivedFailure{code, std::move(detail)};
}

// ---- Turn binding ---------------------------------------------------------------------------

WALResult<void> DeckContentWALTurnBinding::NativeAttempt::validate() const {
    if (!canonicalDecimal(rootDevice, kMaximumDevice) ||
        !canonicalDecimal(rootInode, kMaximumDevice) ||
        !canonicalDecimal(generation, kMaximumGeneration) ||
        !DeckContentOperationWALV3::validLowercaseUUID(rootEpoch) ||
        !DeckContentOperationWALV3::validLowercaseUUID(attemptID)) {
        return refuse(Failure::invalidHistorySettlement);
    }
    return {};
}

WALResult<void> DeckContentWALTurnBinding::validate() const {
    if (nativeAttempt) {
        if (auto ok = nativeAttempt->validate(); !ok) return ok;
    }
    if (!turnIdentifier(sessionID) || !turnIdentifier(turnID) || !validDigest(deckID) ||
        !validDigest(proposalSHA256) || assetSHA256.size() > 20) {
        return refuse(Failure::invalidHistorySettlement);
    }
    for (const auto& [name, digest] : assetSHA256) {
        if (!assetName(name) || !validDigest(digest))
            return refuse(Failure::invalidHistorySettlement);
    }
    return {};
}

WALResult<void> DeckContentWALTurnBinding::validateRoot(
    const DeckContentWALRootIdentity& root) const {
    if (!nativeAttempt) return {};
    if (auto ok = nativeAttempt->validate(); !ok) return ok;
    if (std::stoull(nativeAttempt->rootDevice) != root.device ||
        std::stoull(nativeAttempt->rootInode) != root.inode) {
        return refuse(Failure::invalidRootIdentity);
    }
    return {};
}

WALResult<void> DeckContentWALTurnBinding::validateClosedJSON(const Json& object) {
    if (!object.is_object()) return refuse(Failure::unknownKey);
    const bool attempt = object.contains("nativeAttempt");
    if (attempt) {
        const Json& native = object.at("nativeAttempt");
        if (!hasKeys(native, {"rootDevice", "rootInode", "rootEpoch", "generation", "attemptID"})) {
            return refuse(Failure::unknownKey);
        }
        for (const auto& [key, value] : native.items()) {
            if (!value.is_string()) return refuse(Failure::unknownKey);
        }
    }
    const bool base =
        attempt
            ? hasKeys(object, {"sessionID", "turnID", "deckID", "proposalSHA256", "assetSHA256",
                               "nativeAttempt"})
            : hasKeys(object, {"sessionID", "turnID", "deckID", "proposalSHA256", "assetSHA256"});
    if (!base) return refuse(Failure::unknownKey);
    const Json& assets = object.at("assetSHA256");
    if (!assets.is_object()) return refuse(Failure::unknownKey);
    for (const auto& [name, value] : assets.items()) {
        if (!value.is_string()) return refuse(Failure::unknownKey);
    }
    return {};
}

Json DeckContentWALTurnBinding::toJSON() const {
    Json json = {{"sessionID", sessionID},
                 {"turnID", turnID},
                 {"deckID", deckID},
                 {"proposalSHA256", proposalSHA256},
                 {"assetSHA256", Json::object()}};
    for (const auto& [name, digest] : assetSHA256)
        json["assetSHA256"][name] = digest;
    if (nativeAttempt) {
        json["nativeAttempt"] = {{"rootDevice", nativeAttempt->rootDevice},
                                 {"rootInode", nativeAttempt->rootInode},
                                 {"rootEpoch", nativeAttempt->rootEpoch},
                                 {"generation", nativeAttempt->generation},
                                 {"attemptID", nativeAttempt->attemptID}};
    }
    return json;
}

std::optional<DeckContentWALTurnBinding> DeckContentWALTurnBinding::fromJSON(const Json& object) {
    if (!validateClosedJSON(object)) return std::nullopt;
    DeckContentWALTurnBinding binding;
    binding.sessionID =
        object.at("sessionID").is_string() ? object.at("sessionID").get<std::string>() : "";
    for (const char* key : {"sessionID", "turnID", "deckID", "proposalSHA256"}) {
        if (!object.at(key).is_string()) return std::nullopt;
    }
    binding.turnID = object.at("turnID").get<std::string>();
    binding.deckID = object.at("deckID").get<std::string>();
    binding.proposalSHA256 = object.at("proposalSHA256").get<std::string>();
    for (const auto& [name, digest] : object.at("assetSHA256").items()) {
        binding.assetSHA256[name] = digest.get<std::string>();
    }
    if (object.contains("nativeAttempt")) {
        const Json& n = object.at("nativeAttempt");
        binding.nativeAttempt =
            NativeAttempt{n.at("rootDevice"), n.at("rootInode"), n.at("rootEpoch"),
                          n.at("generation"), n.at("attemptID")};
    }
    return binding;
}

// ---- Capacity -------------------------------------------------------------------------------

bool DeckContentWALCapacity::admitted() const {
    return requiredTargetBytes <= targetByteLimit && mutationCount <= mutationLimit &&
           longestPathBytes <= pathByteLimit;
}

std::string DeckContentWALCapacity::detail() const {
    return "Complete native plan requires " + std::to_string(requiredTargetBytes) +
           " target bytes (limit " + std::to_string(targetByteLimit) + "), " +
           std::to_string(mutationCount) + " mutations (limit " + std::to_string(mutationLimit) +
           "), longest path " + std::to_string(longestPathBytes) + " bytes (limit " +
           std::to_string(pathByteLimit) +
           "). Reduce or compress assets in a new proposal; this turn is not split or partially "
           "applied.";
}

DeckContentWALCapacity DeckContentOperationWALV3::capacity(
    const std::vector<DeckContentWALMutation>& source,
    const std::vector<DeckContentWALMutation>& derived) {
    DeckContentWALCapacity c;
    c.targetByteLimit = maximumTotalTargetBytes;
    c.mutationLimit = maximumMutationCount;
    c.pathByteLimit = maximumPathBytes;
    for (const auto* list : {&source, &derived}) {
        for (const auto& m : *list) {
            if (m.action.kind == DeckContentWALMutationAction::Kind::write && m.action.target) {
                c.requiredTargetBytes += m.action.target->bytes.size();
            }
            ++c.mutationCount;
            c.longestPathBytes = std::max<std::uint64_t>(c.longestPathBytes, m.relativePath.size());
        }
    }
    return c;
}

// ---- Predicates -----------------------------------------------------------------------------

bool DeckContentOperationWALV3::validRelativePath(std::string_view path) {
    static constexpr platform::PathRule kRule{.maxBytes = maximumPathBytes,
                                              .backslash = platform::PathRule::Backslash::refused};
    if (!kRule.accepts(path)) return false;
    std::string first(path.substr(0, path.find('/')));
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (first == ".git") return false;
    return path == kFeedbackEditable || !first.starts_with(".dudodozo");
}

bool DeckContentOperationWALV3::validLowercaseUUID(std::string_view text) {
    return platform::isUUIDText(text);
}

WALResult<void> DeckContentOperationWALV3::validate(const DeckContentWALPredecessor& p) {
    using Kind = DeckContentWALPredecessor::Kind;
    const bool ok = p.kind == Kind::absent ? p.parentDevice != 0 && p.parentInode != 0
                    : p.kind == Kind::exact
                        ? p.exact.device != 0 && p.exact.inode != 0 &&
                              validDigest(p.exact.sha256) && p.exact.permissions <= 511
                        : validDigest(p.sha256) && p.permissions <= 511;
    if (!ok) return refuse(Failure::invalidPredecessor);
    return {};
}

WALResult<void> DeckContentOperationWALV3::validateFeedbackMode(
    std::string_view path, const DeckContentWALPredecessor& predecessor,
    const DeckContentWALMutationAction& action) {
    if (path != kFeedbackEditable) return {};
    using Kind = DeckContentWALPredecessor::Kind;
    if (predecessor.kind == Kind::exact && predecessor.exact.permissions != 0600) {
        return refuse(Failure::invalidPermissions);
    }
    if (predecessor.kind == Kind::sourceTarget && predecessor.permissions != 0600) {
        return refuse(Failure::invalidPermissions);
    }
    if (action.kind == DeckContentWALMutationAction::Kind::write && action.target &&
        action.target->permissions != 0600) {
        return refuse(Failure::invalidPermissions);
    }
    return {};
}

// ---- The record -----------------------------------------------------------------------------

namespace {

WALResult<void> validateBatch(const std::vector<DeckContentWALMutation>& list) {
    std::set<std::string> paths;
    for (const auto& m : list) {
        if (!paths.insert(m.relativePath).second) return refuse(Failure::duplicateMutation);
    }
    for (const auto& m : list) {
        if (!DeckContentOperationWALV3::validRelativePath(m.relativePath))
            return refuse(Failure::invalidPath);
        if (auto ok = DeckContentOperationWALV3::validate(m.predecessor); !ok) return ok;
        if (auto ok = DeckContentOperationWALV3::validateFeedbackMode(m.relativePath, m.predecessor,
                                                                      m.action);
            !ok) {
            return ok;
        }
        if (m.action.kind == DeckContentWALMutationAction::Kind::write) {
            if (!m.action.target) return refuse(Failure::invalidMutation);
            const auto& t = *m.action.target;
            if (t.bytes.size() > DeckContentOperationWALV3::maximumTargetBytes) {
                return refuse(Failure::oversizedRecord);
            }
            if (t.sha256 != platform::sha256Hex(t.bytes)) return refuse(Failure::invalidDigest);
            if (t.permissions > 511) return refuse(Failure::invalidPermissions);
        }
    }
    return {};
}

bool sortedByPath(const std::vector<DeckContentWALMutation>& list) {
    return std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.relativePath < b.relativePath;
    });
}

const DeckContentWALMutation* findPath(const std::vector<DeckContentWALMutation>& list,
                                       const std::string& path) {
    for (const auto& m : list) {
        if (m.relativePath == path) return &m;
    }
    return nullptr;
}

Json predecessorJSON(const DeckContentWALPredecessor& p) {
    using Kind = DeckContentWALPredecessor::Kind;
    switch (p.kind) {
        case Kind::absent:
            return {{"kind", "absent"},
                    {"parentDevice", p.parentDevice},
                    {"parentInode", p.parentInode}};
        case Kind::exact:
            return {{"kind", "exact"},
                    {"device", p.exact.device},
                    {"inode", p.exact.inode},
                    {"sha256", p.exact.sha256},
                    {"permissions", p.exact.permissions}};
        case Kind::sourceTarget:
            return {
                {"kind", "source-target"}, {"sha256", p.sha256}, {"permissions", p.permissions}};
    }
    return Json::object();
}

Json mutationJSON(const DeckContentWALMutation& m) {
    Json action = {{"kind", "delete"}};
    if (m.action.kind == DeckContentWALMutationAction::Kind::write && m.action.target) {
        action = {{"kind", "write"},
                  {"bytes", platform::base64::encode(m.action.target->bytes)},
                  {"sha256", m.action.target->sha256},
                  {"permissions", m.action.target->permissions}};
    }
    return {{"relativePath", m.relativePath},
            {"predecessor", predecessorJSON(m.predecessor)},
            {"action", std::move(action)}};
}

// Step 5 of the closed decoding: the shape of one mutation object.
WALResult<void> checkMutationObject(const Json& m) {
    if (!hasKeys(m, {"action", "predecessor", "relativePath"})) return refuse(Failure::unknownKey);
    const Json& p = m.at("predecessor");
    const Json& a = m.at("action");
    if (!p.is_object() || !a.is_object() || !p.contains("kind") || !p.at("kind").is_string() ||
        !a.contains("kind") || !a.at("kind").is_string()) {
        return refuse(Failure::unknownKey);
    }
    const std::string pk = p.at("kind");
    if (pk != "absent" && pk != "exact" && pk != "source-target")
        return refuse(Failure::invalidPredecessor);
    const bool pShape = pk == "absent" ? hasKeys(p, {"kind", "parentDevice", "parentInode"})
                        : pk == "exact"
                            ? hasKeys(p, {"device", "inode", "kind", "permissions", "sha256"})
                            : hasKeys(p, {"kind", "permissions", "sha256"});
    if (!pShape) return refuse(Failure::unknownKey);
    const std::string ak = a.at("kind");
    if (ak != "write" && ak != "delete") return refuse(Failure::invalidMutation);
    const bool aShape = ak == "write" ? hasKeys(a, {"bytes", "kind", "permissions", "sha256"})
                                      : hasKeys(a, {"kind"});
    if (!aShape) return refuse(Failure::unknownKey);
    return {};
}

WALResult<DeckContentWALMutation> decodeMutation(const Json& m) {
    DeckContentWALMutation mutation;
    auto path = readString(m, "relativePath");
    if (!path) return std::unexpected(path.error());
    mutation.relativePath = *path;
    const Json& p = m.at("predecessor");
    const std::string pk = p.at("kind");
    if (pk == "absent") {
        auto device = readU64(p, "parentDevice");
        auto inode = readU64(p, "parentInode");
        if (!device || !inode) return refuse(Failure::malformedJSON);
        mutation.predecessor = DeckContentWALPredecessor::absent(*device, *inode);
    } else if (pk == "exact") {
        auto device = readU64(p, "device");
        auto inode = readU64(p, "inode");
        auto sha = readString(p, "sha256");
        auto permissions = readU16(p, "permissions");
        if (!device || !inode || !sha || !permissions) return refuse(Failure::malformedJSON);
        auto identity = DeckContentWALExactFileIdentity::make(*device, *inode, *sha, *permissions);
        if (!identity) return std::unexpected(identity.error());
        mutation.predecessor = DeckContentWALPredecessor::exactly(*identity);
    } else {
        auto sha = readString(p, "sha256");
        auto permissions = readU16(p, "permissions");
        if (!sha || !permissions) return refuse(Failure::malformedJSON);
        mutation.predecessor = DeckContentWALPredecessor::sourceTarget(*sha, *permissions);
    }
    const Json& a = m.at("action");
    if (a.at("kind") == "write") {
        auto text = readString(a, "bytes");
        auto sha = readString(a, "sha256");
        auto permissions = readU16(a, "permissions");
        if (!text || !sha || !permissions) return refuse(Failure::malformedJSON);
        auto bytes = platform::base64::decodeStrict(*text);
        if (!bytes) return refuse(Failure::malformedJSON);
        auto target = DeckContentWALWriteTarget::make(std::move(*bytes), *sha, *permissions);
        if (!target) return std::unexpected(target.error());
        mutation.action = DeckContentWALMutationAction::write(std::move(*target));
    } else {
        mutation.action = DeckContentWALMutationAction::remove();
    }
    return mutation;
}

}  // namespace

WALResult<DeckContentOperationWALV3> DeckContentOperationWALV3::make(
    std::string receiptID, DeckContentWALPhase phase, DeckContentWALRootIdentity root,
    DeckContentWALSelectedSourceAuthority selectedSource,
    std::vector<DeckContentWALMutation> sourceMutations,
    std::vector<DeckContentWALMutation> derivedMutations,
    DeckContentWALHistorySettlement historySettlement, std::string message, bool commit,
    std::optional<DeckContentWALDerivedFailure> derivedFailure,
    std::optional<DeckContentWALTurnBinding> turnBinding) {
    DeckContentOperationWALV3 record;
    record.receiptID = std::move(receiptID);
    record.phase = phase;
    record.root = root;
    record.selectedSource = std::move(selectedSource);
    record.sourceMutations = std::move(sourceMutations);
    record.derivedMutations = std::move(derivedMutations);
    record.historySettlement = std::move(historySettlement);
    record.message = std::move(message);
    record.commit = commit;
    record.derivedFailure = std::move(derivedFailure);
    record.turnBinding = std::move(turnBinding);
    if (auto ok = record.validate(); !ok) return std::unexpected(ok.error());
    return record;
}

WALResult<void> DeckContentOperationWALV3::validate() const {
    if (turnBinding) {
        if (auto ok = turnBinding->validate(); !ok) return ok;
        if (auto ok = turnBinding->validateRoot(root); !ok) return ok;
        if (!commit) return refuse(Failure::invalidHistorySettlement);
    }
    if (version != schemaVersion) return refuse(Failure::invalidVersion);
    if (!validLowercaseUUID(receiptID)) return refuse(Failure::invalidReceiptID);
    if (root.device == 0 || root.inode == 0) return refuse(Failure::invalidRootIdentity);
    const auto& s = selectedSource;
    if (s.rootDevice != root.device || s.rootInode != root.inode || s.device == 0 || s.inode == 0 ||
        !validRelativePath(s.relativePath) || !validDigest(s.sha256) ||
        !validDigest(s.savedTargetSHA256) || s.permissions > 511) {
        return refuse(Failure::invalidSourceAuthority);
    }
    if (sourceMutations.empty() ||
        sourceMutations.size() + derivedMutations.size() > maximumMutationCount) {
        return refuse(Failure::oversizedRecord);
    }
    if (auto ok = validateBatch(sourceMutations); !ok) return ok;
    if (auto ok = validateBatch(derivedMutations); !ok) return ok;
    for (const auto& m : sourceMutations) {
        if (m.predecessor.kind == DeckContentWALPredecessor::Kind::sourceTarget) {
            return refuse(Failure::ambiguousOverlap);
        }
    }
    if (!sortedByPath(sourceMutations) || !sortedByPath(derivedMutations)) {
        return refuse(Failure::invalidMutation);
    }
    if (const auto* m = findPath(sourceMutations, s.relativePath)) {
        const bool exact = m->predecessor.kind == DeckContentWALPredecessor::Kind::exact &&
                           m->predecessor.exact.device == s.device &&
                           m->predecessor.exact.inode == s.inode &&
                           m->predecessor.exact.sha256 == s.sha256 &&
                           m->predecessor.exact.permissions == s.permissions;
        const bool writes = m->action.kind == DeckContentWALMutationAction::Kind::write &&
                            m->action.target && m->action.target->sha256 == s.savedTargetSHA256;
        if (!exact || !writes) return refuse(Failure::invalidSourceAuthority);
    } else if (s.sha256 != s.savedTargetSHA256) {
        return refuse(Failure::invalidSourceAuthority);
    }
    for (const auto& d : derivedMutations) {
        const bool sourceTarget =
            d.predecessor.kind == DeckContentWALPredecessor::Kind::sourceTarget;
        if (const auto* m = findPath(sourceMutations, d.relativePath)) {
            if (m->action.kind != DeckContentWALMutationAction::Kind::write || !m->action.target ||
                !sourceTarget || d.predecessor.sha256 != m->action.target->sha256 ||
                d.predecessor.permissions != m->action.target->permissions) {
                return refuse(Failure::ambiguousOverlap);
            }
        } else if (sourceTarget) {
            return refuse(Failure::ambiguousOverlap);
        }
    }
    if (!capacity(sourceMutations, derivedMutations).admitted())
        return refuse(Failure::oversizedRecord);
    const auto& h = historySettlement;
    if (!validLowercaseUUID(h.intentID) || !validDigest(h.sourceManifestID) ||
        !validDigest(h.targetManifestID) || h.sourceManifestID == h.targetManifestID) {
        return refuse(Failure::invalidHistorySettlement);
    }
    if (!boundedText(message, maximumMessageBytes)) return refuse(Failure::invalidMessage);
    if (derivedFailure && (phase == DeckContentWALPhase::derivedSaved ||
                           !boundedText(derivedFailure->detail, maximumFailureDetailBytes))) {
        return refuse(Failure::invalidDerivedFailure);
    }
    return {};
}

WALResult<std::string> DeckContentOperationWALV3::encoded() const {
    if (auto ok = validate(); !ok) return std::unexpected(ok.error());
    Json json = {
        {"version", version},
        {"receiptID", receiptID},
        {"phase", toString(phase)},
        {"root", {{"device", root.device}, {"inode", root.inode}}},
        {"selectedSource",
         {{"relativePath", selectedSource.relativePath},
          {"rootDevice", selectedSource.rootDevice},
          {"rootInode", selectedSource.rootInode},
          {"device", selectedSource.device},
          {"inode", selectedSource.inode},
          {"sha256", selectedSource.sha256},
          {"permissions", selectedSource.permissions},
          {"savedTargetSHA256", selectedSource.savedTargetSHA256}}},
        {"sourceMutations", Json::array()},
        {"derivedMutations", Json::array()},
        {"historySettlement",
         {{"intentID", historySettlement.intentID},
          {"sourceManifestID", historySettlement.sourceManifestID},
          {"targetManifestID", historySettlement.targetManifestID}}},
        {"message", message},
        {"commit", commit},
    };
    for (const auto& m : sourceMutations)
        json["sourceMutations"].push_back(mutationJSON(m));
    for (const auto& m : derivedMutations)
        json["derivedMutations"].push_back(mutationJSON(m));
    if (derivedFailure) {
        json["derivedFailure"] = {{"code", toString(derivedFailure->code)},
                                  {"detail", derivedFailure->detail}};
    }
    if (turnBinding) json["turnBinding"] = turnBinding->toJSON();
    auto text = platform::writeCanonicalJson(json);
    if (!text) return refuse(Failure::malformedJSON);
    if (text->size() > maximumEncodedBytes) return refuse(Failure::oversizedRecord);
    return std::move(*text);
}

WALResult<DeckContentOperationWALV3> DeckContentOperationWALV3::decode(platform::ByteView bytes) {
    if (bytes.size() > maximumEncodedBytes) return refuse(Failure::oversizedRecord);
    auto parsed = platform::parseJson(bytes);
    if (!parsed || !parsed->is_object()) return refuse(Failure::malformedJSON);
    const Json& j = *parsed;
    static const std::set<std::string> required = {
        "commit", "derivedMutations", "historySettlement", "message", "phase", "receiptID",
        "root",   "selectedSource",   "sourceMutations",   "version"};
    for (const auto& key : keysOf(j)) {
        if (!required.contains(key) && key != "derivedFailure" && key != "turnBinding") {
            return refuse(Failure::unknownKey);
        }
    }
    for (const auto& key : required) {
        if (!j.contains(key)) return refuse(Failure::unknownKey);
    }
    if (!hasKeys(j.at("root"), {"device", "inode"}) ||
        !hasKeys(j.at("selectedSource"), {"relativePath", "rootDevice", "rootInode", "device",
                                          "inode", "sha256", "permissions", "savedTargetSHA256"}) ||
        !hasKeys(j.at("historySettlement"), {"intentID", "sourceManifestID", "targetManifestID"}) ||
        !j.at("sourceMutations").is_array() || !j.at("derivedMutations").is_array()) {
        return refuse(Failure::unknownKey);
    }
    for (const char* list : {"sourceMutations", "derivedMutations"}) {
        for (const auto& m : j.at(list)) {
            if (auto ok = checkMutationObject(m); !ok) return std::unexpected(ok.error());
        }
    }
    if (j.contains("turnBinding")) {
        if (auto ok = DeckContentWALTurnBinding::validateClosedJSON(j.at("turnBinding")); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (j.contains("derivedFailure") && !hasKeys(j.at("derivedFailure"), {"code", "detail"})) {
        return refuse(Failure::unknownKey);
    }

    DeckContentOperationWALV3 record;
    const Json& version = j.at("version");
    if (!version.is_number_integer()) return refuse(Failure::malformedJSON);
    record.version = version.get<std::int64_t>() == schemaVersion ? schemaVersion : -1;
    auto receipt = readString(j, "receiptID");
    auto phaseWord = readString(j, "phase");
    if (!receipt || !phaseWord) return refuse(Failure::malformedJSON);
    auto phase = parseDeckContentWALPhase(*phaseWord);
    if (!phase) return refuse(Failure::malformedJSON);
    record.receiptID = *receipt;
    record.phase = *phase;
    auto device = readU64(j.at("root"), "device");
    auto inode = readU64(j.at("root"), "inode");
    if (!device || !inode) return refuse(Failure::malformedJSON);
    record.root = {*device, *inode};
    const Json& s = j.at("selectedSource");
    auto sPath = readString(s, "relativePath");
    auto sRootDevice = readU64(s, "rootDevice");
    auto sRootInode = readU64(s, "rootInode");
    auto sDevice = readU64(s, "device");
    auto sInode = readU64(s, "inode");
    auto sSha = readString(s, "sha256");
    auto sPermissions = readU16(s, "permissions");
    auto sSaved = readString(s, "savedTargetSHA256");
    if (!sPath || !sRootDevice || !sRootInode || !sDevice || !sInode || !sSha || !sPermissions ||
        !sSaved) {
        return refuse(Failure::malformedJSON);
    }
    record.selectedSource = {*sPath,  *sRootDevice, *sRootInode,   *sDevice,
                             *sInode, *sSha,        *sPermissions, *sSaved};
    for (const char* list : {"sourceMutations", "derivedMutations"}) {
        auto& target = std::string_view(list) == "sourceMutations" ? record.sourceMutations
                                                                   : record.derivedMutations;
        for (const auto& m : j.at(list)) {
            auto mutation = decodeMutation(m);
            if (!mutation) return std::unexpected(mutation.error());
            target.push_back(std::move(*mutation));
        }
    }
    const Json& h = j.at("historySettlement");
    auto intent = readString(h, "intentID");
    auto sourceManifest = readString(h, "sourceManifestID");
    auto targetManifest = readString(h, "targetManifestID");
    auto message = readString(j, "message");
    if (!intent || !sourceManifest || !targetManifest || !message || !j.at("commit").is_boolean()) {
        return refuse(Failure::malformedJSON);
    }
    record.historySettlement = {*intent, *sourceManifest, *targetManifest};
    record.message = *message;
    record.commit = j.at("commit").get<bool>();
    if (j.contains("derivedFailure")) {
        const Json& f = j.at("derivedFailure");
        auto code = readString(f, "code");
        auto detail = readString(f, "detail");
        if (!code || !detail) return refuse(Failure::malformedJSON);
        DeckContentWALDerivedFailure failure;
        if (*code == "derivation-failed")
            failure.code = DeckContentWALDerivedFailureCode::derivationFailed;
        else if (*code == "conformance-failed")
            failure.code = DeckContentWALDerivedFailureCode::conformanceFailed;
        else if (*code == "persistence-failed")
            failure.code = DeckContentWALDerivedFailureCode::persistenceFailed;
        else
            return refuse(Failure::malformedJSON);
        failure.detail = *detail;
        record.derivedFailure = std::move(failure);
    }
    if (j.contains("turnBinding")) {
        auto binding = DeckContentWALTurnBinding::fromJSON(j.at("turnBinding"));
        if (!binding) return refuse(Failure::malformedJSON);
        record.turnBinding = std::move(*binding);
    }
    if (auto ok = record.validate(); !ok) return std::unexpected(ok.error());
    return record;
}

}  // namespace dudodozo
