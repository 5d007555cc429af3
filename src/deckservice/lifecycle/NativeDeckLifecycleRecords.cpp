#include "deckservice/lifecycle/NativeDeckLifecycleRecords.h"

#include <limits>

#include "deckservice/lifecycle/DeckSlugGrammar.h"
#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "platform/HexText.h"

namespace dudodozo {
namespace {

using platform::Json;

bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// The pieces of text split at every "/", empty pieces kept.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

bool isPlainComponent(std::string_view piece) {
    return !piece.empty() && piece != "." && piece != "..";
}

bool isObject(const Json& json) {
    return json.is_object();
}

// A member that must be there with the right type, or that may be absent (or null).
template <class T>
struct Member {
    bool ok = false;
    std::optional<T> value;
};

Member<std::string> optionalString(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return {true, std::nullopt};
    if (!it->is_string()) return {false, std::nullopt};
    return {true, it->get<std::string>()};
}

Member<bool> optionalBool(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return {true, std::nullopt};
    if (!it->is_boolean()) return {false, std::nullopt};
    return {true, it->get<bool>()};
}

Member<std::uint64_t> optionalUnsigned(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return {true, std::nullopt};
    auto value = platform::uint64Member(object, key);
    if (!value) return {false, std::nullopt};
    return {true, value};
}

std::optional<std::vector<std::string>> stringArray(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& element : *it) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

Json entryToJSON(const NativeDeckLifecycle::DurableStageEntry& entry) {
    Json json = Json::object();
    json["path"] = entry.path;
    json["kind"] = entry.kind;
    json["mode"] = entry.mode;
    if (entry.size) json["size"] = *entry.size;
    if (entry.sha256) json["sha256"] = *entry.sha256;
    return json;
}

std::optional<NativeDeckLifecycle::DurableStageEntry> entryFromJSON(const Json& json) {
    if (!isObject(json)) return std::nullopt;
    auto path = platform::stringMember(json, "path");
    auto kind = platform::stringMember(json, "kind");
    auto mode = platform::uint64Member(json, "mode");
    auto size = optionalUnsigned(json, "size");
    auto sha = optionalString(json, "sha256");
    if (!path || !kind || !mode || *mode > std::numeric_limits<std::uint32_t>::max() || !size.ok ||
        !sha.ok)
        return std::nullopt;
    return NativeDeckLifecycle::DurableStageEntry{*path, *kind, static_cast<std::uint32_t>(*mode),
                                                  size.value, sha.value};
}

}  // namespace

// ---- Parent authorities and reservations ----------------------------------------------------

bool NativeDeckParentAuthority::isWellFormed() const {
    if (path.empty() || path.size() > 4096 || path.front() != '/' || hasNul(path)) return false;
    if (path != "/") {
        for (std::string_view piece : pieces(std::string_view(path).substr(1))) {
            if (!isPlainComponent(piece)) return false;
        }
    }
    return device != 0 && inode != 0;
}

Json NativeDeckParentAuthority::toJSON() const {
    Json json = Json::object();
    json["path"] = path;
    json["device"] = device;
    json["inode"] = inode;
    return json;
}

std::optional<NativeDeckParentAuthority> NativeDeckParentAuthority::fromJSON(const Json& json) {
    auto path = platform::stringMember(json, "path");
    auto device = platform::uint64Member(json, "device");
    auto inode = platform::uint64Member(json, "inode");
    if (!path || !device || !inode) return std::nullopt;
    return NativeDeckParentAuthority{*path, *device, *inode};
}

bool NativeDeckPublicationReservation::isValid() const {
    if (registryPath.empty() || registryPath.front() != '/' || hasNul(registryPath) ||
        registryPath.size() > 4096)
        return false;
    std::vector<std::string_view> parts = pieces(registryPath);
    if (parts.size() < 3) return false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!isPlainComponent(parts[i])) return false;
    }
    if (slug.empty() || slug.size() > DeckSlugGrammar::kMaximumSlugLength ||
        DeckSlugGrammar::slugify(slug) != slug)
        return false;
    if (!transaction.starts_with(NativeDeckLifecycle::kTransactionPrefix) ||
        !platform::isUUIDText(
            std::string_view(transaction).substr(NativeDeckLifecycle::kTransactionPrefix.size()),
            platform::HexCase::lower))
        return false;
    return !destinationLeaf.empty() && destinationLeaf.front() != '.' &&
           destinationLeaf.size() <= 255 && destinationLeaf.find('/') == std::string::npos &&
           !hasNul(destinationLeaf);
}

Json NativeDeckPublicationReservation::toJSON() const {
    Json json = Json::object();
    json["registryPath"] = registryPath;
    json["slug"] = slug;
    json["transaction"] = transaction;
    json["destinationLeaf"] = destinationLeaf;
    return json;
}

std::optional<NativeDeckPublicationReservation> NativeDeckPublicationReservation::fromJSON(
    const Json& json) {
    auto registry = platform::stringMember(json, "registryPath");
    auto slug = platform::stringMember(json, "slug");
    auto transaction = platform::stringMember(json, "transaction");
    auto leaf = platform::stringMember(json, "destinationLeaf");
    if (!registry || !slug || !transaction || !leaf) return std::nullopt;
    return NativeDeckPublicationReservation{*registry, *slug, *transaction, *leaf};
}

NativeDeckRecoveryParentAdmission NativeDeckRecoveryParentAdmission::make(
    NativeDeckParentAuthority authority,
    std::optional<std::vector<NativeDeckPublicationReservation>> missingReservations) {
    if (missingReservations) return {std::move(authority), std::move(*missingReservations), false};
    return {std::move(authority), {}, true};
}

// ---- Raw values -----------------------------------------------------------------------------

std::string_view toString(NativeDeckParentBlockCause cause) {
    return cause == NativeDeckParentBlockCause::unavailable ? "unavailable" : "identityChanged";
}

std::optional<NativeDeckParentBlockCause> parseParentBlockCause(std::string_view raw) {
    if (raw == "unavailable") return NativeDeckParentBlockCause::unavailable;
    if (raw == "identityChanged") return NativeDeckParentBlockCause::identityChanged;
    return std::nullopt;
}

std::string_view toString(NativeDeckInitialHistory history) {
    switch (history) {
        case NativeDeckInitialHistory::git:
            return "git";
        case NativeDeckInitialHistory::disabled:
            return "disabled";
        case NativeDeckInitialHistory::unrecorded:
            return "unrecorded";
    }
    return "disabled";
}

std::optional<NativeDeckInitialHistory> parseInitialHistory(std::string_view raw) {
    for (auto history : {NativeDeckInitialHistory::git, NativeDeckInitialHistory::disabled,
                         NativeDeckInitialHistory::unrecorded}) {
        if (toString(history) == raw) return history;
    }
    return std::nullopt;
}

std::string_view toString(NativeDeckPublicationRecoveryIssue::Reason reason) {
    using Reason = NativeDeckPublicationRecoveryIssue::Reason;
    switch (reason) {
        case Reason::moved:
            return "moved";
        case Reason::destinationOccupied:
            return "destinationOccupied";
        case Reason::contentChanged:
            return "contentChanged";
        case Reason::historyInterrupted:
            return "historyInterrupted";
    }
    return "moved";
}

std::optional<NativeDeckPublicationRecoveryIssue::Reason> parseRecoveryIssueReason(
    std::string_view raw) {
    using Reason = NativeDeckPublicationRecoveryIssue::Reason;
    for (auto reason : {Reason::moved, Reason::destinationOccupied, Reason::contentChanged,
                        Reason::historyInterrupted}) {
        if (toString(reason) == raw) return reason;
    }
    return std::nullopt;
}

std::optional<std::string> NativeDeckPublicationProof::initialHistoryNotice() const {
    if (history != NativeDeckInitialHistory::unrecorded) return std::nullopt;
    return "The new deck was saved, but its first history entry could not be confirmed. Its files "
           "and any history setup were kept. You can open and edit it. Check that deck\u2019s "
           "History before relying on earlier versions.";
}

// ---- The journal ----------------------------------------------------------------------------

namespace NativeDeckLifecycle {

Json Journal::toJSON() const {
    Json json = Json::object();
    json["schema"] = schema;
    json["transaction"] = transaction;
    json["parent"] = parent.authority().toJSON();
    json["registryPath"] = registryPath;
    json["slug"] = slug;
    json["stageLeaf"] = stageLeaf;
    json["destinationLeaf"] = destinationLeaf;
    json["deckDevice"] = deckDevice;
    json["deckInode"] = deckInode;
    json["exactPaths"] = exactPaths;
    Json tree = Json::array();
    for (const DurableStageEntry& entry : durableTree)
        tree.push_back(entryToJSON(entry));
    json["durableTree"] = std::move(tree);
    json["history"] = std::string(toString(history));
    json["phase"] = phase;
    if (historyMayBeRunning) json["historyMayBeRunning"] = *historyMayBeRunning;
    if (historyDiagnostic) json["historyDiagnostic"] = *historyDiagnostic;
    if (webLLMBinding) json["webLLMBinding"] = platform::base64::encode(*webLLMBinding);
    if (webLLMCommit) json["webLLMCommit"] = *webLLMCommit;
    if (webLLMMessage) json["webLLMMessage"] = *webLLMMessage;
    return json;
}

std::optional<Journal> Journal::fromJSON(const Json& json) {
    if (!isObject(json)) return std::nullopt;
    Journal journal;
    auto schema = platform::int64Member(json, "schema");
    auto transaction = platform::stringMember(json, "transaction");
    auto parentIt = json.find("parent");
    auto registryPath = platform::stringMember(json, "registryPath");
    auto slug = platform::stringMember(json, "slug");
    auto stage = platform::stringMember(json, "stageLeaf");
    auto destination = platform::stringMember(json, "destinationLeaf");
    auto device = platform::uint64Member(json, "deckDevice");
    auto inode = platform::uint64Member(json, "deckInode");
    auto exact = stringArray(json, "exactPaths");
    auto history = platform::stringMember(json, "history");
    auto phase = platform::stringMember(json, "phase");
    if (!schema || !transaction || parentIt == json.end() || !registryPath || !slug || !stage ||
        !destination || !device || !inode || !exact || !history || !phase)
        return std::nullopt;
    auto parent = NativeDeckParentAuthority::fromJSON(*parentIt);
    auto historyValue = parseInitialHistory(*history);
    auto treeIt = json.find("durableTree");
    if (!parent || !historyValue || treeIt == json.end() || !treeIt->is_array())
        return std::nullopt;
    for (const Json& element : *treeIt) {
        auto entry = entryFromJSON(element);
        if (!entry) return std::nullopt;
        journal.durableTree.push_back(std::move(*entry));
    }
    auto running = optionalBool(json, "historyMayBeRunning");
    auto diagnostic = optionalString(json, "historyDiagnostic");
    auto binding = optionalString(json, "webLLMBinding");
    auto commit = optionalString(json, "webLLMCommit");
    auto message = optionalString(json, "webLLMMessage");
    if (!running.ok || !diagnostic.ok || !binding.ok || !commit.ok || !message.ok)
        return std::nullopt;
    if (binding.value) {
        auto bytes = platform::base64::decodeStrict(*binding.value);
        if (!bytes) return std::nullopt;
        journal.webLLMBinding = std::move(*bytes);
    }
    journal.schema = *schema;
    journal.transaction = *transaction;
    journal.parent = {parent->path, parent->device, parent->inode};
    journal.registryPath = *registryPath;
    journal.slug = *slug;
    journal.stageLeaf = *stage;
    journal.destinationLeaf = *destination;
    journal.deckDevice = *device;
    journal.deckInode = *inode;
    journal.exactPaths = std::move(*exact);
    journal.history = *historyValue;
    journal.phase = *phase;
    journal.historyMayBeRunning = running.value;
    journal.historyDiagnostic = diagnostic.value;
    journal.webLLMCommit = commit.value;
    journal.webLLMMessage = message.value;
    return journal;
}

std::optional<std::string> newTransaction() {
    auto uuid = platform::randomUUID();
    if (!uuid) return std::nullopt;
    return std::string(kTransactionPrefix) + *uuid;
}

std::string stageLeaf(std::string_view transaction) {
    return std::string(kStagePrefix) + std::string(transaction);
}

std::string journalLeaf(std::string_view transaction) {
    return std::string(kJournalPrefix) + std::string(transaction) + std::string(kJournalSuffix);
}

bool PublicationJournalByteContract::acceptsStoredByteCount(std::int64_t count) {
    return count >= 1 && count <= maximumEncodedBytes;
}

bool PublicationJournalByteContract::acceptsJSONByteCount(std::int64_t count) {
    return count >= 1 && count <= maximumEncodedBytes - 1;
}

std::optional<platform::Bytes> PublicationJournalByteContract::frameJSON(platform::ByteView json) {
    if (!acceptsJSONByteCount(static_cast<std::int64_t>(json.size()))) return std::nullopt;
    platform::Bytes framed(json.begin(), json.end());
    framed.push_back('\n');
    return framed;
}

}  // namespace NativeDeckLifecycle
}  // namespace dudodozo
