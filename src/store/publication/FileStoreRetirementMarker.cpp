// Retirement markers and the bytes of a handoff certificate.
#include <algorithm>
#include <set>

#include "platform/Crypto.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStoreOperationLog.h"
#include "store/publication/FileStoreOperationLogInternal.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Bytes;
using platform::Json;
using Checkpoint = FileStore::OperationWALCheckpoint;
using Phase = FileStore::OperationHandoffPhase;
using CertificateAuthority = FileStore::OperationHandoffCertificateAuthority;

constexpr std::int64_t kHandoffCap = FileStore::maximumHandoffRecordBytes;

std::vector<CertificateAuthority> inRetirementOrder(std::vector<CertificateAuthority> list) {
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.leafName < b.leafName; });
    return list;
}

std::optional<Bytes> compactJson(const Json& value) {
    auto text = platform::writeCanonicalJson(value);
    if (!text) return std::nullopt;
    return platform::toBytes(*text);
}

bool sameRead(const std::optional<FileStore::OperationWALRegularRecord>& a,
              const FileStore::StableRegularIdentity& b) {
    return a && a->identity == b;
}

}  // namespace

bool FileStore::validOperationHandoffCertificateSet(
    const std::vector<OperationHandoffCertificateAuthority>& certificates,
    const OperationWALAuthority& recipe) {
    std::set<std::string> leaves;
    std::set<Phase> phases;
    for (const auto& c : certificates) {
        if (!leaves.insert(c.leafName).second) return false;
        if (!(c.operation == recipe) || c.transactionID != recipe.receiptID) return false;
        if (c.leafName != FileStore::operationHandoffCertificateLeaf(recipe.receiptID, c.phase)) {
            return false;
        }
        phases.insert(c.phase);
    }
    return phases.empty() || phases == std::set<Phase>{Phase::source} ||
           phases == std::set<Phase>{Phase::residual} ||
           phases == std::set<Phase>{Phase::source, Phase::derived};
}

bool FileStore::operationHandoffRetirementMarkerMatches(
    const FileStore::OperationWALRegularRecord& record, const OperationWALAuthority& recipe,
    const std::vector<OperationHandoffCertificateAuthority>& certificates,
    const std::string& leaf) {
    auto parsed = platform::parseJson(record.data);
    if (!parsed || !parsed->is_object() || parsed->size() != 6) return false;
    const Json& top = *parsed;
    for (const char* key :
         {"version", "kind", "recipe", "expectedCertificates", "markerLeaf", "markerNode"}) {
        if (!top.contains(key)) return false;
    }
    if (!top["version"].is_number_integer() || top["version"].get<std::int64_t>() != 1) {
        return false;
    }
    if (!top["kind"].is_string() || top["kind"].get<std::string>() != retirementMarkerKind) {
        return false;
    }
    if (!top["markerLeaf"].is_string() || top["markerLeaf"].get<std::string>() != leaf) {
        return false;
    }
    auto decodedRecipe = FileStore::decodeOperationWALAuthority(top["recipe"]);
    if (!decodedRecipe || !(*decodedRecipe == recipe)) return false;
    auto node = FileStore::decodeStableRootIdentity(top["markerNode"]);
    if (!node || node->device != record.identity.device || node->inode != record.identity.inode) {
        return false;
    }
    if (!top["expectedCertificates"].is_array()) return false;
    std::vector<CertificateAuthority> listed;
    for (const auto& element : top["expectedCertificates"]) {
        auto certificate = FileStore::decodeOperationHandoffCertificateAuthority(element);
        if (!certificate) return false;
        listed.push_back(std::move(*certificate));
    }
    if (inRetirementOrder(listed) != inRetirementOrder(certificates)) return false;
    return validOperationHandoffCertificateSet(listed, recipe);
}

std::optional<FileStore::StableRegularIdentity> FileStore::ensureOperationHandoffRetirementMarker(
    const std::string& deckPath, const MutationRootAuthority& rootAuthority,
    const FileStore::OperationWALDirectoryHandle& directory, const OperationWALAuthority& recipe,
    const std::vector<OperationHandoffCertificateAuthority>& certificates) {
    FileStore::storeLock().assertHeld();
    const int folder = directory.descriptor.get();
    const std::string& receiptID = recipe.receiptID;
    const std::string leaf = receiptID + std::string(FileStore::handoffRetiringSuffix);
    auto stillBound = [&] {
        return FileStore::operationWALDirectoryStillBound(deckPath, rootAuthority, directory);
    };

    if (auto existing = FileStore::operationWALRegularRecord(folder, leaf, kHandoffCap)) {
        if (!operationHandoffRetirementMarkerMatches(*existing, recipe, certificates, leaf) ||
            !FileStore::operationWALBarrier(folder, Checkpoint::handoffRetirementMarkerPublication,
                                            receiptID) ||
            !stillBound()) {
            return std::nullopt;
        }
        auto again = FileStore::operationWALRegularRecord(folder, leaf, kHandoffCap);
        if (!sameRead(again, existing->identity) ||
            !operationHandoffRetirementMarkerMatches(*again, recipe, certificates, leaf)) {
            return std::nullopt;
        }
        return again->identity;
    }

    // On these refusals the empty stage is left for the snapshot's abandoned-stage retirement.
    auto written = FileStore::publishOperationWALStage(
        folder, leaf, receiptID, kHandoffCap, Checkpoint::handoffRetirementMarkerFile,
        Checkpoint::handoffRetirementMarkerPublication,
        [&](const StableRootIdentity& node) -> std::optional<Bytes> {
            if (!validOperationHandoffCertificateSet(certificates, recipe)) return std::nullopt;
            Json list = Json::array();
            for (const auto& c : inRetirementOrder(certificates)) {
                list.push_back(FileStore::encodeOperationHandoffCertificateAuthority(c));
            }
            Json marker{{"version", 1},
                        {"kind", std::string(retirementMarkerKind)},
                        {"recipe", FileStore::encodeOperationWALAuthority(recipe)},
                        {"expectedCertificates", std::move(list)},
                        {"markerLeaf", leaf},
                        {"markerNode", FileStore::encodeStableRootIdentity(node)}};
            return compactJson(marker);
        });
    if (!written || !stillBound()) return std::nullopt;
    auto published = FileStore::operationWALRegularRecord(folder, leaf, kHandoffCap);
    if (!sameRead(published, *written) ||
        !operationHandoffRetirementMarkerMatches(*published, recipe, certificates, leaf)) {
        return std::nullopt;
    }
    return written;
}

std::optional<Bytes> FileStore::operationHandoffCertificateData(
    const OperationHandoffRequest& request, const std::string& transactionID,
    const std::string& certificateLeaf, const StableRootIdentity& certificateNode,
    OperationHandoffAggregate aggregate, const std::vector<OperationHandoffTargetRecord>& targets) {
    if (!FileStore::operationHandoffRequestIsStructurallyValid(
            request, transactionID,
            StableRootIdentity{request.operation.rootDevice, request.operation.rootInode})) {
        return std::nullopt;
    }
    if (certificateLeaf !=
        FileStore::operationHandoffCertificateLeaf(request.operation.receiptID, request.phase)) {
        return std::nullopt;
    }
    if (targets.empty()) return std::nullopt;
    for (std::size_t i = 1; i < targets.size(); ++i) {
        if (!(targets[i - 1].path < targets[i].path)) return std::nullopt;
    }
    Json rows = Json::object();
    for (const auto& target : targets) {
        rows[target.path] = FileStore::encodeOperationHandoffTarget(target);
    }
    Json certificate{{"version", 1},
                     {"kind", std::string(FileStore::handoffCertificateKind)},
                     {"operation", FileStore::encodeOperationWALAuthority(request.operation)},
                     {"phase", std::string(toString(request.phase))},
                     {"transactionID", transactionID},
                     {"certificateLeaf", certificateLeaf},
                     {"certificateNode", FileStore::encodeStableRootIdentity(certificateNode)},
                     {"aggregate", std::string(toString(aggregate))},
                     {"targets", std::move(rows)}};
    if (request.predecessorSourceCertificate) {
        certificate["predecessorSourceCertificate"] =
            FileStore::encodeOperationHandoffCertificateAuthority(
                *request.predecessorSourceCertificate);
    }
    return compactJson(certificate);
}

}  // namespace dudodozo
