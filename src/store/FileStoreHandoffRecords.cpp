#include <algorithm>
#include <cerrno>
#include <set>

#include "store/DeckReceiptStore.h"
#include "store/FileStore.h"
#include "store/StoreIo.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Json;
using Records = FileStoreHandoffRecords;
using Phase = Records::OperationHandoffPhase;
using Aggregate = Records::OperationHandoffAggregate;
using Disposition = Records::OperationHandoffDisposition;
using Target = Records::OperationHandoffTargetRecord;

constexpr Phase kPhases[] = {Phase::source, Phase::derived, Phase::residual};

bool hasExactlyKeys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(),
                       [&](std::string_view key) { return object.contains(key); });
}

bool allStrings(const Json& object) {
    if (!object.is_object()) return false;
    return std::all_of(object.begin(), object.end(), [](const Json& v) { return v.is_string(); });
}

std::optional<std::string> stringOf(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string decimal(std::uint64_t value) {
    return std::to_string(value);
}

bool isDelete(FileStoreTypes::FileMutationAction action) {
    return action == FileStoreTypes::FileMutationAction::delete_;
}

bool moved(Disposition d) {
    return d == Disposition::landed || d == Disposition::overtakenAfterMovement ||
           d == Disposition::supersededAfterMovement;
}

}  // namespace

std::string_view FileStoreHandoffRecords::operationHandoffPhaseName(OperationHandoffPhase phase) {
    switch (phase) {
        case Phase::source:
            return "source";
        case Phase::derived:
            return "derived";
        case Phase::residual:
            return "residual";
    }
    return {};
}

std::optional<FileStoreHandoffRecords::OperationHandoffPhase>
FileStoreHandoffRecords::parseOperationHandoffPhase(std::string_view text) {
    for (Phase phase : kPhases) {
        if (operationHandoffPhaseName(phase) == text) return phase;
    }
    return std::nullopt;
}

std::string_view FileStoreHandoffRecords::operationHandoffAggregateName(
    OperationHandoffAggregate aggregate) {
    switch (aggregate) {
        case Aggregate::landed:
            return "landed";
        case Aggregate::contentChanged:
            return "content-changed";
        case Aggregate::superseded:
            return "superseded";
    }
    return {};
}

std::optional<FileStoreHandoffRecords::OperationHandoffAggregate>
FileStoreHandoffRecords::parseOperationHandoffAggregate(std::string_view text) {
    for (Aggregate a : {Aggregate::landed, Aggregate::contentChanged, Aggregate::superseded}) {
        if (operationHandoffAggregateName(a) == text) return a;
    }
    return std::nullopt;
}

std::string_view FileStoreHandoffRecords::operationHandoffDispositionName(
    OperationHandoffDisposition disposition) {
    switch (disposition) {
        case Disposition::landed:
            return "landed";
        case Disposition::overtakenAfterMovement:
            return "overtaken-after-movement";
        case Disposition::supersededBeforeMovement:
            return "superseded-before-movement";
        case Disposition::supersededAfterMovement:
            return "superseded-after-movement";
        case Disposition::notMoved:
            return "not-moved";
    }
    return {};
}

std::optional<FileStoreHandoffRecords::OperationHandoffDisposition>
FileStoreHandoffRecords::parseOperationHandoffDisposition(std::string_view text) {
    for (Disposition d : {Disposition::landed, Disposition::overtakenAfterMovement,
                          Disposition::supersededBeforeMovement,
                          Disposition::supersededAfterMovement, Disposition::notMoved}) {
        if (operationHandoffDispositionName(d) == text) return d;
    }
    return std::nullopt;
}

std::string FileStoreHandoffRecords::operationHandoffCertificateLeaf(std::string_view receiptID,
                                                                     OperationHandoffPhase phase) {
    return std::string(receiptID) + std::string(handoffLeafInfix) +
           std::string(operationHandoffPhaseName(phase));
}

std::optional<std::pair<std::string, FileStoreHandoffRecords::OperationHandoffPhase>>
FileStoreHandoffRecords::parseOperationHandoffCertificateLeaf(std::string_view leaf) {
    for (Phase phase : kPhases) {
        std::string suffix =
            std::string(handoffLeafInfix) + std::string(operationHandoffPhaseName(phase));
        if (!leaf.ends_with(suffix)) continue;
        std::string receipt(leaf.substr(0, leaf.size() - suffix.size()));
        if (!DeckReceiptStore::isValidReceiptID(receipt)) return std::nullopt;
        if (operationHandoffCertificateLeaf(receipt, phase) != leaf) return std::nullopt;
        return std::pair(receipt, phase);
    }
    return std::nullopt;
}

bool FileStoreHandoffRecords::isCanonicalLowercaseUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// ---- Codecs -------------------------------------------------------------------------------------

Json FileStoreHandoffRecords::encodeOperationWALAuthority(const OperationWALAuthority& a) {
    return Json{{"receiptID", a.receiptID},
                {"rootDevice", decimal(a.rootDevice)},
                {"rootInode", decimal(a.rootInode)},
                {"directoryDevice", decimal(a.directoryDevice)},
                {"directoryInode", decimal(a.directoryInode)},
                {"leafDevice", decimal(a.leafDevice)},
                {"leafInode", decimal(a.leafInode)},
                {"sha256", a.sha256}};
}

std::optional<FileStoreHandoffRecords::OperationWALAuthority>
FileStoreHandoffRecords::decodeOperationWALAuthority(const Json& object) {
    if (!hasExactlyKeys(object, {"receiptID", "rootDevice", "rootInode", "directoryDevice",
                                 "directoryInode", "leafDevice", "leafInode", "sha256"}) ||
        !allStrings(object)) {
        return std::nullopt;
    }
    OperationWALAuthority a;
    a.receiptID = object["receiptID"].get<std::string>();
    if (!DeckReceiptStore::isValidReceiptID(a.receiptID)) return std::nullopt;
    const std::pair<const char*, std::uint64_t*> numbers[] = {
        {"rootDevice", &a.rootDevice},           {"rootInode", &a.rootInode},
        {"directoryDevice", &a.directoryDevice}, {"directoryInode", &a.directoryInode},
        {"leafDevice", &a.leafDevice},           {"leafInode", &a.leafInode}};
    for (const auto& [key, field] : numbers) {
        auto value = FileStore::decodeUnsigned64(object[key]);
        if (!value) return std::nullopt;
        *field = *value;
    }
    a.sha256 = object["sha256"].get<std::string>();
    if (!FileStore::isLowerHexDigest(a.sha256)) return std::nullopt;
    return a;
}

Json FileStoreHandoffRecords::encodeOperationHandoffFileIdentity(
    const OperationHandoffFileIdentity& identity) {
    Json object{{"device", decimal(identity.device)},
                {"inode", decimal(identity.inode)},
                {"sha256", identity.sha256}};
    if (identity.permissions) object["permissions"] = std::to_string(*identity.permissions);
    return object;
}

std::optional<FileStoreHandoffRecords::OperationHandoffFileIdentity>
FileStoreHandoffRecords::decodeOperationHandoffFileIdentity(const Json& object) {
    bool withPermissions = object.is_object() && object.contains("permissions");
    bool keys = withPermissions
                    ? hasExactlyKeys(object, {"device", "inode", "sha256", "permissions"})
                    : hasExactlyKeys(object, {"device", "inode", "sha256"});
    if (!keys || !allStrings(object)) return std::nullopt;
    auto device = FileStore::decodeUnsigned64(object["device"]);
    auto inode = FileStore::decodeUnsigned64(object["inode"]);
    std::string sha = object["sha256"].get<std::string>();
    if (!device || !inode || !FileStore::isLowerHexDigest(sha)) return std::nullopt;
    OperationHandoffFileIdentity identity{*device, *inode, sha, std::nullopt};
    if (withPermissions) {
        auto permissions = FileStore::decodeUnsigned64(object["permissions"]);
        if (!permissions || *permissions >= 512) return std::nullopt;
        identity.permissions = static_cast<std::uint16_t>(*permissions);
    }
    return identity;
}

Json FileStoreHandoffRecords::encodeOperationHandoffTarget(const OperationHandoffTargetRecord& t) {
    Json row{{"action", std::string(dudodozo::toString(t.action))},
             {"disposition", std::string(operationHandoffDispositionName(t.disposition))},
             {"expectedMissing", t.expectedMissing}};
    if (t.candidateIdentity) {
        row["candidateIdentity"] = encodeOperationHandoffFileIdentity(*t.candidateIdentity);
    }
    if (t.predecessorTombstoneIdentity) {
        row["predecessorTombstoneIdentity"] =
            encodeOperationHandoffFileIdentity(*t.predecessorTombstoneIdentity);
    }
    return row;
}

std::optional<FileStoreHandoffRecords::OperationHandoffTargetRecord>
FileStoreHandoffRecords::decodeOperationHandoffTarget(const std::string& path, const Json& row) {
    if (!row.is_object()) return std::nullopt;
    std::size_t expectedKeys = 3;
    bool hasCandidate = row.contains("candidateIdentity");
    bool hasTombstone = row.contains("predecessorTombstoneIdentity");
    expectedKeys += (hasCandidate ? 1 : 0) + (hasTombstone ? 1 : 0);
    if (row.size() != expectedKeys || !row.contains("action") || !row.contains("disposition") ||
        !row.contains("expectedMissing")) {
        return std::nullopt;
    }
    if (!FileStore::isSafeMutationTarget(path)) return std::nullopt;
    OperationHandoffTargetRecord target;
    target.path = path;
    auto action = stringOf(row, "action");
    auto parsedAction = action ? parseFileMutationAction(*action) : std::nullopt;
    auto disposition = stringOf(row, "disposition");
    auto parsedDisposition =
        disposition ? parseOperationHandoffDisposition(*disposition) : std::nullopt;
    if (!parsedAction || !parsedDisposition || !row["expectedMissing"].is_boolean()) {
        return std::nullopt;
    }
    target.action = *parsedAction;
    target.disposition = *parsedDisposition;
    target.expectedMissing = row["expectedMissing"].get<bool>();
    if (hasCandidate) {
        target.candidateIdentity = decodeOperationHandoffFileIdentity(row["candidateIdentity"]);
        if (!target.candidateIdentity) return std::nullopt;
    }
    if (hasTombstone) {
        target.predecessorTombstoneIdentity =
            decodeOperationHandoffFileIdentity(row["predecessorTombstoneIdentity"]);
        if (!target.predecessorTombstoneIdentity) return std::nullopt;
    }
    bool writeShape =
        !isDelete(target.action) && hasCandidate && !hasTombstone && !target.expectedMissing;
    bool deleteShape =
        isDelete(target.action) && hasTombstone && !hasCandidate && target.expectedMissing;
    if (!writeShape && !deleteShape) return std::nullopt;
    return target;
}

Json FileStoreHandoffRecords::encodeOperationHandoffCertificateAuthority(
    const OperationHandoffCertificateAuthority& a) {
    return Json{{"operation", encodeOperationWALAuthority(a.operation)},
                {"phase", std::string(operationHandoffPhaseName(a.phase))},
                {"transactionID", a.transactionID},
                {"leafName", a.leafName},
                {"leafDevice", decimal(a.leafDevice)},
                {"leafInode", decimal(a.leafInode)},
                {"sha256", a.sha256}};
}

std::optional<FileStoreHandoffRecords::OperationHandoffCertificateAuthority>
FileStoreHandoffRecords::decodeOperationHandoffCertificateAuthority(const Json& object) {
    if (!hasExactlyKeys(object, {"operation", "phase", "transactionID", "leafName", "leafDevice",
                                 "leafInode", "sha256"})) {
        return std::nullopt;
    }
    OperationHandoffCertificateAuthority a;
    auto operation = decodeOperationWALAuthority(object["operation"]);
    auto phaseText = stringOf(object, "phase");
    auto phase = phaseText ? parseOperationHandoffPhase(*phaseText) : std::nullopt;
    auto transaction = stringOf(object, "transactionID");
    auto leaf = stringOf(object, "leafName");
    auto sha = stringOf(object, "sha256");
    if (!operation || !phase || !transaction || !leaf || !sha) return std::nullopt;
    if (!isCanonicalLowercaseUUID(*transaction) || *transaction != operation->receiptID) {
        return std::nullopt;
    }
    if (*leaf != operationHandoffCertificateLeaf(operation->receiptID, *phase)) return std::nullopt;
    auto device = FileStore::decodeUnsigned64(object["leafDevice"]);
    auto inode = FileStore::decodeUnsigned64(object["leafInode"]);
    if (!device || !inode || !FileStore::isLowerHexDigest(*sha)) return std::nullopt;
    a.operation = std::move(*operation);
    a.phase = *phase;
    a.transactionID = std::move(*transaction);
    a.leafName = std::move(*leaf);
    a.leafDevice = *device;
    a.leafInode = *inode;
    a.sha256 = std::move(*sha);
    return a;
}

std::optional<FileStoreHandoffRecords::OperationHandoffCertificateRecord>
FileStoreHandoffRecords::decodeOperationHandoffCertificate(
    const platform::Bytes& data, const StableRegularIdentity& actualIdentity,
    const OperationWALAuthority& expectedOperation, const std::string& expectedLeaf) {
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
    auto operation = decodeOperationWALAuthority(top["operation"]);
    if (!operation || !(*operation == expectedOperation)) return std::nullopt;
    auto phaseText = stringOf(top, "phase");
    auto phase = phaseText ? parseOperationHandoffPhase(*phaseText) : std::nullopt;
    if (!phase) return std::nullopt;
    auto transaction = stringOf(top, "transactionID");
    if (!transaction || !isCanonicalLowercaseUUID(*transaction) ||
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
        auto target = decodeOperationHandoffTarget(path, row);
        if (!target) return std::nullopt;
        targets.push_back(std::move(*target));
    }
    if (!operationHandoffAggregateMatchesTargets(*aggregate, targets)) return std::nullopt;

    std::optional<OperationHandoffCertificateAuthority> predecessor;
    if (withPredecessor) {
        if (*phase != Phase::derived) return std::nullopt;
        predecessor =
            decodeOperationHandoffCertificateAuthority(top["predecessorSourceCertificate"]);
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

// ---- Rules --------------------------------------------------------------------------------------

bool FileStoreHandoffRecords::operationHandoffAggregateMatchesTargets(
    OperationHandoffAggregate aggregate, const std::vector<OperationHandoffTargetRecord>& targets) {
    auto all = [&](auto predicate) {
        return std::all_of(targets.begin(), targets.end(), predicate);
    };
    auto any = [&](auto predicate) {
        return std::any_of(targets.begin(), targets.end(), predicate);
    };
    switch (aggregate) {
        case Aggregate::landed:
            return all([](const Target& t) { return t.disposition == Disposition::landed; });
        case Aggregate::contentChanged:
            return any([](const Target& t) {
                       return t.disposition == Disposition::overtakenAfterMovement;
                   }) &&
                   all([](const Target& t) {
                       return t.disposition == Disposition::landed ||
                              t.disposition == Disposition::overtakenAfterMovement;
                   });
        case Aggregate::superseded:
            return !targets.empty() && any([](const Target& t) {
                return t.disposition == Disposition::supersededBeforeMovement ||
                       t.disposition == Disposition::supersededAfterMovement;
            }) && any([](const Target& t) { return moved(t.disposition); });
    }
    return false;
}

bool FileStoreHandoffRecords::operationHandoffRequestIsStructurallyValid(
    const std::optional<OperationHandoffRequest>& request, std::string_view transactionID,
    const StableRootIdentity& root) {
    if (!request) return true;
    if (request->operation.receiptID != transactionID) return false;
    if (request->operation.rootDevice != root.device ||
        request->operation.rootInode != root.inode) {
        return false;
    }
    if (request->phase == Phase::derived) {
        const auto& predecessor = request->predecessorSourceCertificate;
        return predecessor && predecessor->operation == request->operation &&
               predecessor->phase == Phase::source && predecessor->transactionID == transactionID &&
               predecessor->leafName ==
                   operationHandoffCertificateLeaf(request->operation.receiptID, Phase::source);
    }
    return !request->predecessorSourceCertificate.has_value();
}

bool FileStoreHandoffRecords::operationHandoffReservedLeafInventoryIsExact(
    const std::vector<std::string>& names, const OperationHandoffRequest& request,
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

bool FileStoreHandoffRecords::operationHandoffIsAuthorized(
    const std::optional<OperationHandoffRequest>& request, const std::string& deckPath,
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

std::optional<FileStoreHandoffRecords::OperationHandoffCertificateRecord>
FileStoreHandoffRecords::operationHandoffCertificateRecord(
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
