#include <cerrno>

#include "platform/Crypto.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStoreHandoffPublication.h"
#include "store/publication/FileStoreHandoffPublicationInternal.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStoreOperationLog.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreLanding.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using Terminal = FileStore::OperationHandoffTerminal;
using Existing = FileStore::ExistingOperationHandoffCertificate;
using Aggregate = FileStore::OperationHandoffAggregate;
using Checkpoint = FileStore::OperationWALCheckpoint;

constexpr std::int64_t kHandoffCap = FileStore::maximumHandoffRecordBytes;
constexpr std::int64_t kRecordCap = FileStore::maximumOperationWALReadBytes;

// The operations folder through the journal's authority, with the request's identity, holding
// the request's operation record.
std::optional<FileStore::OperationWALDirectoryHandle> openProvenFolder(
    const FileStore::MutationJournal& journal) {
    const auto& request = *journal.operationHandoff;
    auto directory = FileStore::openOperationWALDirectory(*journal.authority, false, std::nullopt);
    if (!directory || directory->device != request.operation.directoryDevice ||
        directory->inode != request.operation.directoryInode) {
        return std::nullopt;
    }
    auto record = FileStore::operationWALRegularRecord(directory->descriptor.get(),
                                                       request.operation.receiptID, kRecordCap);
    if (!FileStore::operationWALRecordIs(record, request.operation.leafDevice,
                                         request.operation.leafInode, request.operation.sha256)) {
        return std::nullopt;
    }
    return directory;
}

// A derived request's source certificate must be there and be a source certificate.
bool predecessorProven(int folder, const FileStore::OperationHandoffRequest& request) {
    if (!request.predecessorSourceCertificate) return true;
    auto source =
        FileStore::operationHandoffCertificateRecord(folder, *request.predecessorSourceCertificate);
    return source && source->authority.phase == FileStore::OperationHandoffPhase::source;
}

bool journalAccepts(const FileStore::MutationJournal& journal,
                    const FileStore::OperationHandoffCertificateAuthority& authority) {
    return !journal.handoffCertificateAuthority ||
           *journal.handoffCertificateAuthority == authority;
}

// The leaf read and decoded twice around a flush of the folder: the same certificate both times.
std::optional<FileStore::OperationHandoffCertificateRecord> confirmLeaf(
    const std::string& deckPath, const FileStore::MutationJournal& journal,
    const FileStore::OperationWALDirectoryHandle& directory, const std::string& leaf,
    const FileStore::OperationWALRegularRecord& first,
    const FileStore::OperationHandoffCertificateRecord& decoded, Terminal terminal) {
    const int folder = directory.descriptor.get();
    const auto& operation = journal.operationHandoff->operation;
    if (!FileStore::operationWALBarrier(folder, Checkpoint::handoffCertificatePublication,
                                        operation.receiptID) ||
        !FileStore::operationWALDirectoryStillBound(deckPath, *journal.authority, directory)) {
        return std::nullopt;
    }
    auto again = FileStore::operationWALRegularRecord(folder, leaf, kHandoffCap);
    if (!again || !(again->identity == first.identity)) return std::nullopt;
    auto redecoded =
        FileStore::decodeOperationHandoffCertificate(again->data, again->identity, operation, leaf);
    if (!redecoded || !(redecoded->authority == decoded.authority) ||
        !FileStore::operationHandoffTargetsMatchJournal(*redecoded, journal, terminal) ||
        !FileStore::operationWALDirectoryStillBound(deckPath, *journal.authority, directory)) {
        return std::nullopt;
    }
    return redecoded;
}

// Reads back what the journal records and checks it still fits the journal.
bool confirmRecorded(const std::string& deckPath, const FileStore::MutationJournal& journal,
                     Terminal terminal) {
    if (!journal.authority || !journal.handoffCertificateAuthority) return false;
    const auto& request = *journal.operationHandoff;
    auto directory = FileStore::openOperationWALDirectory(*journal.authority, false, std::nullopt);
    if (!directory || directory->device != request.operation.directoryDevice ||
        directory->inode != request.operation.directoryInode ||
        !FileStore::operationWALBarrier(directory->descriptor.get(),
                                        Checkpoint::handoffCertificatePublication,
                                        request.operation.receiptID)) {
        return false;
    }
    auto record = FileStore::operationHandoffCertificateRecord(
        directory->descriptor.get(), *journal.handoffCertificateAuthority);
    return record && FileStore::operationHandoffTargetsMatchJournal(*record, journal, terminal) &&
           FileStore::operationWALDirectoryStillBound(deckPath, *journal.authority, *directory);
}

}  // namespace

std::optional<FileStore::MutationJournal> FileStore::ensureTerminalOperationHandoff(
    const std::string& deckPath, const MutationJournal& journal, Terminal terminal) {
    if (!journal.operationHandoff) return journal;
    const auto& request = *journal.operationHandoff;
    if (journal.handoffCertificateAuthority) {
        const auto& recorded = *journal.handoffCertificateAuthority;
        if (!(recorded.operation == request.operation) || recorded.phase != request.phase ||
            recorded.transactionID != journal.transactionID) {
            return std::nullopt;
        }
        if (!confirmRecorded(deckPath, journal, terminal)) return std::nullopt;
        return journal;
    }
    if (terminal == Terminal::completion) {
        if (journal.phase != FileStore::phaseHistorySecured || !journal.completedTargets ||
            !FileStore::frozenCompletionTargetsMatchEntries(*journal.completedTargets,
                                                            journal.entries) ||
            !FileStore::makeMutationHandoffDurable(deckPath, journal)) {
            return std::nullopt;
        }
    } else if (journal.phase != FileStore::phaseMovedSupersededSecured ||
               !journal.supersededTargets ||
               !FileStore::frozenSupersessionTargetsMatchEntries(*journal.supersededTargets,
                                                                 journal.entries)) {
        return std::nullopt;
    }

    auto existing = probeOperationHandoffCertificate(deckPath, journal, terminal);
    std::optional<OperationHandoffCertificateRecord> certificate;
    if (existing.kind == Existing::Kind::present) {
        certificate = std::move(existing.record);
    } else if (existing.kind == Existing::Kind::absent) {
        auto targets = makeOperationHandoffTargets(deckPath, journal, terminal);
        if (!targets) return std::nullopt;
        certificate =
            publishOperationHandoffCertificate(deckPath, journal, targets->first, targets->second);
    }
    if (!certificate) return std::nullopt;
    MutationJournal updated = journal;
    updated.handoffCertificateAuthority = certificate->authority;
    if (!FileStore::publishMutationJournal(deckPath, updated, false)) return std::nullopt;
    if (!confirmRecorded(deckPath, updated, terminal)) return std::nullopt;
    return updated;
}

FileStore::ExistingOperationHandoffCertificate FileStore::probeOperationHandoffCertificate(
    const std::string& deckPath, const MutationJournal& journal, Terminal terminal) {
    const Existing unsafe{Existing::Kind::unsafe, std::nullopt};
    if (!journal.operationHandoff || !journal.authority ||
        !FileStore::operationHandoffRequestIsStructurallyValid(
            journal.operationHandoff, journal.transactionID, journal.root)) {
        return unsafe;
    }
    const auto& request = *journal.operationHandoff;
    auto directory = openProvenFolder(journal);
    if (!directory) return unsafe;
    const int folder = directory->descriptor.get();
    auto names = FileStore::pendingHistoryDirectoryNames(folder);
    const bool exact =
        names && FileStore::operationHandoffReservedLeafInventoryIsExact(*names, request, true);
    if (!predecessorProven(folder, request)) return unsafe;
    const std::string leaf =
        FileStore::operationHandoffCertificateLeaf(request.operation.receiptID, request.phase);
    auto status = fs::statAt(folder, leaf);
    if (!status) {
        if (exact && status.error().code == ENOENT &&
            FileStore::operationWALDirectoryStillBound(deckPath, *journal.authority, *directory)) {
            return {Existing::Kind::absent, std::nullopt};
        }
        return unsafe;
    }
    if (!exact) return unsafe;
    auto read = FileStore::operationWALRegularRecord(folder, leaf, kHandoffCap);
    if (!read) return unsafe;
    auto decoded = FileStore::decodeOperationHandoffCertificate(read->data, read->identity,
                                                                request.operation, leaf);
    if (!decoded || !operationHandoffTargetsMatchJournal(*decoded, journal, terminal) ||
        !journalAccepts(journal, decoded->authority)) {
        return unsafe;
    }
    auto confirmed = confirmLeaf(deckPath, journal, *directory, leaf, *read, *decoded, terminal);
    if (!confirmed) return unsafe;
    return {Existing::Kind::present, std::move(confirmed)};
}

std::optional<FileStore::OperationHandoffCertificateRecord>
FileStore::publishOperationHandoffCertificate(
    const std::string& deckPath, const MutationJournal& journal,
    OperationHandoffAggregate aggregate, const std::vector<OperationHandoffTargetRecord>& targets) {
    const Terminal terminal =
        aggregate == Aggregate::superseded ? Terminal::movedSupersession : Terminal::completion;
    if (!journal.operationHandoff || !journal.authority ||
        !FileStore::operationHandoffRequestIsStructurallyValid(
            journal.operationHandoff, journal.transactionID, journal.root)) {
        return std::nullopt;
    }
    const auto& request = *journal.operationHandoff;
    const std::string& receiptID = request.operation.receiptID;
    auto directory = openProvenFolder(journal);
    if (!directory) return std::nullopt;
    const int folder = directory->descriptor.get();
    if (!predecessorProven(folder, request)) return std::nullopt;
    const std::string leaf = FileStore::operationHandoffCertificateLeaf(receiptID, request.phase);

    if (auto existing = FileStore::operationWALRegularRecord(folder, leaf, kHandoffCap)) {
        auto decoded = FileStore::decodeOperationHandoffCertificate(
            existing->data, existing->identity, request.operation, leaf);
        if (decoded && operationHandoffTargetsMatchJournal(*decoded, journal, terminal) &&
            journalAccepts(journal, decoded->authority)) {
            return confirmLeaf(deckPath, journal, *directory, leaf, *existing, *decoded, terminal);
        }
    }
    auto status = fs::statAt(folder, leaf);
    if (status || status.error().code != ENOENT) return std::nullopt;

    // Without bytes the empty stage is left for the snapshot's abandoned-stage retirement.
    auto written = FileStore::publishOperationWALStage(
        folder, leaf, receiptID, kHandoffCap, Checkpoint::handoffCertificateFile,
        Checkpoint::handoffCertificatePublication, [&](const StableRootIdentity& node) {
            return FileStore::operationHandoffCertificateData(request, journal.transactionID, leaf,
                                                              node, aggregate, targets);
        });
    if (!written ||
        !FileStore::operationWALDirectoryStillBound(deckPath, *journal.authority, *directory)) {
        return std::nullopt;
    }
    auto published = FileStore::operationWALRegularRecord(folder, leaf, kHandoffCap);
    if (!published || !(published->identity == *written)) return std::nullopt;
    auto decoded = FileStore::decodeOperationHandoffCertificate(
        published->data, published->identity, request.operation, leaf);
    if (!decoded || !operationHandoffTargetsMatchJournal(*decoded, journal, terminal) ||
        !FileStore::operationWALDirectoryStillBound(deckPath, *journal.authority, *directory)) {
        return std::nullopt;
    }
    return decoded;
}

std::optional<std::pair<FileStore::OperationHandoffAggregate,
                        std::vector<FileStore::OperationHandoffTargetRecord>>>
FileStore::makeOperationHandoffTargets(const std::string&, const MutationJournal& journal,
                                       Terminal terminal) {
    if (terminal == Terminal::completion) {
        if (!journal.completedTargets || !FileStore::frozenCompletionTargetsMatchEntries(
                                             *journal.completedTargets, journal.entries)) {
            return std::nullopt;
        }
        bool overtaken = false;
        for (const auto& target : *journal.completedTargets) {
            overtaken = overtaken ||
                        target.disposition == OperationHandoffDisposition::overtakenAfterMovement;
        }
        return std::pair(overtaken ? Aggregate::contentChanged : Aggregate::landed,
                         *journal.completedTargets);
    }
    if (!journal.supersededTargets || !FileStore::frozenSupersessionTargetsMatchEntries(
                                          *journal.supersededTargets, journal.entries)) {
        return std::nullopt;
    }
    return std::pair(Aggregate::superseded, *journal.supersededTargets);
}

bool FileStore::operationHandoffTargetsMatchJournal(
    const OperationHandoffCertificateRecord& certificate, const MutationJournal& journal,
    Terminal terminal) {
    if (!journal.operationHandoff) return false;
    const auto& request = *journal.operationHandoff;
    const auto& authority = certificate.authority;
    if (!(request.operation == authority.operation) || request.phase != authority.phase ||
        authority.transactionID != journal.transactionID ||
        request.predecessorSourceCertificate != certificate.predecessorSourceCertificate ||
        !FileStore::operationHandoffTargetsMatchEntries(certificate.targets, journal.entries)) {
        return false;
    }
    if (terminal == Terminal::movedSupersession) {
        return journal.phase == FileStore::phaseMovedSupersededSecured &&
               certificate.aggregate == Aggregate::superseded && journal.supersededTargets &&
               *journal.supersededTargets == certificate.targets;
    }
    return (certificate.aggregate == Aggregate::landed ||
            certificate.aggregate == Aggregate::contentChanged) &&
           journal.completedTargets && *journal.completedTargets == certificate.targets &&
           FileStore::frozenCompletionTargetsMatchEntries(*journal.completedTargets,
                                                          journal.entries);
}

}  // namespace dudodozo
