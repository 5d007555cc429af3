#include <cerrno>

#include "platform/Fs.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreEvidence.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreSecured.h"
#include "store/transaction/FileStoreSecuredInternal.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using FileKind = FileStore::PreparedFileKind;
using Disposition = FileStore::OperationHandoffDisposition;

namespace {

std::set<std::string> tombstoneClaims(const FileStore::MutationJournal& journal) {
    const std::string top(FileStore::tombstoneDirectoryName);
    return {top, top + "/" + journal.transactionID};
}

void removeTombstoneFolders(const std::string& deckPath,
                            const FileStore::MutationJournal& journal) {
    FileStore::removeMutationTombstoneDirectories(deckPath, journal.transactionID, journal.root,
                                                  journal.directories, journal.authority.get());
}

}  // namespace

bool FileStore::cleanupSecuredCanceledMutation(const std::string& deckPath,
                                               const MutationJournal& journal) {
    if (journal.phase != FileStore::phaseCancelSecured ||
        !FileStore::mutationJournalRootStillBound(deckPath, journal)) {
        return false;
    }
    auto session = FileStore::openJournalSession(deckPath, journal, tombstoneClaims(journal));
    if (!session) return FileStore::removeExactMutationJournal(deckPath, journal);
    for (const MutationEntry& entry : journal.entries) {
        if (!entry.candidatePath || !entry.candidateIdentity) continue;
        const std::string& candidate = *entry.candidatePath;
        auto parent = FileStore::mutationParentDescriptor(candidate, *session);
        if (!parent) continue;
        auto status = fs::statAt(parent->first, parent->second);
        if (!status) continue;  // the candidate is gone
        if (!status->isRegular() || !FileStore::mutationRegularIdentityMatches(
                                        candidate, *entry.candidateIdentity, *session)) {
            continue;  // not ours: left alone
        }
        const FileKind kind = FileStore::mutationFileKind(candidate, *session);
        if (kind == FileKind::missing) continue;
        if (kind != FileKind::regular) return false;
        if (!FileStore::mutationRegularIdentityMatches(candidate, *entry.candidateIdentity,
                                                       *session)) {
            return false;
        }
        if (!fs::unlinkAt(parent->first, parent->second)) return false;
        if (FileStore::mutationFileKind(candidate, *session) != FileKind::missing) return false;
    }
    if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return false;
    removeTombstoneFolders(deckPath, journal);
    return FileStore::removeExactMutationJournal(deckPath, journal);
}

bool FileStore::cleanupSecuredSupersededMutation(const std::string& deckPath,
                                                 const MutationJournal& journal) {
    if (journal.entries.empty()) return false;
    if (journal.authority) {
        if (journal.authority->deckPath() != deckPath ||
            !(journal.authority->root() == journal.root) ||
            !FileStore::pendingHistoryRootStillBound(deckPath, journal.authority->descriptor(),
                                                     journal.root)) {
            return false;
        }
    } else {
        auto identity = FileStore::stableRootIdentity(deckPath);
        if (!identity || !(*identity == journal.root)) return false;
    }
    if (journal.phase == FileStore::phaseSupersededSecured) {
        return cleanupZeroMovementSupersession(deckPath, journal);
    }
    if (journal.phase == FileStore::phaseMovedSupersededSecured) {
        auto republished = FileStore::ensureMovedSupersessionOperationHandoff(deckPath, journal);
        if (!republished) return false;
        return cleanupMovedSupersession(deckPath, *republished);
    }
    return false;
}

bool FileStore::cleanupMovedSupersession(const std::string& deckPath,
                                         const MutationJournal& journal) {
    if (journal.phase != FileStore::phaseMovedSupersededSecured || !journal.supersededTargets ||
        !FileStore::frozenSupersessionTargetsMatchEntries(*journal.supersededTargets,
                                                          journal.entries)) {
        return false;
    }
    auto session = FileStore::openJournalSession(deckPath, journal, tombstoneClaims(journal));
    if (session) {
        for (std::size_t i = 0; i < journal.entries.size(); ++i) {
            const MutationEntry& entry = journal.entries[i];
            const Disposition disposition = (*journal.supersededTargets)[i].disposition;
            if (entry.candidatePath && entry.candidateIdentity &&
                !FileStore::retireExactMutationPrivateFile(*entry.candidatePath,
                                                           *entry.candidateIdentity, *session)) {
                return false;
            }
            const bool moved = disposition == Disposition::landed ||
                               disposition == Disposition::overtakenAfterMovement ||
                               disposition == Disposition::supersededAfterMovement;
            if (moved && entry.tombstonePath && entry.tombstoneIdentity &&
                !FileStore::retireExactMutationPrivateFile(*entry.tombstonePath,
                                                           *entry.tombstoneIdentity, *session)) {
                return false;
            }
        }
        if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return false;
    }
    removeTombstoneFolders(deckPath, journal);
    return FileStore::removeExactMutationJournal(deckPath, journal);
}

bool FileStore::cleanupZeroMovementSupersession(const std::string& deckPath,
                                                const MutationJournal& journal) {
    if (journal.supersededTargets || journal.handoffCertificateAuthority) return false;
    std::map<std::string, StableRootIdentity> claims = journal.directories;
    for (const std::string& claim : tombstoneClaims(journal))
        claims.erase(claim);
    auto session = FileStore::openMutationDirectorySession(deckPath, journal.root, claims, {},
                                                           journal.authority.get());
    if (session) {
        for (const MutationEntry& entry : journal.entries) {
            if (entry.candidatePath && entry.candidateIdentity &&
                !FileStore::retireExactMutationPrivateFile(*entry.candidatePath,
                                                           *entry.candidateIdentity, *session)) {
                return false;
            }
        }
        if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return false;
    }
    removeTombstoneFolders(deckPath, journal);
    return FileStore::removeExactMutationJournal(deckPath, journal);
}

void FileStore::restoreUnexpectedMutationTombstones(const std::string& deckPath,
                                                    const MutationJournal& journal) {
    auto session = FileStore::openJournalSession(deckPath, journal);
    if (!session) return;
    for (const MutationEntry& entry : journal.entries) {
        if (!entry.tombstonePath || !entry.tombstoneIdentity) continue;
        auto parent = FileStore::mutationParentDescriptor(*entry.tombstonePath, *session);
        if (!parent) continue;
        auto status = fs::statAt(parent->first, parent->second);
        if (!status || !status->isRegular()) continue;
        if (FileStore::mutationRegularIdentityMatches(*entry.tombstonePath,
                                                      *entry.tombstoneIdentity, *session)) {
            continue;  // the journaled predecessor: it stays
        }
        auto destination = FileStore::mutationParentDescriptor(entry.path, *session);
        if (!destination) continue;
        auto there = fs::statAt(destination->first, destination->second);
        if (!there && there.error().code == ENOENT) {
            (void)FileStore::renameMutationExclusive(*entry.tombstonePath, entry.path, *session);
        }
    }
}

}  // namespace dudodozo
