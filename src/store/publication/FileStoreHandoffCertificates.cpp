#include <algorithm>
#include <cerrno>
#include <set>

#include "store/deck/DeckReceiptStore.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Json;
using Phase = FileStore::OperationHandoffPhase;

constexpr Phase kPhases[] = {Phase::source, Phase::derived, Phase::residual};

bool hasExactlyKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(),
                       [&](std::string_view key) { return object.contains(key); });
}

std::optional<std::string> stringOf(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::string FileStore::operationHandoffCertificateLeaf(std::string_view receiptID,
                                                       OperationHandoffPhase phase) {
    return std::string(receiptID) + std::string(handoffLeafInfix) + std::string(toString(phase));
}

std::optional<std::pair<std::string, FileStore::OperationHandoffPhase>>
FileStore::parseOperationHandoffCertificateLeaf(std::string_view leaf) {
    for (Phase phase : kPhases) {
        std::string suffix = std::string(handoffLeafInfix) + std::string(toString(phase));
        if (!leaf.ends_with(suffix)) continue;
        std::string receipt(leaf.substr(0, leaf.size() - suffix.size()));
        if (!DeckReceiptStore::isValidReceiptID(receipt)) return std::nullopt;
        if (operationHandoffCertificateLeaf(receipt, phase) != leaf) return std::nullopt;
        return std::pair(receipt, phase);
    }
    return std::nullopt;
}

std::optional<FileStore::OperationHandoffCertificateRecord>
FileStore::decodeOperationHandoffCertificate(const platform::Bytes& data,
                                             const StableRegularIdentity& actualIdentity,
                                             const OperationWALAuthority& expectedOperation,
                                             const std::string& expectedLeaf) {
    auto parsed = platform::parseJson(data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& top = *parsed;
    bool withPredecessor = top.contains("predecessorSourceCertificate");
    if (withPredecessor
            ? !hasExactlyKeys(
                  top, {"version", "kind", "operation", "phase", "transactionID", "certificateLeaf",
                        "certificateNode", "aggregate", "targets", "predecessorSourceCertificate"})
            : !hasExactlyKeys(
                  top, {"version", "kind", "operation", "phase", "transactionID", "certificateLeaf",
                        "certificateNode", "aggregate", "targets"})) {
        return std::nullopt;
    }
    const Json& version = top["version"];
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1) return std::nullopt;
    if (stringOf(top, "kind") != std::optional<std::string>(handoffCertificateKind)) {
        return std::nullopt;
    }
    auto operation = FileStore::decodeOperationWALAuthority(top["operation"]);
    if (!operation || !(*operation == expectedOperation)) return std::nullopt;
    auto phaseText = stringOf(top, "phase");
    auto phase = phaseText ? parseOperationHandoffPhase(*phaseText) : std::nullopt;
    if (!phase) return std::nullopt;
    auto transaction = stringOf(top, "transactionID");
    if (!transaction || !FileStore::validMutationTransactionID(*transaction) ||
        *transaction != operation->receiptID) {
        return std::nullopt;
    }
    auto leaf = stringOf(top, "certificateLeaf");
    if (!leaf || *leaf != expectedLeaf ||
        *leaf != operationHandoffCertificateLeaf(operation->receiptID, *phase)) {
        return std::nullopt;
    }
    auto node = FileStore::decodeStableRootIdentity(top["certificateNode"]);
    if (!node || node->device != actualIdentity.device || node->inode != actualIdentity.inode) {
        return std::nullopt;
    }
    auto aggregateText = stringOf(top, "aggregate");
    auto aggregate = aggregateText ? parseOperationHandoffAggregate(*aggregateText) : std::nullopt;
    if (!aggregate || !top["targets"].is_object()) return std::nullopt;
    std::vector<OperationHandoffTargetRecord> targets;
    for (const auto& [path, row] : top["targets"].items()) {
        auto target = FileStore::decodeOperationHandoffTarget(path, row);
        if (!target) return std::nullopt;
        targets.push_back(std::move(*target));
    }
    if (!FileStore::operationHandoffAggregateMatchesTargets(*aggregate, targets))
        return std::nullopt;

    std::optional<OperationHandoffCertificateAuthority> predecessor;
    if (withPredecessor) {
        if (*phase != Phase::derived) return std::nullopt;
        predecessor = FileStore::decodeOperationHandoffCertificateAuthority(
            top["predecessorSourceCertificate"]);
        if (!predecessor || !(predecessor->operation == *operation) ||
            predecessor->phase != Phase::source || predecessor->transactionID != *transaction) {
            return std::nullopt;
        }
    } else if (*phase == Phase::derived) {
        return std::nullopt;
    }

    OperationHandoffCertificateRecord record;
    record.data = data;
    record.aggregate = *aggregate;
    record.targets = std::move(targets);
    record.predecessorSourceCertificate = std::move(predecessor);
    record.authority = OperationHandoffCertificateAuthority{*operation,
                                                            *phase,
                                                            *transaction,
                                                            *leaf,
                                                            actualIdentity.device,
                                                            actualIdentity.inode,
                                                            actualIdentity.sha256};
    return record;
}

bool FileStore::operationHandoffReservedLeafInventoryIsExact(const std::vector<std::string>& names,
                                                             const OperationHandoffRequest& request,
                                                             bool requestedCertificateMayExist) {
    const std::string& receipt = request.operation.receiptID;
    const std::string reservedPrefix = receipt + std::string(handoffLeafInfix);
    const std::string marker = receipt + std::string(handoffRetiringSuffix);
    std::set<std::string> certificates;
    for (const auto& name : names) {
        if (!name.starts_with(reservedPrefix)) continue;
        if (name == marker) return false;
        auto parsed = parseOperationHandoffCertificateLeaf(name);
        if (!parsed || parsed->first != receipt) return false;
        certificates.insert(name);
    }
    const std::string requested = operationHandoffCertificateLeaf(receipt, request.phase);
    if (request.phase == Phase::derived) {
        const std::string source = operationHandoffCertificateLeaf(receipt, Phase::source);
        if (certificates == std::set<std::string>{source}) return true;
        return requestedCertificateMayExist &&
               certificates == std::set<std::string>{source, requested};
    }
    if (certificates.empty()) return true;
    return requestedCertificateMayExist && certificates == std::set<std::string>{requested};
}

bool FileStore::operationHandoffIsAuthorized(const std::optional<OperationHandoffRequest>& request,
                                             const std::string& deckPath,
                                             const MutationRootAuthority& authority) {
    if (!request) return true;
    const auto& operation = request->operation;
    if (operation.rootDevice != authority.root().device ||
        operation.rootInode != authority.root().inode) {
        return false;
    }
    auto directory = FileStore::openOperationWALDirectory(authority, false, std::nullopt);
    if (!directory || directory->device != operation.directoryDevice ||
        directory->inode != operation.directoryInode) {
        return false;
    }
    const int folder = directory->descriptor.get();
    auto record = FileStore::operationWALRegularRecord(folder, operation.receiptID,
                                                       maximumOperationWALReadBytes);
    if (!record || record->identity.device != operation.leafDevice ||
        record->identity.inode != operation.leafInode ||
        record->identity.sha256 != operation.sha256) {
        return false;
    }
    auto names = FileStore::pendingHistoryDirectoryNames(folder);
    if (!names || !operationHandoffReservedLeafInventoryIsExact(*names, *request, false)) {
        return false;
    }
    auto requested =
        fs::statAt(folder, operationHandoffCertificateLeaf(operation.receiptID, request->phase));
    if (requested || requested.error().code != ENOENT) return false;
    if (request->phase == Phase::derived) {
        if (!request->predecessorSourceCertificate ||
            !operationHandoffCertificateRecord(folder, *request->predecessorSourceCertificate)) {
            return false;
        }
    }
    return FileStore::operationWALDirectoryStillBound(deckPath, authority, *directory);
}

std::optional<FileStore::OperationHandoffCertificateRecord>
FileStore::operationHandoffCertificateRecord(
    int directoryDescriptor, const OperationHandoffCertificateAuthority& authority) {
    auto read = FileStore::operationWALRegularRecord(directoryDescriptor, authority.leafName,
                                                     maximumHandoffRecordBytes);
    if (!read || read->identity.device != authority.leafDevice ||
        read->identity.inode != authority.leafInode || read->identity.sha256 != authority.sha256) {
        return std::nullopt;
    }
    auto record = decodeOperationHandoffCertificate(read->data, read->identity, authority.operation,
                                                    authority.leafName);
    if (!record || !(record->authority == authority)) return std::nullopt;
    return record;
}

}  // namespace dudodozo
