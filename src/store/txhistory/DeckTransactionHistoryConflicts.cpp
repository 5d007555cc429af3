// Feedback source conflict archives, and the values of the editable feedback file that the
// history can still restore.
#include <algorithm>
#include <map>

#include "platform/Base64.h"
#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "store/txhistory/DeckTransactionHistoryInternal.h"
#include "store/history/HistoryJson.h"

namespace dudodozo {

using namespace historystore;
using Store = DeckTransactionHistoryStore;
namespace fs = platform::fs;

namespace {

constexpr std::string_view kConflictPrefix = "feedback-conflict-";

bool isCapturedHistoryFile(const std::string& name) {
    static const char* const exact[] = {"state.json", "prepared-intent.json",
                                        "settled-intents.json", "invalidation.json",
                                        "opaque-retention.json"};
    for (const char* candidate : exact) {
        if (name == candidate) return true;
    }
    return (name.starts_with("retired-state-") || name.starts_with("opaque-")) &&
           name.ends_with(".json");
}

// The content of an archive file.
struct SourceConflictArchive {
    std::int64_t version = 1;
    Store::DeckBinding binding;
    std::string intentID;
    std::string sourceManifestID;
    std::string targetManifestID;
    Bytes operation;
    Bytes certificate;
    Bytes cleanupClaim;
    std::map<std::string, Bytes> historyFiles;
    std::vector<std::string> blobDigests;

    Json toJSON() const {
        Json files = Json::object();
        for (const auto& [name, bytes] : historyFiles)
            files[name] = platform::base64::encode(bytes);
        return Json{{"version", version},
                    {"binding", binding.toJSON()},
                    {"intentID", intentID},
                    {"sourceManifestID", sourceManifestID},
                    {"targetManifestID", targetManifestID},
                    {"operation", platform::base64::encode(operation)},
                    {"certificate", platform::base64::encode(certificate)},
                    {"cleanupClaim", platform::base64::encode(cleanupClaim)},
                    {"historyFiles", files},
                    {"blobDigests", blobDigests}};
    }

    static std::optional<SourceConflictArchive> fromBytes(ByteView bytes) {
        auto parsed = platform::parseJson(bytes);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        const Json& value = *parsed;
        SourceConflictArchive archive;
        auto version = historyjson::requireInt64(value, "version");
        auto bindingJSON = historyjson::requireObject(value, "binding");
        if (!version || !bindingJSON) return std::nullopt;
        auto binding = Store::DeckBinding::fromJSON(**bindingJSON);
        if (!binding) return std::nullopt;
        archive.version = *version;
        archive.binding = std::move(*binding);
        for (auto [key, field] : {std::pair{"intentID", &archive.intentID},
                                  std::pair{"sourceManifestID", &archive.sourceManifestID},
                                  std::pair{"targetManifestID", &archive.targetManifestID}}) {
            auto text = historyjson::requireString(value, key);
            if (!text) return std::nullopt;
            *field = std::move(*text);
        }
        for (auto [key, field] : {std::pair{"operation", &archive.operation},
                                  std::pair{"certificate", &archive.certificate},
                                  std::pair{"cleanupClaim", &archive.cleanupClaim}}) {
            auto text = historyjson::requireString(value, key);
            if (!text) return std::nullopt;
            auto decoded = platform::base64::decodeStrict(*text);
            if (!decoded) return std::nullopt;
            *field = std::move(*decoded);
        }
        auto files = historyjson::requireObject(value, "historyFiles");
        if (!files) return std::nullopt;
        for (const auto& [name, text] : (*files)->items()) {
            if (!text.is_string()) return std::nullopt;
            auto decoded = platform::base64::decodeStrict(text.get<std::string>());
            if (!decoded) return std::nullopt;
            archive.historyFiles[name] = std::move(*decoded);
        }
        auto digests = historyjson::requireArray(value, "blobDigests");
        if (!digests) return std::nullopt;
        for (const auto& digest : **digests) {
            if (!digest.is_string()) return std::nullopt;
            archive.blobDigests.push_back(digest.get<std::string>());
        }
        return archive;
    }
};

std::string conflictKey(ByteView operation, ByteView certificate, ByteView cleanupClaim) {
    Bytes joined(operation.begin(), operation.end());
    joined.insert(joined.end(), certificate.begin(), certificate.end());
    joined.insert(joined.end(), cleanupClaim.begin(), cleanupClaim.end());
    return sha256Hex(joined);
}

bool sameBytes(ByteView a, ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

HistoryResult<void> Store::verifyConflictBlobs(const std::vector<std::string>& digests) {
    for (std::size_t i = 1; i < digests.size(); ++i) {
        if (!(digests[i - 1] < digests[i])) return refuse(Kind::malformedState);
    }
    std::int64_t total = 0;
    for (const auto& digest : digests) {
        if (!DeckHistoryTimeline::validHexDigest(digest)) return refuse(Kind::malformedState);
        auto bytes = readPrivateFile(blobRoot_ + "/" + digest, maximumFileBytes_);
        if (!bytes) return std::unexpected(bytes.error());
        total += static_cast<std::int64_t>(bytes->size());
        if (total > maximumReachableBlobBytes_) return refuse(Kind::oversizedState);
        if (sha256Hex(*bytes) != digest) return refuse(Kind::oversizedState);
    }
    return {};
}

HistoryResult<void> Store::requireSourceConflict(
    const DeckTransactionSettlementExpectation& expectation,
    const DeckTransactionOpeningSourceClaim& openingSource) {
    if (pendingManagedRebind_ || exists(intentPath_)) return refuse(Kind::staleState);
    auto source = hasHistoricalSourceSettlement(expectation);
    if (!source) return std::unexpected(source.error());
    if (!*source) return refuse(Kind::staleState);
    auto current = captureManagedManifest(false, openingSource);
    if (!current) return std::unexpected(current.error());
    if (current->manifestID != expectation.targetManifestID) return refuse(Kind::staleState);
    auto envelope = loadEnvelope();
    if (!envelope) return std::unexpected(envelope.error());
    bool disabledAtTarget = envelope->status == EnvelopeStatus::disabled &&
                            envelope->manifestID == expectation.targetManifestID;
    bool activeAtSource = envelope->status == EnvelopeStatus::active &&
                          envelope->manifestID == expectation.sourceManifestID;
    if (!disabledAtTarget && !activeAtSource) return refuse(Kind::staleState);
    return {};
}

HistoryResult<std::string> Store::archiveSourceConflict(
    const DeckTransactionSettlementExpectation& expectation, ByteView operation,
    ByteView certificate, ByteView cleanupClaim,
    const DeckTransactionOpeningSourceClaim& openingSource) {
    if (auto ok = requireSourceConflict(expectation, openingSource); !ok) {
        return std::unexpected(ok.error());
    }
    std::string key = conflictKey(operation, certificate, cleanupClaim);
    std::string path = storeRoot_ + "/" + std::string(kConflictPrefix) + key + ".json";
    std::string archiveBytes;
    SourceConflictArchive archive;
    if (!exists(path)) {
        auto names = fs::listDirectory(storeRoot_);
        if (!names) return refuse(Failure::persistence(names.error()));
        auto archives = std::count_if(names->begin(), names->end(), [](const std::string& name) {
            return name.starts_with(kConflictPrefix);
        });
        if (archives >= maximumConflictArchives) return refuse(Kind::oversizedState);
        std::sort(names->begin(), names->end());
        std::int64_t total = 0;
        for (const auto& name : *names) {
            if (!isCapturedHistoryFile(name)) continue;
            auto bytes = readPrivateFile(storeRoot_ + "/" + name, conflictByteLimit);
            if (!bytes) return std::unexpected(bytes.error());
            total += static_cast<std::int64_t>(bytes->size());
            if (total > conflictByteLimit) return refuse(Kind::oversizedState);
            archive.historyFiles[name] = std::move(*bytes);
        }
        if (archive.historyFiles.contains("prepared-intent.json")) return refuse(Kind::staleState);
        auto retained = loadOpaqueRetainedDigests();
        if (!retained) return std::unexpected(retained.error());
        auto blobs = fs::listDirectory(blobRoot_);
        if (!blobs) return refuse(Failure::persistence(blobs.error()));
        for (const auto& name : *blobs) {
            if (DeckHistoryTimeline::validHexDigest(name)) retained->insert(name);
        }
        archive.blobDigests.assign(retained->begin(), retained->end());
        if (auto ok = verifyConflictBlobs(archive.blobDigests); !ok) {
            return std::unexpected(ok.error());
        }
        archive.binding = binding_;
        archive.intentID = expectation.intentID;
        archive.sourceManifestID = expectation.sourceManifestID;
        archive.targetManifestID = expectation.targetManifestID;
        archive.operation.assign(operation.begin(), operation.end());
        archive.certificate.assign(certificate.begin(), certificate.end());
        archive.cleanupClaim.assign(cleanupClaim.begin(), cleanupClaim.end());
        auto encoded = encode(archive.toJSON());
        if (!encoded) return std::unexpected(encoded.error());
        if (static_cast<std::int64_t>(encoded->size()) > conflictByteLimit) {
            return refuse(Kind::oversizedState);
        }
        archiveBytes = std::move(*encoded);
    } else {
        auto bytes = readPrivateFile(path, conflictByteLimit);
        if (!bytes) return std::unexpected(bytes.error());
        auto decoded = SourceConflictArchive::fromBytes(*bytes);
        if (!decoded) return refuse(Kind::malformedState);
        if (decoded->version != 1 || !sameBytes(decoded->operation, operation) ||
            !sameBytes(decoded->certificate, certificate) ||
            !sameBytes(decoded->cleanupClaim, cleanupClaim) ||
            decoded->intentID != expectation.intentID ||
            decoded->sourceManifestID != expectation.sourceManifestID ||
            decoded->targetManifestID != expectation.targetManifestID ||
            !(decoded->binding == binding_)) {
            return refuse(Kind::malformedState);
        }
        archive = std::move(*decoded);
        archiveBytes = platform::toString(*bytes);
    }

    auto retained = loadOpaqueRetainedDigests();
    if (!retained) return std::unexpected(retained.error());
    retained->insert(archive.blobDigests.begin(), archive.blobDigests.end());
    if (auto ok = verifyConflictBlobs(archive.blobDigests); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = writeOpaqueRetainedDigests(*retained); !ok) return std::unexpected(ok.error());
    if (auto ok = atomicWrite(platform::asBytes(archiveBytes), path); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = requireSourceConflict(expectation, openingSource); !ok) {
        return std::unexpected(ok.error());
    }
    auto envelope = loadEnvelope();
    if (!envelope) return std::unexpected(envelope.error());
    if (envelope->status != EnvelopeStatus::disabled) {
        if (auto disabled = disable(expectation.targetManifestID, std::nullopt); !disabled) {
            return std::unexpected(disabled.error());
        }
    }
    auto again = loadEnvelope();
    if (!again) return std::unexpected(again.error());
    if (again->status != EnvelopeStatus::disabled) return refuse(Kind::staleState);
    auto third = loadEnvelope();
    if (!third) return std::unexpected(third.error());
    auto stateBytes = encode(third->toJSON());
    if (!stateBytes) return std::unexpected(stateBytes.error());
    if (auto ok = atomicWrite(platform::asBytes(*stateBytes), statePath_); !ok) {
        return std::unexpected(ok.error());
    }
    return key + ":" + sha256Hex(platform::asBytes(archiveBytes));
}

HistoryResult<Bytes> Store::validateSourceConflictArchive(
    const std::string& key, const std::string& operationSHA256,
    const std::string& certificateSHA256, ByteView cleanupClaim,
    const DeckTransactionOpeningSourceClaim& openingSource) {
    auto colon = key.find(':');
    if (colon == std::string::npos || key.find(':', colon + 1) != std::string::npos) {
        return refuse(Kind::malformedState);
    }
    std::string first = key.substr(0, colon);
    std::string second = key.substr(colon + 1);
    if (!DeckHistoryTimeline::validHexDigest(first) ||
        !DeckHistoryTimeline::validHexDigest(second)) {
        return refuse(Kind::malformedState);
    }
    auto bytes = readPrivateFile(storeRoot_ + "/" + std::string(kConflictPrefix) + first + ".json",
                                 conflictByteLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto archive = SourceConflictArchive::fromBytes(*bytes);
    if (!archive) return refuse(Kind::malformedState);
    if (sha256Hex(*bytes) != second || archive->version != 1 || !(archive->binding == binding_) ||
        !sameBytes(archive->cleanupClaim, cleanupClaim) ||
        sha256Hex(archive->operation) != operationSHA256 ||
        sha256Hex(archive->certificate) != certificateSHA256 ||
        conflictKey(archive->operation, archive->certificate, archive->cleanupClaim) != first ||
        archive->historyFiles.contains("prepared-intent.json") ||
        !archive->historyFiles.contains("state.json") ||
        !archive->historyFiles.contains("settled-intents.json")) {
        return refuse(Kind::malformedState);
    }
    DeckTransactionSettlementExpectation own{archive->intentID, archive->sourceManifestID,
                                             archive->targetManifestID};
    if (auto ok = requireSourceConflict(own, openingSource); !ok) {
        return std::unexpected(ok.error());
    }
    auto envelope = loadEnvelope();
    if (!envelope) return std::unexpected(envelope.error());
    if (envelope->status != EnvelopeStatus::disabled) return refuse(Kind::staleState);
    auto retained = loadOpaqueRetainedDigests();
    if (!retained) return std::unexpected(retained.error());
    for (const auto& digest : archive->blobDigests) {
        if (!retained->contains(digest)) return refuse(Kind::staleState);
    }
    if (auto ok = verifyConflictBlobs(archive->blobDigests); !ok) {
        return std::unexpected(ok.error());
    }
    return std::move(archive->operation);
}

HistoryResult<std::vector<Bytes>> Store::retainedFeedbackValueBytes() {
    auto retained = loadOpaqueRetainedDigests();
    if (!retained) return std::unexpected(retained.error());
    if (!retained->empty()) return refuse(Kind::staleState);
    auto stateBytes = readPrivateFile(statePath_, stateByteLimit);
    if (!stateBytes) return std::unexpected(stateBytes.error());
    auto envelope = loadEnvelope();
    if (!envelope) return std::unexpected(envelope.error());
    std::vector<Envelope> envelopes{*envelope};
    bool hadIntent = exists(intentPath_);
    Bytes intentBytes;
    if (hadIntent) {
        auto bytes = readPrivateFile(intentPath_, intentByteLimit);
        if (!bytes) return std::unexpected(bytes.error());
        intentBytes = std::move(*bytes);
        auto intent = readIntent();
        if (!intent) return std::unexpected(intent.error());
        envelopes.push_back(intent->source.envelope);
        envelopes.push_back(intent->target.envelope);
    }
    auto names = retiredStateNamesNewestFirst();
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (auto ok = retiredReachableDigests(name); !ok) return std::unexpected(ok.error());
        auto bytes = readPrivateFile(storeRoot_ + "/" + name, stateByteLimit);
        if (!bytes) return std::unexpected(bytes.error());
        auto parsed = platform::parseJson(*bytes);
        if (!parsed) return refuse(Kind::malformedState);
        auto retired = Envelope::fromJSON(*parsed);
        if (!retired) return refuse(Kind::malformedState);
        envelopes.push_back(std::move(*retired));
    }

    const std::string feedback(DeckTransactionManagedAuthority::editableFeedbackPath);
    std::map<std::string, DeckHistoryBlobReference> values;
    auto collect = [&](const std::vector<DeckHistoryPathChange>& changes) -> HistoryResult<void> {
        for (const auto& change : changes) {
            if (change.relativePath() != feedback) continue;
            for (const auto* state : {&change.before(), &change.after()}) {
                if (!state->isBlob()) continue;
                const auto& reference = state->reference();
                auto [it, inserted] = values.emplace(reference.sha256(), reference);
                if (!inserted && !(it->second == reference)) return refuse(Kind::malformedState);
            }
        }
        return {};
    };
    for (const auto& each : envelopes) {
        if (!each.timeline) continue;
        for (const auto& entry : each.timeline->entries) {
            if (auto ok = collect(entry.changes()); !ok) return std::unexpected(ok.error());
        }
        for (const auto& receipt : each.timeline->replayReceipts) {
            if (auto ok = collect(receipt.plan.changes); !ok) return std::unexpected(ok.error());
        }
    }

    std::vector<Bytes> answer;
    std::int64_t total = 0;
    for (const auto& [digest, reference] : values) {
        if (total + reference.byteCount() > conflictByteLimit) return refuse(Kind::oversizedState);
        auto bytes = readBlob(reference, true);
        if (!bytes) return std::unexpected(bytes.error());
        total += static_cast<std::int64_t>(bytes->size());
        answer.push_back(std::move(*bytes));
    }

    auto stateAgain = readPrivateFile(statePath_, stateByteLimit);
    if (!stateAgain || *stateAgain != *stateBytes) return refuse(Kind::staleState);
    if (exists(intentPath_) != hadIntent) return refuse(Kind::staleState);
    if (hadIntent) {
        auto intentAgain = readPrivateFile(intentPath_, intentByteLimit);
        if (!intentAgain || *intentAgain != intentBytes) return refuse(Kind::staleState);
    }
    auto namesAgain = retiredStateNamesNewestFirst();
    if (!namesAgain || *namesAgain != *names) return refuse(Kind::staleState);
    return answer;
}

}  // namespace dudodozo
