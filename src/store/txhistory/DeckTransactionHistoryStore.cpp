// The store's vocabulary (failures, statuses, records and their JSON form), its binding to a deck
// root, and construction.
#include "store/txhistory/DeckTransactionHistoryStore.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/Crypto.h"
#include "platform/DateFormat.h"
#include "platform/Environment.h"
#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "platform/Paths.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"
#include "store/history/HistoryJson.h"
#include "store/history/RecentHistoryStore.h"

namespace dudodozo {

using namespace historystore;
using historyjson::requireArray;
using historyjson::requireInt64;
using historyjson::requireObject;
using historyjson::requireString;
using historyjson::requireUInt64;
namespace fs = platform::fs;

// ---- Shared helpers --------------------------------------------------------------------------

namespace historystore {

HistoryResult<std::string> encode(const Json& value) {
    auto text = platform::writeCanonicalJson(value);
    if (!text) return refuse(Kind::malformedState);
    return std::move(*text);
}

std::optional<Json> parseObjectWithin(ByteView bytes, std::span<const std::string_view> allowed) {
    auto parsed = platform::parseJson(bytes);
    if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
    for (const auto& [key, value] : parsed->items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return std::nullopt;
    }
    return std::move(*parsed);
}

bool hasExactKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (auto key : keys) {
        if (!object.contains(std::string(key))) return false;
    }
    return true;
}

std::optional<Json> parseObjectExactly(ByteView bytes,
                                       std::initializer_list<std::string_view> keys) {
    auto parsed = platform::parseJson(bytes);
    if (!parsed || !hasExactKeys(*parsed, keys)) return std::nullopt;
    return std::move(*parsed);
}

std::string nowISO8601() {
    return platform::DateFormat::iso8601(std::chrono::system_clock::now());
}

std::string firstPathPiece(std::string_view path) {
    std::size_t start = 0;
    while (start < path.size() && path[start] == '/')
        ++start;
    auto end = path.find('/', start);
    return std::string(path.substr(start, end == std::string_view::npos ? path.npos : end - start));
}

std::string asciiLowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool privateSingleLinkFile(const fs::FileStatus& status) {
    return status.isRegular() && status.linkCount == 1 && status.owner == fs::realUserId() &&
           (status.mode & 077) == 0;
}

bool admissibleExtra(std::string_view path) {
    return path == DeckTransactionManagedAuthority::editableFeedbackPath ||
           (path.starts_with("assets/") && path.size() >= 8);
}

}  // namespace historystore

// ---- Failures and statuses -------------------------------------------------------------------

Failure Failure::unsafeManagedPath(std::string path) {
    return {Kind::unsafeManagedPath, std::move(path), {}};
}
Failure Failure::missingBlob(std::string digest) {
    return {Kind::missingBlob, std::move(digest), {}};
}
Failure Failure::persistence(std::string text) {
    return {Kind::persistence, std::move(text), {}};
}
Failure Failure::persistence(const platform::Error& error) {
    if (error.code != 0) return persistence(std::string(std::strerror(error.code)));
    return persistence(error.message);
}

std::string Failure::description() const {
    switch (kind) {
        case Kind::unsafeManagedPath:
            return "the managed authored path is unsafe: " + payload;
        case Kind::missingBlob:
            return "a private transaction-history blob is unavailable: " + payload;
        case Kind::persistence:
            return payload;
        case Kind::privateRootIntersectsDeck:
            return "the deck root intersects corvantis's private transaction-history root";
        case Kind::unsafePrivateRoot:
            return "the private transaction-history root is unsafe";
        case Kind::unsafeDeckRoot:
            return "the selected deck root is unsafe";
        case Kind::invalidManagedManifest:
            return "the managed authored manifest is invalid";
        case Kind::malformedState:
            return "the persisted transaction-history state is malformed";
        case Kind::oversizedState:
            return "the transaction-history state exceeds its retention bound";
        case Kind::staleState:
            return "the managed deck changed outside the transaction-history cursor";
        case Kind::disabled:
            return "transaction history is disabled until it is explicitly re-anchored";
        case Kind::timeline:
            return timelineFailure ? std::string(dudodozo::description(*timelineFailure))
                                   : std::string();
    }
    return {};
}

std::string describe(const DeckTransactionHistoryOpenFailure& failure) {
    if (const auto* history = std::get_if<DeckTransactionHistoryFailure>(&failure)) {
        return history->description();
    }
    return std::get<platform::Error>(failure).message;
}

namespace {

constexpr std::pair<DeckTransactionHistoryStatus, std::string_view> kStatuses[] = {
    {DeckTransactionHistoryStatus::uninitialized, "uninitialized"},
    {DeckTransactionHistoryStatus::current, "current"},
    {DeckTransactionHistoryStatus::recovered, "recovered"},
    {DeckTransactionHistoryStatus::recorded, "recorded"},
    {DeckTransactionHistoryStatus::prepared, "prepared"},
    {DeckTransactionHistoryStatus::replayed, "replayed"},
    {DeckTransactionHistoryStatus::disabled, "disabled"},
    {DeckTransactionHistoryStatus::failed, "failed"},
};

}  // namespace

std::string_view toString(DeckTransactionHistoryStatus status) {
    for (const auto& [value, raw] : kStatuses) {
        if (value == status) return raw;
    }
    return {};
}

std::optional<DeckTransactionHistoryStatus> parseDeckTransactionHistoryStatus(
    std::string_view text) {
    for (const auto& [value, raw] : kStatuses) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

bool DeckTransactionSettlementExpectation::wellFormed() const {
    return DeckHistoryTimeline::validOpaque(intentID) &&
           DeckHistoryTimeline::validHexDigest(sourceManifestID) &&
           DeckHistoryTimeline::validHexDigest(targetManifestID) &&
           sourceManifestID != targetManifestID;
}

std::optional<DeckTransactionSettlementExpectation>
DeckTransactionPreparedCommand::settlementExpectation() const {
    if (!intentID) return std::nullopt;
    return DeckTransactionSettlementExpectation{*intentID, result.sourceManifestID,
                                                result.targetManifestID};
}

// ---- Records ---------------------------------------------------------------------------------

using Store = DeckTransactionHistoryStore;

Store::FileStamp Store::FileStamp::of(const fs::FileStatus& status) {
    FileStamp stamp;
    stamp.device = status.device;
    stamp.inode = status.inode;
    stamp.mode = status.mode;
    stamp.owner = status.owner;
    stamp.links = status.linkCount;
    stamp.size = status.size;
    stamp.modifiedSeconds = status.modified.seconds;
    stamp.modifiedNanoseconds = status.modified.nanoseconds;
    stamp.changedSeconds = status.changed.seconds;
    stamp.changedNanoseconds = status.changed.nanoseconds;
    return stamp;
}

Json Store::DeckBinding::toJSON() const {
    return Json{{"canonicalPathSHA256", canonicalPathSHA256},
                {"rootDevice", rootDevice},
                {"rootInode", rootInode},
                {"managedPaths", managedPaths}};
}

JsonDecoded<Store::DeckBinding> Store::DeckBinding::fromJSON(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("binding is not an object"));
    DeckBinding binding;
    auto digest = requireString(value, "canonicalPathSHA256");
    if (!digest) return std::unexpected(digest.error());
    auto device = requireUInt64(value, "rootDevice");
    if (!device) return std::unexpected(device.error());
    auto inode = requireUInt64(value, "rootInode");
    if (!inode) return std::unexpected(inode.error());
    auto paths = requireArray(value, "managedPaths");
    if (!paths) return std::unexpected(paths.error());
    for (const auto& path : **paths) {
        if (!path.is_string()) return std::unexpected(std::string("managed path is not a string"));
        binding.managedPaths.push_back(path.get<std::string>());
    }
    binding.canonicalPathSHA256 = std::move(*digest);
    binding.rootDevice = *device;
    binding.rootInode = *inode;
    return binding;
}

Json Store::Envelope::toJSON() const {
    Json object{{"version", version},
                {"binding", binding.toJSON()},
                {"status", status == EnvelopeStatus::active ? "active" : "disabled"},
                {"manifestID", manifestID}};
    if (timeline) object["timeline"] = timeline->toJSON();
    return object;
}

JsonDecoded<Store::Envelope> Store::Envelope::fromJSON(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("envelope is not an object"));
    Envelope envelope;
    auto version = requireInt64(value, "version");
    if (!version) return std::unexpected(version.error());
    auto bindingJSON = requireObject(value, "binding");
    if (!bindingJSON) return std::unexpected(bindingJSON.error());
    auto binding = DeckBinding::fromJSON(**bindingJSON);
    if (!binding) return std::unexpected(binding.error());
    auto status = requireString(value, "status");
    if (!status) return std::unexpected(status.error());
    if (*status == "active") {
        envelope.status = EnvelopeStatus::active;
    } else if (*status == "disabled") {
        envelope.status = EnvelopeStatus::disabled;
    } else {
        return std::unexpected("unknown status \"" + *status + "\"");
    }
    auto manifest = requireString(value, "manifestID");
    if (!manifest) return std::unexpected(manifest.error());
    auto timeline = value.find("timeline");
    if (timeline != value.end() && !timeline->is_null()) {
        auto snapshot = DeckHistoryTimelineSnapshot::fromJSON(*timeline);
        if (!snapshot) return std::unexpected(snapshot.error());
        envelope.timeline = std::move(*snapshot);
    }
    envelope.version = *version;
    envelope.binding = std::move(*binding);
    envelope.manifestID = std::move(*manifest);
    return envelope;
}

Json Store::Candidate::toJSON() const {
    return Json{{"sha256", sha256}, {"envelope", envelope.toJSON()}};
}

JsonDecoded<Store::Candidate> Store::Candidate::fromJSON(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("candidate is not an object"));
    auto sha = requireString(value, "sha256");
    if (!sha) return std::unexpected(sha.error());
    auto envelopeJSON = requireObject(value, "envelope");
    if (!envelopeJSON) return std::unexpected(envelopeJSON.error());
    auto envelope = Envelope::fromJSON(**envelopeJSON);
    if (!envelope) return std::unexpected(envelope.error());
    return Candidate{std::move(*sha), std::move(*envelope)};
}

namespace {

std::string_view intentKindRaw(Store::IntentKind kind) {
    switch (kind) {
        case Store::IntentKind::append:
            return "append";
        case Store::IntentKind::command:
            return "command";
        case Store::IntentKind::freshBoundary:
            return "freshBoundary";
    }
    return {};
}

}  // namespace

Json Store::Intent::toJSON() const {
    return Json{{"version", version},
                {"intentID", intentID},
                {"binding", binding.toJSON()},
                {"kind", std::string(intentKindRaw(kind))},
                {"sourceManifestID", sourceManifestID},
                {"targetManifestID", targetManifestID},
                {"source", source.toJSON()},
                {"target", target.toJSON()}};
}

JsonDecoded<Store::Intent> Store::Intent::fromJSON(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("intent is not an object"));
    Intent intent;
    auto version = requireInt64(value, "version");
    if (!version) return std::unexpected(version.error());
    intent.version = *version;
    auto bindingJSON = requireObject(value, "binding");
    if (!bindingJSON) return std::unexpected(bindingJSON.error());
    auto binding = DeckBinding::fromJSON(**bindingJSON);
    if (!binding) return std::unexpected(binding.error());
    intent.binding = std::move(*binding);
    auto kind = requireString(value, "kind");
    if (!kind) return std::unexpected(kind.error());
    if (*kind == "append") {
        intent.kind = IntentKind::append;
    } else if (*kind == "command") {
        intent.kind = IntentKind::command;
    } else if (*kind == "freshBoundary") {
        intent.kind = IntentKind::freshBoundary;
    } else {
        return std::unexpected("unknown intent kind \"" + *kind + "\"");
    }
    for (auto [key, field] : {std::pair{"intentID", &intent.intentID},
                              std::pair{"sourceManifestID", &intent.sourceManifestID},
                              std::pair{"targetManifestID", &intent.targetManifestID}}) {
        auto text = requireString(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    for (auto [key, field] :
         {std::pair{"source", &intent.source}, std::pair{"target", &intent.target}}) {
        auto object = requireObject(value, key);
        if (!object) return std::unexpected(object.error());
        auto candidate = Candidate::fromJSON(**object);
        if (!candidate) return std::unexpected(candidate.error());
        *field = std::move(*candidate);
    }
    return intent;
}

Json Store::SettledIntentReceipt::toJSON() const {
    std::string raw = resolution == SettledIntentResolution::source   ? "source"
                      : resolution == SettledIntentResolution::target ? "target"
                                                                      : "disabledThird";
    return Json{{"intentID", intentID},
                {"sourceManifestID", sourceManifestID},
                {"targetManifestID", targetManifestID},
                {"resolvedManifestID", resolvedManifestID},
                {"resolution", raw},
                {"settledEnvelopeSHA256", settledEnvelopeSHA256}};
}

Json DeckTransactionOutsideChangeReceipt::toJSON() const {
    Json object{{"receiptID", receiptID}, {"detectedAt", detectedAt}};
    if (entryID) object["entryID"] = *entryID;
    if (manifestID) object["manifestID"] = *manifestID;
    if (rebind) object["rebind"] = *rebind;
    return object;
}

// ---- Paths -----------------------------------------------------------------------------------

std::string Store::defaultPrivateBase(const std::map<std::string, std::string>& environment,
                                      const std::string& home) {
    // The profile state root's own resolution: an empty DUDODOZO_PROFILE_STATE_ROOT counts as
    // unset there, which keeps the private history from landing at the file-system root.
    return canonical(RecentHistoryStore::profileStateParent(environment, home) +
                     "/deck-transaction-history-v3");
}

bool Store::validManagedPath(std::string_view path) {
    if (!DeckHistoryTimeline::validRelativePath(path)) return false;
    std::string first(path.substr(0, path.find('/')));
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (first == ".git") return false;
    return path == DeckTransactionManagedAuthority::editableFeedbackPath ||
           !first.starts_with(".dudodozo");
}

// ---- Construction ----------------------------------------------------------------------------

namespace {

bool privateDirectoryStatus(const fs::FileStatus& status) {
    return status.isDirectory() && status.owner == fs::realUserId() && (status.mode & 077) == 0;
}

// The legacy folder is skipped only when it provably belongs to another directory that once
// stood at this deck's path.
bool legacyStoreBoundToDifferentRoot(const std::string& path, const Store::DeckBinding& binding) {
    auto folder = fs::open(path, O_RDONLY | O_DIRECTORY);
    if (!folder) return false;
    auto folderStatus = fs::fstat(folder->get());
    if (!folderStatus || !privateDirectoryStatus(*folderStatus)) return false;
    auto file = fs::openAt(folder->get(), "state.json", O_RDONLY | O_NONBLOCK);
    if (!file) return false;
    auto status = fs::fstat(file->get());
    if (!status || !status->isRegular() || status->linkCount != 1 ||
        status->owner != fs::realUserId() || (status->mode & 077) != 0 ||
        status->size > Store::stateByteLimit) {
        return false;
    }
    auto bytes = Store::readAll(file->get(), status->size, Store::stateByteLimit);
    if (!bytes) return false;
    auto object = parseObjectWithin(*bytes, kEnvelopeKeys);
    if (!object) return false;
    auto envelope = Store::Envelope::fromJSON(*object);
    if (!envelope || envelope->version != Store::schemaVersion) return false;
    return envelope->binding.canonicalPathSHA256 == binding.canonicalPathSHA256 &&
           (envelope->binding.rootDevice != binding.rootDevice ||
            envelope->binding.rootInode != binding.rootInode);
}

}  // namespace

bool Store::exists(const std::string& path) {
    auto status = fs::statAt(AT_FDCWD, path);
    return status || !isMissing(status.error());
}

std::expected<Store, DeckTransactionHistoryOpenFailure> Store::open(
    const std::string& deckPath, const std::vector<std::string>& managedAuthoredPaths,
    const std::optional<std::string>& privateBase, std::int64_t maximumEntries,
    std::int64_t maximumFileBytes, std::int64_t maximumReachableBlobBytes,
    bool createPrivateHierarchy) {
    auto refused = [](Kind kind) {
        return std::unexpected(DeckTransactionHistoryOpenFailure(Failure::of(kind)));
    };
    if (maximumEntries < 1 || maximumFileBytes < 0 || maximumReachableBlobBytes < 0 ||
        managedAuthoredPaths.empty() ||
        managedAuthoredPaths.size() > static_cast<std::size_t>(defaultMaximumManagedPaths)) {
        return refused(Kind::oversizedState);
    }
    std::vector<std::string> paths = managedAuthoredPaths;
    std::stable_sort(paths.begin(), paths.end(), historyPathLess);
    for (std::size_t i = 1; i < paths.size(); ++i) {
        if (historyPathEqual(paths[i - 1], paths[i])) return refused(Kind::invalidManagedManifest);
    }
    for (const auto& path : paths) {
        if (!validManagedPath(path)) return refused(Kind::invalidManagedManifest);
    }

    Store store;
    store.canonicalDeckRoot_ = canonical(deckPath);
    if (privateBase) {
        store.privateBase_ = canonical(*privateBase);
    } else {
        auto home = platform::paths::home();
        store.privateBase_ = canonical(
            defaultPrivateBase(platform::processEnvironment(), home ? *home : std::string("/")));
    }
    if (pathsIntersect(store.canonicalDeckRoot_, store.privateBase_)) {
        return refused(Kind::privateRootIntersectsDeck);
    }

    auto rootStatus = fs::statAt(AT_FDCWD, store.canonicalDeckRoot_);
    if (!rootStatus || !rootStatus->isDirectory()) return refused(Kind::unsafeDeckRoot);
    {
        auto root = fs::open(store.canonicalDeckRoot_, O_RDONLY | O_DIRECTORY);
        if (!root) return refused(Kind::unsafeDeckRoot);
        auto opened = fs::fstat(root->get());
        if (!opened || opened->device != rootStatus->device || opened->inode != rootStatus->inode ||
            (opened->mode & 0170000) != (rootStatus->mode & 0170000)) {
            return refused(Kind::unsafeDeckRoot);
        }
    }

    store.maximumEntries_ = maximumEntries;
    store.maximumFileBytes_ = maximumFileBytes;
    store.maximumReachableBlobBytes_ = maximumReachableBlobBytes;
    store.binding_.canonicalPathSHA256 = sha256Hex(platform::asBytes(store.canonicalDeckRoot_));
    store.binding_.rootDevice = rootStatus->device;
    store.binding_.rootInode = rootStatus->inode;
    store.binding_.managedPaths = paths;

    std::string rootText = "dudodozo-history-root-v1";
    rootText += '\0';
    rootText += store.binding_.canonicalPathSHA256;
    rootText += '\0';
    rootText += std::to_string(store.binding_.rootDevice);
    rootText += '\0';
    rootText += std::to_string(store.binding_.rootInode);
    std::string rootDigest = sha256Hex(platform::asBytes(rootText));
    std::string legacy = store.privateBase_ + "/" + store.binding_.canonicalPathSHA256;
    auto legacyStatus = fs::statAt(AT_FDCWD, legacy);
    if (!legacyStatus && isMissing(legacyStatus.error())) {
        store.storeRoot_ = store.privateBase_ + "/" + rootDigest;
    } else if (legacyStoreBoundToDifferentRoot(legacy, store.binding_)) {
        store.storeRoot_ = store.privateBase_ + "/" + rootDigest;
    } else {
        store.storeRoot_ = legacy;
    }
    store.blobRoot_ = store.storeRoot_ + "/blobs";
    store.statePath_ = store.storeRoot_ + "/state.json";
    store.intentPath_ = store.storeRoot_ + "/prepared-intent.json";
    store.settledIntentPath_ = store.storeRoot_ + "/settled-intents.json";

    if (createPrivateHierarchy) {
        if (auto created = store.ensurePrivateHierarchy(); !created) {
            return std::unexpected(created.error());
        }
    } else {
        for (const auto* folder : {&store.privateBase_, &store.storeRoot_, &store.blobRoot_}) {
            auto status = fs::statAt(AT_FDCWD, *folder);
            if (!status || !privateDirectoryStatus(*status) || canonical(*folder) != *folder) {
                return refused(Kind::unsafePrivateRoot);
            }
        }
    }
    if (auto adopted = store.adoptPersistedManagedSuperset(paths); !adopted) {
        return std::unexpected(DeckTransactionHistoryOpenFailure(adopted.error()));
    }
    return store;
}

HistoryResult<fs::UniqueFd> Store::openBoundDeckRoot() const {
    auto status = fs::statAt(AT_FDCWD, canonicalDeckRoot_);
    if (!status || !status->isDirectory() || status->device != binding_.rootDevice ||
        status->inode != binding_.rootInode) {
        return refuse(Kind::unsafeDeckRoot);
    }
    auto root = fs::open(canonicalDeckRoot_, O_RDONLY | O_DIRECTORY);
    if (!root) return refuse(Kind::unsafeDeckRoot);
    if (auto verified = verifyBoundDeckRoot(root->get()); !verified) {
        return std::unexpected(verified.error());
    }
    return std::move(*root);
}

HistoryResult<void> Store::verifyBoundDeckRoot(int descriptor) const {
    auto opened = fs::fstat(descriptor);
    auto named = fs::statAt(AT_FDCWD, canonicalDeckRoot_);
    if (!opened || !named || opened->device != named->device || opened->inode != named->inode ||
        (opened->mode & 0170000) != (named->mode & 0170000) ||
        opened->device != binding_.rootDevice || opened->inode != binding_.rootInode) {
        return refuse(Kind::unsafeDeckRoot);
    }
    return {};
}

std::optional<Store::DeckBinding> Store::rawPersistedBinding() {
    auto envelope = persistedEnvelope();
    if (!envelope) return std::nullopt;
    return std::move(envelope->binding);
}

HistoryResult<void> Store::validate(const DeckTransactionManagedManifest& manifest,
                                    bool requireBlobs) {
    if (!DeckHistoryTimeline::validHexDigest(manifest.manifestID)) {
        return refuse(Kind::invalidManagedManifest);
    }
    if (manifest.paths.size() != binding_.managedPaths.size()) {
        return refuse(Kind::invalidManagedManifest);
    }
    for (std::size_t i = 0; i < manifest.paths.size(); ++i) {
        if (manifest.paths[i].relativePath != binding_.managedPaths[i]) {
            return refuse(Kind::invalidManagedManifest);
        }
    }
    std::vector<std::string> sorted;
    for (const auto& path : manifest.paths)
        sorted.push_back(path.relativePath);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        return refuse(Kind::invalidManagedManifest);
    }
    if (Store::manifest(manifest.paths).manifestID != manifest.manifestID) {
        return refuse(Kind::invalidManagedManifest);
    }
    for (const auto& path : manifest.paths) {
        if (!validManagedPath(path.relativePath) ||
            !DeckHistoryTimeline::validPathState(path.state)) {
            return refuse(Kind::invalidManagedManifest);
        }
        if (requireBlobs && path.state.isBlob()) {
            if (auto verified = verifyBlob(path.state.reference()); !verified) {
                return std::unexpected(verified.error());
            }
        }
    }
    return {};
}

}  // namespace dudodozo
