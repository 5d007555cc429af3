// Receipt history reconciliation and the web-turn admission receipt.
#include <fcntl.h>

#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckReceiptStoreInternal.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using platform::Json;
using Failure = DeckReceiptStoreFailure;
using Kind = DeckReceiptStoreFailure::Kind;
using Admission = DeckWebTurnAdmission;
using receiptstore::admissionFailure;
using receiptstore::failure;

// A history that no longer waits: recorded, without its failure and reason.
Json reconciled(Json row) {
    row["history"] = "recorded";
    row.erase("historyFailure");
    row.erase("historyReason");
    return row;
}

// device:inode:mode:uid:gid:links:size:mtime s:mtime ns:ctime s:ctime ns:sha256
std::string fingerprint(const fs::FileStatus& status, platform::ByteView data) {
    std::string out;
    for (std::string field :
         {std::to_string(status.device), std::to_string(status.inode),
          std::to_string(status.mode & 0xFFFF), std::to_string(status.owner),
          std::to_string(status.group), std::to_string(status.linkCount),
          std::to_string(status.size), std::to_string(status.modified.seconds),
          std::to_string(status.modified.nanoseconds), std::to_string(status.changed.seconds),
          std::to_string(status.changed.nanoseconds)}) {
        out += field + ":";
    }
    return out + platform::sha256Hex(data);
}

const DeckReceiptStore::Record* admissionRecord(
    const std::vector<DeckReceiptStore::Record>& records) {
    for (const auto& record : records) {
        if (Admission::isAuthority(record.row)) return &record;
    }
    return nullptr;
}

}  // namespace

DeckReceiptResult<std::optional<Json>> DeckReceiptStore::reconciledRow(
    const Record& record, const RootIdentity& root) const {
    auto pending = pendingHistoryReceiptID(record.row, record.receiptID);
    if (!pending) return std::unexpected(pending.error());
    if (!*pending) return std::optional<Json>();
    switch (pendingHistoryStatus_(**pending, root.device, root.inode)) {
        case DeckReceiptPendingHistoryStatus::present:
            return std::optional<Json>();
        case DeckReceiptPendingHistoryStatus::absent:
            return std::optional<Json>(reconciled(record.row));
        case DeckReceiptPendingHistoryStatus::unreadable:
            break;
    }
    return failure(Kind::pendingHistoryUnsafe,
                   "pending native history " + **pending + " is unreadable");
}

DeckReceiptResult<std::optional<Json>> DeckReceiptStore::reconcilePendingHistory(
    const std::string& receiptID) const {
    if (!isValidReceiptID(receiptID)) {
        return failure(Kind::invalidReceiptID, "receipt id must be a bounded direct ASCII leaf");
    }
    using Answer = std::optional<Json>;
    return withLockedNamespace<Answer>(
        false, true, [] { return DeckReceiptResult<Answer>(Answer()); },
        [&](Frame& frame) -> DeckReceiptResult<Answer> {
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            const Record* record = nullptr;
            for (const Record& r : *records) {
                if (r.receiptID == receiptID) {
                    record = &r;
                    break;
                }
            }
            if (!record) return Answer();
            auto next = reconciledRow(*record, frame.root);
            if (!next) return std::unexpected(next.error());
            if (!*next) return Answer(record->row);
            auto published = publishLocked(frame.rootFD, frame.directoryFD, std::move(**next),
                                           record, frame.root, false);
            if (!published) return std::unexpected(published.error());
            return Answer(std::move(published->row));
        });
}

DeckReceiptResult<DeckReceiptSnapshot> DeckReceiptStore::recoverPendingHistory() const {
    if (!DeckVolumeSupport::canSave(canonicalRoot_)) return snapshot();
    return withLockedNamespace<DeckReceiptSnapshot>(
        false, true, [] { return DeckReceiptResult<DeckReceiptSnapshot>(DeckReceiptSnapshot{}); },
        [&](Frame& frame) -> DeckReceiptResult<DeckReceiptSnapshot> {
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            // Every receipt is judged before anything is written.
            std::map<std::string, Json> noted;
            for (const Record& record : *records) {
                auto next = reconciledRow(record, frame.root);
                if (!next) return std::unexpected(next.error());
                if (*next) noted.emplace(record.receiptID, std::move(**next));
            }
            for (Record& record : *records) {
                auto found = noted.find(record.receiptID);
                if (found == noted.end()) continue;
                auto published =
                    publishLocked(frame.rootFD, frame.directoryFD, std::move(found->second),
                                  &record, frame.root, false);
                if (!published) return std::unexpected(published.error());
                record = std::move(*published);
            }
            return makeSnapshot(std::move(*records));
        });
}

DeckReceiptResult<Admission::Envelope> DeckReceiptStore::boundWebAdmission(
    const Json& row, const RootIdentity& root) const {
    auto envelope = Admission::decode(row);
    if (!envelope) return admissionFailure(envelope.error());
    if (envelope->rootDevice != std::to_string(root.device) ||
        envelope->rootInode != std::to_string(root.inode) ||
        envelope->deckID != Admission::rootDigest(canonicalRoot_)) {
        return failure(Kind::rootChanged);
    }
    return *envelope;
}

DeckReceiptResult<DeckReceiptStore::NativeEnrollmentPublication>
DeckReceiptStore::enrollWebTurnAdmission(const std::string& plannedRootEpoch) const {
    if (!Admission::uuid(plannedRootEpoch) || !expectedRootIdentity_) {
        return admissionFailure(Admission::Failure::invalid);
    }
    if (!DeckVolumeSupport::canSave(canonicalRoot_)) {
        return failure(Kind::persistence, "this drive can't save deck changes");
    }
    using Answer = NativeEnrollmentPublication;
    return withLockedNamespace<Answer>(
        true, true, [] { return admissionFailure(Admission::Failure::missing); },
        [&](Frame& frame) -> DeckReceiptResult<Answer> {
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            for (const Record& record : *records) {
                if (record.receiptID == Admission::receiptID ||
                    Admission::isAuthority(record.row)) {
                    return admissionFailure(Admission::Failure::conflict);
                }
            }
            Admission::Envelope envelope{std::string(Admission::schema),
                                         std::to_string(frame.root.device),
                                         std::to_string(frame.root.inode),
                                         Admission::rootDigest(canonicalRoot_),
                                         plannedRootEpoch,
                                         "1",
                                         "0",
                                         {}};
            auto row = Admission::row(envelope);
            if (!row) return admissionFailure(row.error());
            auto published = publishLocked(frame.rootFD, frame.directoryFD, std::move(*row),
                                           nullptr, frame.root, true);
            if (!published) return std::unexpected(published.error());
            auto bound = boundWebAdmission(published->row, frame.root);
            if (!bound) return std::unexpected(bound.error());
            auto namespaceStatus = fs::fstat(frame.directoryFD);
            if (!namespaceStatus) return failure(Kind::namespaceChanged);
            if (auto valid = validateNamespaceDescriptor(frame.rootFD, frame.directoryFD); !valid) {
                return std::unexpected(valid.error());
            }
            return NativeEnrollmentPublication::make(std::move(*bound), published->data,
                                                     *namespaceStatus);
        });
}

DeckReceiptResult<Admission::Envelope> DeckReceiptStore::enrollWebTurnAdmission() const {
    auto epoch = platform::randomUUID();
    if (!epoch) return admissionFailure(Admission::Failure::invalid);
    auto publication = enrollWebTurnAdmission(*epoch);
    if (!publication) return std::unexpected(publication.error());
    return publication->envelope;
}

DeckReceiptResult<Admission::Envelope> DeckReceiptStore::webTurnAdmission() const {
    return withLockedNamespace<Admission::Envelope>(
        false, false, [] { return admissionFailure(Admission::Failure::missing); },
        [&](Frame& frame) -> DeckReceiptResult<Admission::Envelope> {
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            const Record* record = admissionRecord(*records);
            if (!record) return admissionFailure(Admission::Failure::missing);
            return boundWebAdmission(record->row, frame.root);
        });
}

DeckReceiptResult<Admission::Envelope> DeckReceiptStore::transitionWebTurnAdmission(
    const Admission::Cursor& expected, const Admission::Mutation& mutation) const {
    if (!DeckVolumeSupport::canSave(canonicalRoot_)) {
        return failure(Kind::persistence, "this drive can't save deck changes");
    }
    if (!expectedRootIdentity_) return admissionFailure(Admission::Failure::invalid);
    return withLockedNamespace<Admission::Envelope>(
        false, true, [] { return admissionFailure(Admission::Failure::missing); },
        [&](Frame& frame) -> DeckReceiptResult<Admission::Envelope> {
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            const Record* record = admissionRecord(*records);
            if (!record) return admissionFailure(Admission::Failure::missing);
            auto current = boundWebAdmission(record->row, frame.root);
            if (!current) return std::unexpected(current.error());
            if (!(current->cursor() == expected)) {
                return admissionFailure(Admission::Failure::conflict);
            }
            auto next = Admission::applying(mutation, *current);
            if (!next) return admissionFailure(next.error());
            auto row = Admission::row(*next);
            if (!row) return admissionFailure(row.error());
            auto published = publishLocked(frame.rootFD, frame.directoryFD, std::move(*row), record,
                                           frame.root, true);
            if (!published) return std::unexpected(published.error());
            return boundWebAdmission(published->row, frame.root);
        });
}

DeckReceiptResult<std::optional<DeckReceiptStore::NativeEnrollmentNamespaceSnapshot>>
DeckReceiptStore::nativeEnrollmentNamespaceSnapshot() const {
    if (!expectedRootIdentity_) return admissionFailure(Admission::Failure::invalid);
    using Answer = std::optional<NativeEnrollmentNamespaceSnapshot>;
    return withLockedNamespace<Answer>(
        false, false, [] { return DeckReceiptResult<Answer>(Answer()); },
        [&](Frame& frame) -> DeckReceiptResult<Answer> {
            auto before = directoryRevision(frame.directoryFD);
            if (!before) return std::unexpected(before.error());
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            NativeEnrollmentNamespaceSnapshot snapshot;
            for (const Record& record : *records) {
                auto status = fs::statAt(frame.directoryFD, record.receiptID);
                if (!status || !status->isRegular() || status->owner != fs::realUserId() ||
                    status->linkCount != 1 || (status->mode & 0022) != 0 ||
                    !(LeafIdentity::of(*status) == record.identity)) {
                    return failure(Kind::namespaceChanged);
                }
                snapshot.members[record.receiptID] = fingerprint(*status, record.data);
            }
            auto namespaceStatus = fs::fstat(frame.directoryFD);
            if (!namespaceStatus) return failure(Kind::namespaceChanged);
            auto after = directoryRevision(frame.directoryFD);
            if (!after || !(*after == *before)) return failure(Kind::namespaceChanged);
            if (auto valid = validateNamespaceDescriptor(frame.rootFD, frame.directoryFD); !valid) {
                return std::unexpected(valid.error());
            }
            snapshot.device = namespaceStatus->device;
            snapshot.inode = namespaceStatus->inode;
            return Answer(std::move(snapshot));
        });
}

DeckReceiptResult<> DeckReceiptStore::validateEnrollmentPublication(
    const NativeEnrollmentPublication& publication) const {
    return withLockedNamespace<void>(
        false, false,
        [] { return DeckReceiptResult<>(admissionFailure(Admission::Failure::missing)); },
        [&](Frame& frame) -> DeckReceiptResult<> {
            auto namespaceStatus = fs::fstat(frame.directoryFD);
            if (!namespaceStatus || namespaceStatus->device != publication.namespaceDevice ||
                namespaceStatus->inode != publication.namespaceInode) {
                return admissionFailure(Admission::Failure::conflict);
            }
            auto records = loadRecords(frame.rootFD, frame.directoryFD);
            if (!records) return std::unexpected(records.error());
            const Record* record = nullptr;
            for (const Record& r : *records) {
                if (r.receiptID == Admission::receiptID) record = &r;
            }
            if (!record) return admissionFailure(Admission::Failure::conflict);
            auto bound = boundWebAdmission(record->row, frame.root);
            if (!bound) return std::unexpected(bound.error());
            if (!(*bound == publication.envelope) ||
                platform::sha256Hex(record->data) != publication.receiptSHA256) {
                return admissionFailure(Admission::Failure::conflict);
            }
            return {};
        });
}

}  // namespace dudodozo
