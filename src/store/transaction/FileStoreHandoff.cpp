#include <algorithm>

#include "store/deck/DeckReceiptStore.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreHandoffInternal.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

using platform::Json;
using Disposition = FileStore::OperationHandoffDisposition;
using Aggregate = FileStore::OperationHandoffAggregate;
using Phase = FileStore::OperationHandoffPhase;
using State = FileStore::MutationTopologyState;

namespace {

bool hasKeys(const Json& object, std::initializer_list<std::string_view> required,
             std::initializer_list<std::string_view> optional = {}) {
    if (!object.is_object()) return false;
    std::size_t count = 0;
    for (std::string_view key : required) {
        if (!object.contains(key)) return false;
        ++count;
    }
    for (std::string_view key : optional) {
        if (object.contains(key)) ++count;
    }
    return object.size() == count;
}

bool allStrings(const Json& object) {
    if (!object.is_object()) return false;
    for (const auto& item : object.items()) {
        if (!item.value().is_string()) return false;
    }
    return true;
}

const std::string& text(const Json& object, const char* key) {
    return object.at(key).get_ref<const std::string&>();
}

std::string leafNameFor(const std::string& receiptID, Phase phase) {
    return receiptID + ".handoff-" + std::string(toString(phase));
}

FileStore::OperationHandoffTargetRecord recordFor(const FileStore::MutationEntry& entry,
                                                  Disposition disposition) {
    FileStore::OperationHandoffTargetRecord record;
    record.path = entry.path;
    record.action = entry.action;
    record.disposition = disposition;
    if (entry.action == FileStore::MutationAction::write) {
        if (entry.candidateIdentity) {
            const auto& c = *entry.candidateIdentity;
            record.candidateIdentity = FileStore::OperationHandoffFileIdentity{
                c.device, c.inode, c.sha256,
                entry.targetPermissions ? std::optional<std::uint16_t>(c.permissions)
                                        : std::nullopt};
        }
        record.expectedMissing = false;
    } else {
        if (entry.tombstoneIdentity) {
            const auto& t = *entry.tombstoneIdentity;
            const bool withPermissions =
                entry.precondition.kind == FileStore::WritePrecondition::Kind::exactPermissions;
            record.predecessorTombstoneIdentity = FileStore::OperationHandoffFileIdentity{
                t.device, t.inode, t.sha256,
                withPermissions ? std::optional<std::uint16_t>(t.permissions) : std::nullopt};
        }
        record.expectedMissing = true;
    }
    return record;
}

}  // namespace

bool FileStore::dispositionIncludesMovement(OperationHandoffDisposition disposition) {
    return disposition != Disposition::supersededBeforeMovement &&
           disposition != Disposition::notMoved;
}

bool FileStore::operationHandoffIncludesMovement(const OperationHandoffCertificateRecord& record) {
    for (const auto& target : record.targets) {
        if (dispositionIncludesMovement(target.disposition)) return true;
    }
    return false;
}

// ---- Codecs -----------------------------------------------------------------------------------

Json FileStore::encodeOperationWALAuthority(const OperationWALAuthority& a) {
    return Json{{"receiptID", a.receiptID},
                {"rootDevice", std::to_string(a.rootDevice)},
                {"rootInode", std::to_string(a.rootInode)},
                {"directoryDevice", std::to_string(a.directoryDevice)},
                {"directoryInode", std::to_string(a.directoryInode)},
                {"leafDevice", std::to_string(a.leafDevice)},
                {"leafInode", std::to_string(a.leafInode)},
                {"sha256", a.sha256}};
}

std::optional<FileStore::OperationWALAuthority> FileStore::decodeOperationWALAuthority(
    const Json& object) {
    if (!hasKeys(object, {"receiptID", "rootDevice", "rootInode", "directoryDevice",
                          "directoryInode", "leafDevice", "leafInode", "sha256"}) ||
        !allStrings(object)) {
        return std::nullopt;
    }
    OperationWALAuthority a;
    a.receiptID = text(object, "receiptID");
    a.sha256 = text(object, "sha256");
    if (!DeckReceiptStore::isValidReceiptID(a.receiptID) ||
        !FileStore::isLowerHexDigest(a.sha256)) {
        return std::nullopt;
    }
    const std::pair<const char*, std::uint64_t*> numbers[] = {
        {"rootDevice", &a.rootDevice},           {"rootInode", &a.rootInode},
        {"directoryDevice", &a.directoryDevice}, {"directoryInode", &a.directoryInode},
        {"leafDevice", &a.leafDevice},           {"leafInode", &a.leafInode}};
    for (const auto& [key, field] : numbers) {
        auto value = FileStore::decodeUnsigned64(object.at(key));
        if (!value) return std::nullopt;
        *field = *value;
    }
    return a;
}

Json FileStore::encodeOperationHandoffCertificateAuthority(
    const OperationHandoffCertificateAuthority& a) {
    return Json{{"operation", encodeOperationWALAuthority(a.operation)},
                {"phase", std::string(toString(a.phase))},
                {"transactionID", a.transactionID},
                {"leafName", a.leafName},
                {"leafDevice", std::to_string(a.leafDevice)},
                {"leafInode", std::to_string(a.leafInode)},
                {"sha256", a.sha256}};
}

std::optional<FileStore::OperationHandoffCertificateAuthority>
FileStore::decodeOperationHandoffCertificateAuthority(const Json& object) {
    if (!hasKeys(object, {"operation", "phase", "transactionID", "leafName", "leafDevice",
                          "leafInode", "sha256"})) {
        return std::nullopt;
    }
    for (const char* key :
         {"phase", "transactionID", "leafName", "leafDevice", "leafInode", "sha256"}) {
        if (!object.at(key).is_string()) return std::nullopt;
    }
    const Json& operation = object.at("operation");
    if (!allStrings(operation)) return std::nullopt;
    auto decoded = decodeOperationWALAuthority(operation);
    auto phase = parseOperationHandoffPhase(text(object, "phase"));
    if (!decoded || !phase) return std::nullopt;
    OperationHandoffCertificateAuthority a;
    a.operation = *decoded;
    a.phase = *phase;
    a.transactionID = text(object, "transactionID");
    a.leafName = text(object, "leafName");
    a.sha256 = text(object, "sha256");
    if (!FileStore::validMutationTransactionID(a.transactionID) ||
        a.transactionID != a.operation.receiptID ||
        a.leafName != leafNameFor(a.operation.receiptID, a.phase) ||
        !FileStore::isLowerHexDigest(a.sha256)) {
        return std::nullopt;
    }
    auto device = FileStore::decodeUnsigned64(object.at("leafDevice"));
    auto inode = FileStore::decodeUnsigned64(object.at("leafInode"));
    if (!device || !inode) return std::nullopt;
    a.leafDevice = *device;
    a.leafInode = *inode;
    return a;
}

Json FileStore::encodeOperationHandoffRequest(const OperationHandoffRequest& request) {
    Json out{{"operation", encodeOperationWALAuthority(request.operation)},
             {"phase", std::string(toString(request.phase))}};
    if (request.predecessorSourceCertificate) {
        out["predecessorSourceCertificate"] =
            encodeOperationHandoffCertificateAuthority(*request.predecessorSourceCertificate);
    }
    return out;
}

std::optional<FileStore::OperationHandoffRequest> FileStore::decodeOperationHandoffRequest(
    const Json& object) {
    if (!hasKeys(object, {"operation", "phase"}, {"predecessorSourceCertificate"})) {
        return std::nullopt;
    }
    const Json& operation = object.at("operation");
    if (!allStrings(operation) || !object.at("phase").is_string()) return std::nullopt;
    auto decoded = decodeOperationWALAuthority(operation);
    auto phase = parseOperationHandoffPhase(text(object, "phase"));
    if (!decoded || !phase) return std::nullopt;
    OperationHandoffRequest request{*decoded, *phase, std::nullopt};
    if (object.contains("predecessorSourceCertificate")) {
        auto certificate =
            decodeOperationHandoffCertificateAuthority(object.at("predecessorSourceCertificate"));
        if (!certificate) return std::nullopt;
        request.predecessorSourceCertificate = *certificate;
    }
    return request;
}

Json FileStore::encodeOperationHandoffFileIdentity(const OperationHandoffFileIdentity& id) {
    Json out{{"device", std::to_string(id.device)},
             {"inode", std::to_string(id.inode)},
             {"sha256", id.sha256}};
    if (id.permissions) out["permissions"] = std::to_string(*id.permissions);
    return out;
}

std::optional<FileStore::OperationHandoffFileIdentity>
FileStore::decodeOperationHandoffFileIdentity(const Json& object) {
    if (!hasKeys(object, {"device", "inode", "sha256"}, {"permissions"}) || !allStrings(object)) {
        return std::nullopt;
    }
    auto device = FileStore::decodeUnsigned64(object.at("device"));
    auto inode = FileStore::decodeUnsigned64(object.at("inode"));
    const std::string& sha = text(object, "sha256");
    if (!device || !inode || !FileStore::isLowerHexDigest(sha)) return std::nullopt;
    OperationHandoffFileIdentity id{*device, *inode, sha, std::nullopt};
    if (object.contains("permissions")) {
        auto permissions = FileStore::decodeUnsigned64(object.at("permissions"));
        if (!permissions || *permissions >= 512) return std::nullopt;
        id.permissions = static_cast<std::uint16_t>(*permissions);
    }
    return id;
}

Json FileStore::encodeOperationHandoffTarget(const OperationHandoffTargetRecord& target) {
    Json out{{"action", std::string(toString(target.action))},
             {"disposition", std::string(toString(target.disposition))},
             {"expectedMissing", target.expectedMissing}};
    if (target.candidateIdentity) {
        out["candidateIdentity"] = encodeOperationHandoffFileIdentity(*target.candidateIdentity);
    }
    if (target.predecessorTombstoneIdentity) {
        out["predecessorTombstoneIdentity"] =
            encodeOperationHandoffFileIdentity(*target.predecessorTombstoneIdentity);
    }
    return out;
}

std::optional<FileStore::OperationHandoffTargetRecord> FileStore::decodeOperationHandoffTarget(
    const std::string& path, const Json& row) {
    if (!FileStore::isSafeMutationTarget(path)) return std::nullopt;
    if (!hasKeys(row, {"action", "disposition", "expectedMissing"},
                 {"candidateIdentity", "predecessorTombstoneIdentity"})) {
        return std::nullopt;
    }
    if (!row.at("action").is_string() || !row.at("disposition").is_string() ||
        !row.at("expectedMissing").is_boolean()) {
        return std::nullopt;
    }
    auto action = parseFileMutationAction(text(row, "action"));
    auto disposition = parseOperationHandoffDisposition(text(row, "disposition"));
    if (!action || !disposition) return std::nullopt;
    OperationHandoffTargetRecord record;
    record.path = path;
    record.action = *action;
    record.disposition = *disposition;
    record.expectedMissing = row.at("expectedMissing").get<bool>();
    if (row.contains("candidateIdentity")) {
        record.candidateIdentity = decodeOperationHandoffFileIdentity(row.at("candidateIdentity"));
        if (!record.candidateIdentity) return std::nullopt;
    }
    if (row.contains("predecessorTombstoneIdentity")) {
        record.predecessorTombstoneIdentity =
            decodeOperationHandoffFileIdentity(row.at("predecessorTombstoneIdentity"));
        if (!record.predecessorTombstoneIdentity) return std::nullopt;
    }
    if (record.action == FileMutationAction::delete_) {
        if (record.candidateIdentity || !record.predecessorTombstoneIdentity ||
            !record.expectedMissing) {
            return std::nullopt;
        }
    } else if (!record.candidateIdentity || record.predecessorTombstoneIdentity ||
               record.expectedMissing) {
        return std::nullopt;
    }
    return record;
}

// ---- Rules ------------------------------------------------------------------------------------

bool FileStore::operationHandoffRequestIsStructurallyValid(
    const std::optional<OperationHandoffRequest>& request, const std::string& transactionID,
    const StableRootIdentity& root) {
    if (!request) return true;
    const OperationWALAuthority& operation = request->operation;
    if (operation.receiptID != transactionID || operation.rootDevice != root.device ||
        operation.rootInode != root.inode) {
        return false;
    }
    if (request->phase == Phase::derived) {
        const auto& certificate = request->predecessorSourceCertificate;
        return certificate && certificate->operation == operation &&
               certificate->phase == Phase::source && certificate->transactionID == transactionID &&
               certificate->leafName == leafNameFor(operation.receiptID, Phase::source);
    }
    return !request->predecessorSourceCertificate;
}

bool FileStore::operationHandoffTargetsMatchEntries(
    const std::vector<OperationHandoffTargetRecord>& targets,
    const std::vector<MutationEntry>& entries) {
    if (targets.size() != entries.size()) return false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const OperationHandoffTargetRecord& record = targets[i];
        const MutationEntry& entry = entries[i];
        if (record.path != entry.path || record.action != entry.action) return false;
        if (entry.action == MutationAction::delete_) {
            if (!entry.tombstoneIdentity || record.candidateIdentity ||
                !record.predecessorTombstoneIdentity || !record.expectedMissing) {
                return false;
            }
            const auto& t = *entry.tombstoneIdentity;
            const auto& r = *record.predecessorTombstoneIdentity;
            const bool withPermissions =
                entry.precondition.kind == WritePrecondition::Kind::exactPermissions;
            if (r.device != t.device || r.inode != t.inode || r.sha256 != t.sha256) return false;
            if (withPermissions != r.permissions.has_value()) return false;
            if (withPermissions && *r.permissions != t.permissions) return false;
        } else {
            if (!entry.candidateIdentity || !record.candidateIdentity ||
                record.predecessorTombstoneIdentity || record.expectedMissing) {
                return false;
            }
            const auto& c = *entry.candidateIdentity;
            const auto& r = *record.candidateIdentity;
            if (r.device != c.device || r.inode != c.inode || r.sha256 != c.sha256) return false;
            if (entry.targetPermissions.has_value() != r.permissions.has_value()) return false;
            if (r.permissions && *r.permissions != c.permissions) return false;
        }
    }
    return true;
}

bool FileStore::operationHandoffAggregateMatchesTargets(
    OperationHandoffAggregate aggregate, const std::vector<OperationHandoffTargetRecord>& targets) {
    auto count = [&](auto predicate) {
        return std::count_if(targets.begin(), targets.end(),
                             [&](const auto& t) { return predicate(t.disposition); });
    };
    const auto total = static_cast<std::ptrdiff_t>(targets.size());
    switch (aggregate) {
        case Aggregate::landed:
            return count([](Disposition d) { return d == Disposition::landed; }) == total;
        case Aggregate::contentChanged:
            return count([](Disposition d) { return d == Disposition::overtakenAfterMovement; }) >
                       0 &&
                   count([](Disposition d) {
                       return d == Disposition::landed || d == Disposition::overtakenAfterMovement;
                   }) == total;
        case Aggregate::superseded:
            return count([](Disposition d) {
                       return d == Disposition::supersededBeforeMovement ||
                              d == Disposition::supersededAfterMovement;
                   }) > 0 &&
                   count([](Disposition d) { return dispositionIncludesMovement(d); }) > 0;
    }
    return false;
}

bool FileStore::frozenCompletionTargetsMatchEntries(
    const std::vector<OperationHandoffTargetRecord>& targets,
    const std::vector<MutationEntry>& entries) {
    if (!operationHandoffTargetsMatchEntries(targets, entries)) return false;
    bool anyOvertaken = false;
    for (const auto& t : targets) {
        if (t.disposition == Disposition::overtakenAfterMovement) anyOvertaken = true;
        if (t.disposition != Disposition::landed &&
            t.disposition != Disposition::overtakenAfterMovement) {
            return false;
        }
    }
    if (!operationHandoffAggregateMatchesTargets(
            anyOvertaken ? Aggregate::contentChanged : Aggregate::landed, targets)) {
        return false;
    }
    for (const auto& e : entries) {
        if (e.action == MutationAction::delete_ && !e.precondition.isExact()) return false;
    }
    return true;
}

bool FileStore::frozenSupersessionTargetsMatchEntries(
    const std::vector<OperationHandoffTargetRecord>& targets,
    const std::vector<MutationEntry>& entries) {
    if (!operationHandoffTargetsMatchEntries(targets, entries)) return false;
    if (!operationHandoffAggregateMatchesTargets(Aggregate::superseded, targets)) return false;
    using Kind = WritePrecondition::Kind;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MutationEntry& e = entries[i];
        const Disposition d = targets[i].disposition;
        if (e.action == MutationAction::delete_) {
            if (!e.precondition.isExact()) return false;
            continue;
        }
        if (e.precondition.kind == Kind::absent && d == Disposition::supersededAfterMovement) {
            return false;
        }
        if (e.precondition.kind == Kind::unconstrained && d != Disposition::landed &&
            d != Disposition::overtakenAfterMovement && d != Disposition::notMoved) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<FileStore::OperationHandoffTargetRecord>>
FileStore::frozenMovedSupersessionTargets(const MutationJournal& journal,
                                          const std::vector<MutationTopologyState>& states) {
    if (states.size() != journal.entries.size()) return std::nullopt;
    std::vector<OperationHandoffTargetRecord> records;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const MutationEntry& entry = journal.entries[i];
        std::optional<Disposition> disposition;
        switch (states[i]) {
            case State::unconsumed:
                disposition = Disposition::notMoved;
                break;
            case State::consumed:
                disposition = Disposition::landed;
                break;
            case State::overtakenAfterMovement:
                disposition = Disposition::overtakenAfterMovement;
                break;
            case State::exactSupersededBeforeMovement:
                disposition = Disposition::supersededBeforeMovement;
                break;
            case State::exactSupersededAfterMovement:
                disposition = Disposition::supersededAfterMovement;
                break;
            case State::expectedAbsentOccupied:
                if (entry.action == MutationAction::write &&
                    entry.precondition.kind == WritePrecondition::Kind::absent) {
                    disposition = Disposition::supersededBeforeMovement;
                }
                break;
            default:
                break;
        }
        if (!disposition) return std::nullopt;
        records.push_back(recordFor(entry, *disposition));
    }
    if (!frozenSupersessionTargetsMatchEntries(records, journal.entries)) return std::nullopt;
    return records;
}

std::optional<std::vector<FileStore::OperationHandoffTargetRecord>>
FileStore::frozenCompletionTargets(const MutationJournal& journal,
                                   const std::vector<MutationTopologyState>& states) {
    if (states.size() != journal.entries.size()) return std::nullopt;
    std::vector<OperationHandoffTargetRecord> records;
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i] == State::consumed) {
            records.push_back(recordFor(journal.entries[i], Disposition::landed));
        } else if (states[i] == State::overtakenAfterMovement) {
            records.push_back(recordFor(journal.entries[i], Disposition::overtakenAfterMovement));
        } else {
            return std::nullopt;
        }
    }
    if (!frozenCompletionTargetsMatchEntries(records, journal.entries)) return std::nullopt;
    return records;
}

}  // namespace dudodozo
