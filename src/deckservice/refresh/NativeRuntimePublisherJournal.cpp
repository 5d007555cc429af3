// The refresh's crash-recovery state: the control folder outside the deck, the refresh lock, the
// journal with its durable writing, loading and validation, and the deck marker.
#include <fcntl.h>

#include <algorithm>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "platform/HexText.h"
#include "platform/Paths.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

namespace fs = platform::fs;
using platform::Json;

constexpr std::size_t kMovedDeckCandidateLimit = 4096;
constexpr const char* kMarkerTemporaryPrefix = ".dudodozo-runtime-syncing.native-";

Json toJSON(const RootIdentity& identity) {
    return {{"path", identity.path}, {"device", identity.device}, {"inode", identity.inode}};
}

Json toJSON(const Endpoint& endpoint) {
    Json out = {{"path", endpoint.path}, {"exists", endpoint.exists}};
    if (endpoint.sha256) out["sha256"] = *endpoint.sha256;
    if (endpoint.mode) out["mode"] = *endpoint.mode;
    if (endpoint.source) out["source"] = *endpoint.source;
    return out;
}

// A member that must be there with the right type.
const Json* required(const Json& object, const char* key) {
    const Json* value = RuntimeRules::member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

std::optional<RootIdentity> identityFrom(const Json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    auto path = platform::stringMember(*value, "path");
    auto device = platform::uint64Member(*value, "device");
    auto inode = platform::uint64Member(*value, "inode");
    if (!path || !device || !inode) return std::nullopt;
    return RootIdentity{*path, *device, *inode};
}

// An optional text: missing and null both mean none; another type is unreadable.
bool optionalText(const Json& object, const char* key, std::optional<std::string>& out) {
    const Json* value = required(object, key);
    if (!value) return true;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

std::optional<Endpoint> endpointFrom(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Endpoint endpoint;
    auto path = platform::stringMember(value, "path");
    auto exists = platform::boolMember(value, "exists");
    if (!path || !exists) return std::nullopt;
    endpoint.path = *path;
    endpoint.exists = *exists;
    if (!optionalText(value, "sha256", endpoint.sha256)) return std::nullopt;
    if (!optionalText(value, "source", endpoint.source)) return std::nullopt;
    if (required(value, "mode")) {
        auto integerMode = platform::int64Member(value, "mode");
        if (!integerMode || *integerMode < INT32_MIN || *integerMode > INT32_MAX)
            return std::nullopt;
        endpoint.mode = static_cast<int>(*integerMode);
    }
    return endpoint;
}

std::optional<std::vector<Endpoint>> endpointsFrom(const Json* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<Endpoint> out;
    for (const auto& item : *value) {
        auto endpoint = endpointFrom(item);
        if (!endpoint) return std::nullopt;
        out.push_back(std::move(*endpoint));
    }
    return out;
}

bool isPhase(std::string_view phase) {
    return phase == Phase::prepared || phase == Phase::prehistory || phase == Phase::landing ||
           phase == Phase::landed || phase == Phase::posthistory;
}

bool isHistory(std::string_view history) {
    return history == History::pending || history == History::disabled || history == History::git;
}

std::string stateRootLocation(const std::optional<std::string>& stateRoot) {
    if (stateRoot) return platform::paths::expandTilde(*stateRoot);
    auto support = platform::paths::applicationSupport();
    return support ? *support + "/Dudodozo/runtime-sync-state" : std::string();
}

// The transaction a marker's bytes name when they are exactly a marker's bytes.
std::optional<std::string> markedTransaction(const RegularFile& marker) {
    if (marker.mode != RuntimeRules::kPlainMode) return std::nullopt;
    auto json = platform::parseJson(marker.bytes);
    if (!json || !json->is_object()) return std::nullopt;
    auto schema = platform::int64Member(*json, "schema");
    auto transaction = platform::stringMember(*json, "transaction");
    if (!schema || *schema != 1 || !transaction) return std::nullopt;
    if (platform::toString(marker.bytes) != markerBytes(*transaction)) return std::nullopt;
    return transaction;
}

}  // namespace

Json toJSON(const Journal& journal) {
    Json forward = Json::array();
    for (const auto& e : journal.forward)
        forward.push_back(toJSON(e));
    Json rollback = Json::array();
    for (const auto& e : journal.rollback)
        rollback.push_back(toJSON(e));
    return {{"schema", journal.schema},
            {"transaction", journal.transaction},
            {"kit", toJSON(journal.kit)},
            {"deck", toJSON(journal.deck)},
            {"releaseSHA256", journal.releaseSHA256},
            {"phase", journal.phase},
            {"history", journal.history},
            {"exactPaths", journal.exactPaths},
            {"forward", forward},
            {"rollback", rollback}};
}

Refreshed<Journal> decodeJournal(platform::ByteView bytes) {
    const auto unreadable = [] { return refreshFailure("native runtime journal is unreadable"); };
    auto json = platform::parseJson(bytes);
    if (!json || !json->is_object()) return unreadable();
    Journal journal;
    auto schema = platform::int64Member(*json, "schema");
    auto transaction = platform::stringMember(*json, "transaction");
    auto kit = identityFrom(required(*json, "kit"));
    auto deck = identityFrom(required(*json, "deck"));
    auto release = platform::stringMember(*json, "releaseSHA256");
    auto phase = platform::stringMember(*json, "phase");
    auto history = platform::stringMember(*json, "history");
    auto forward = endpointsFrom(required(*json, "forward"));
    auto rollback = endpointsFrom(required(*json, "rollback"));
    const Json* exactPaths = required(*json, "exactPaths");
    if (!schema || *schema < INT32_MIN || *schema > INT32_MAX || !transaction || !kit || !deck ||
        !release || !phase || !history || !forward || !rollback || !exactPaths ||
        !exactPaths->is_array()) {
        return unreadable();
    }
    for (const auto& path : *exactPaths) {
        if (!path.is_string()) return unreadable();
        journal.exactPaths.push_back(path.get<std::string>());
    }
    journal.schema = static_cast<int>(*schema);
    journal.transaction = *transaction;
    journal.kit = *kit;
    journal.deck = *deck;
    journal.releaseSHA256 = *release;
    journal.phase = *phase;
    journal.history = *history;
    journal.forward = std::move(*forward);
    journal.rollback = std::move(*rollback);
    return journal;
}

std::string stageFolder(const std::string& control, const std::string& transaction) {
    return control + "/" + transaction;
}

Refreshed<std::string> controlDirectory(const std::optional<std::string>& stateRoot,
                                        const OpenRoot& deck) {
    const std::string location = stateRootLocation(stateRoot);
    if (location.empty()) return refreshFailure("native runtime state root cannot be resolved");
    if (auto made = createPrivateDirectory(location); !made) return std::unexpected(made.error());
    auto resolved = fs::realPath(location);
    if (!resolved) return refreshFailure("native runtime state root cannot be resolved");
    const std::string fallback =
        *resolved + "/" + platform::sha256Hex(platform::asBytes(deck.identity.path));
    if (auto made = createPrivateDirectory(fallback); !made) return std::unexpected(made.error());
    if (!isPlainDirectory(fallback))
        return refreshFailure("native runtime control directory is unsafe");

    auto marker = readOptionalRegular(deck.fd(), kMarker);
    if (!marker) return std::unexpected(marker.error());
    if (!*marker) return fallback;
    auto transaction = markedTransaction(**marker);
    if (!transaction) return fallback;

    // The deck may have moved since that transaction began: its control folder is then named
    // after the old path, and is found by transaction, device and inode.
    auto names = fs::listDirectory(*resolved);
    if (!names) return refreshFailure(names.error().message);
    std::vector<std::string> candidates;
    for (const auto& name : *names)
        if (platform::isHexText(name, 64)) candidates.push_back(name);
    if (candidates.size() > kMovedDeckCandidateLimit)
        return refreshFailure("too many runtime journals for moved-deck recovery");
    std::vector<std::string> matches;
    for (const auto& name : candidates) {
        const std::string folder = *resolved + "/" + name;
        if (!isPlainDirectory(folder)) continue;
        auto file = readOwnedStage(folder + "/" + kJournalName, "runtime journal");
        if (!file) continue;
        auto journal = decodeJournal(file->bytes);
        if (!journal) continue;
        if (journal->transaction == *transaction && journal->deck.device == deck.identity.device &&
            journal->deck.inode == deck.identity.inode) {
            matches.push_back(folder);
        }
    }
    if (matches.size() > 1)
        return refreshFailure("runtime marker matches multiple private journals");
    return matches.empty() ? fallback : matches.front();
}

Refreshed<fs::FileLock> acquireExclusiveLock(const std::string& lockPath) {
    auto file = fs::open(lockPath, O_RDWR | O_CREAT, 0600);
    if (!file) return refreshFailure("runtime deck lock is unavailable");
    auto status = fs::fstat(file->get());
    if (!status || !status->isRegular()) return refreshFailure("runtime deck lock is unsafe");
    auto lock =
        fs::FileLock::acquire(std::move(*file), fs::LockMode::exclusive, fs::LockWait::block);
    if (!lock) return refreshFailure("runtime deck lock is unsafe");
    return std::move(*lock);
}

Refreshed<> writeJournal(const Journal& journal, const std::string& control) {
    auto text =
        platform::writeJson(toJSON(journal), {.prettyPrinted = true, .escapeSlashes = false});
    if (!text) return refreshFailure("native runtime journal is unreadable");
    return durableWrite(control + "/" + kJournalName, platform::asBytes(*text + "\n"), 0600);
}

Refreshed<Journal> loadJournal(const std::string& control) {
    auto file = readOwnedStage(control + "/" + kJournalName, "runtime journal");
    if (!file) return std::unexpected(file.error());
    return decodeJournal(file->bytes);
}

Refreshed<> validateJournal(const Journal& journal, const std::string& control) {
    const auto badShape = [] {
        return refreshFailure("native runtime journal has an invalid identity or shape");
    };
    if (journal.schema != 2 || !journal.transaction.starts_with("tx-") ||
        journal.transaction.find('/') != std::string::npos || !isPhase(journal.phase) ||
        !isHistory(journal.history) || !RuntimeRules::isSHA256Text(journal.releaseSHA256) ||
        journal.forward.empty() || journal.forward.size() != journal.rollback.size()) {
        return badShape();
    }
    std::vector<std::string> forwardPaths;
    for (const auto& e : journal.forward)
        forwardPaths.push_back(e.path);
    if (journal.exactPaths != forwardPaths) return badShape();
    std::set<std::string> forwardSet(forwardPaths.begin(), forwardPaths.end());
    if (forwardSet.size() != forwardPaths.size()) return badShape();
    std::set<std::string> rollbackSet;
    for (const auto& e : journal.rollback)
        rollbackSet.insert(e.path);
    if (forwardSet != rollbackSet) return badShape();

    const std::string stage = stageFolder(control, journal.transaction);
    if (!isPlainDirectory(stage))
        return refreshFailure("native runtime journal stage is unavailable");

    const auto check = [&](const Endpoint& e, const std::string& prefix) -> Refreshed<> {
        if (!safeRelativePath(e.path) || e.path == kMarker)
            return refreshFailure("native runtime journal contains an unsafe path");
        if (!e.exists) {
            if (e.sha256 || e.mode || e.source)
                return refreshFailure("native runtime journal deletion is malformed");
            return {};
        }
        if (!e.sha256 || !RuntimeRules::isSHA256Text(*e.sha256) || !e.mode ||
            (*e.mode != RuntimeRules::kExecutableMode && *e.mode != RuntimeRules::kPlainMode) ||
            !e.source || !safeRelativePath(*e.source) || *e.source != prefix + e.path) {
            return refreshFailure("native runtime journal endpoint is incomplete");
        }
        auto staged = readStage(stage, *e.source, e.path);
        if (!staged) return std::unexpected(staged.error());
        if (platform::sha256Hex(staged->bytes) != *e.sha256 || staged->mode != *e.mode)
            return refreshFailure("native runtime journal stage changed");
        return {};
    };
    for (const auto& e : journal.forward)
        if (auto ok = check(e, "targets/"); !ok) return ok;
    for (const auto& e : journal.rollback)
        if (auto ok = check(e, "preimages/"); !ok) return ok;
    return {};
}

std::string markerBytes(const std::string& transaction) {
    return "{\"schema\":1,\"transaction\":\"" + transaction + "\"}\n";
}

Refreshed<> writeMarker(int rootFD, const std::string& transaction) {
    const std::string bytes = markerBytes(transaction);
    auto parent = openParent(rootFD, kMarker, true);
    if (!parent) return std::unexpected(parent.error());
    const int folder = (*parent)->folder.get();
    auto uuid = platform::randomUUID();
    if (!uuid) return refreshFailure("runtime marker cannot be staged");
    const std::string temporary = kMarkerTemporaryPrefix + *uuid;
    auto file = fs::openAt(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!file) return refreshFailure("runtime marker cannot be staged");
    bool renamed = false;
    auto published = [&]() -> Refreshed<> {
        if (!fs::writeAll(file->get(), platform::asBytes(bytes)))
            return refreshFailure("cannot write .dudodozo-runtime-syncing");
        if (!fs::fullSync(file->get()) || !fs::renameAt(folder, temporary, folder, kMarker))
            return refreshFailure("runtime marker cannot be published");
        renamed = true;
        if (!fs::syncDirectory(folder)) return refreshFailure("runtime marker cannot be published");
        return {};
    }();
    file->reset();
    // After the rename the temporary name no longer exists.
    if (!renamed) (void)fs::unlinkAt(folder, temporary);
    return published;
}

Refreshed<> removeMarker(int rootFD, const std::string& transaction) {
    auto marker = readOptionalRegular(rootFD, kMarker);
    if (!marker) return std::unexpected(marker.error());
    if (!*marker) return {};
    if ((*marker)->mode != RuntimeRules::kPlainMode ||
        platform::toString((*marker)->bytes) != markerBytes(transaction)) {
        return refreshFailure("runtime marker belongs to another transaction");
    }
    auto parent = openParent(rootFD, kMarker, false);
    if (!parent) return std::unexpected(parent.error());
    const int folder = (*parent)->folder.get();
    if (auto removed = fs::unlinkAt(folder, kMarker); !removed && removed.error().code != ENOENT)
        return refreshFailure("runtime marker cannot be retired");
    if (!fs::syncDirectory(folder))
        return refreshFailure("runtime marker retirement is not durable");
    return {};
}

std::vector<std::string> orderedExactPaths(const std::set<std::string>& current,
                                           const std::set<std::string>& retired,
                                           bool seedLanguage) {
    std::vector<std::string> out;
    for (const auto& path : current)
        if (path != kLanguageTable || seedLanguage) out.push_back(path);
    out.insert(out.end(), retired.begin(), retired.end());
    out.push_back(kLegacyStamp);
    out.push_back(kStamp);
    return out;
}

}  // namespace dudodozo::NativeRuntimePublisher
