#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>

#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "platform/HexText.h"
#include "platform/Paths.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/publication/FileStoreHandoffPublication.h"
#include "store/publication/FileStoreHistory.h"
#include "store/publication/FileStorePreparedPublication.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreEvidence.h"
#include "store/transaction/FileStoreHandoff.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreLanding.h"
#include "store/transaction/FileStorePrepared.h"
#include "store/transaction/FileStoreTopology.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using platform::Json;
using FileKind = FileStore::PreparedFileKind;

// ---- Handoff certificates ---------------------------------------------------------------------

std::optional<FileStore::MutationJournal> FileStore::ensureMovedSupersessionOperationHandoff(
    const std::string& deckPath, const MutationJournal& journal) {
    if (journal.phase != FileStore::phaseMovedSupersededSecured || !journal.supersededTargets ||
        !FileStore::frozenSupersessionTargetsMatchEntries(*journal.supersededTargets,
                                                          journal.entries)) {
        return std::nullopt;
    }
    if (!journal.operationHandoff) return journal;
    return FileStore::ensureTerminalOperationHandoff(deckPath, journal,
                                                     OperationHandoffTerminal::movedSupersession);
}

bool FileStore::makeMutationHandoffDurable(const std::string& deckPath,
                                           const MutationJournal& journal) {
    using C = FileStore::OperationWALCheckpoint;
    auto encoded = FileStore::encodeMutationJournal(journal);
    if (!encoded) return false;
    auto session = FileStore::openJournalSession(deckPath, journal);
    if (!session) return false;
    const int root = session->descriptors.at("");
    auto onDisk =
        FileStore::mutationRegularData(journalName, MaximumCount{maximumSnapshotBytes}, *session);
    if (!onDisk || *onDisk != *encoded) return false;
    {
        auto fd = fs::openAt(root, std::string(journalName), O_RDONLY);
        if (!fd) return false;
        if (!FileStore::operationWALBarrier(fd->get(), C::mutationJournalFile,
                                            journal.transactionID)) {
            return false;
        }
    }
    if (!FileStore::durablySyncMutationNamespaces(*session, journal.transactionID) ||
        !FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) {
        return false;
    }
    for (const MutationEntry& entry : journal.entries) {
        std::string chosen;
        StableMutationRegularIdentity identity;
        if (entry.action == MutationAction::write) {
            if (!entry.candidatePath || !entry.candidateIdentity) return false;
            identity = *entry.candidateIdentity;
            if (FileStore::mutationRegularIdentityMatches(entry.path, identity, *session)) {
                chosen = entry.path;
            } else if (FileStore::mutationRegularIdentityMatches(*entry.candidatePath, identity,
                                                                 *session)) {
                chosen = *entry.candidatePath;
            } else {
                return false;
            }
        } else {
            if (!entry.tombstonePath || !entry.tombstoneIdentity) return false;
            identity = *entry.tombstoneIdentity;
            if (FileStore::mutationRegularIdentityMatches(*entry.tombstonePath, identity,
                                                          *session)) {
                chosen = *entry.tombstonePath;
            } else if (FileStore::mutationRegularIdentityMatches(entry.path, identity, *session)) {
                chosen = entry.path;
            } else {
                return false;
            }
        }
        auto parent = FileStore::mutationParentDescriptor(chosen, *session);
        if (!parent) return false;
        auto fd = fs::openAt(parent->first, parent->second, O_RDONLY);
        if (!fd) return false;
        auto status = fs::fstat(fd->get());
        if (!status || !FileStore::mutationStatMatchesIdentity(*status, identity)) return false;
        if (!FileStore::operationWALBarrier(fd->get(), C::mutationPayloadFile,
                                            journal.transactionID)) {
            return false;
        }
        fd->reset();
        if (!FileStore::mutationRegularIdentityMatches(chosen, identity, *session)) return false;
    }
    return FileStore::durablySyncMutationNamespaces(*session, journal.transactionID) &&
           FileStore::mutationDescriptorTreeStillBound(deckPath, *session);
}

// ---- Journal retirement -----------------------------------------------------------------------

bool FileStore::mutationJournalIsMissing(const std::string& deckPath,
                                         const MutationJournal& journal) {
    auto session = FileStore::openMutationDirectorySession(deckPath, journal.root, {}, {},
                                                           journal.authority.get());
    if (!session) return false;
    auto status = fs::statAt(session->descriptors.at(""), std::string(journalName));
    if (status || status.error().code != ENOENT) return false;
    return FileStore::mutationDescriptorTreeStillBound(deckPath, *session);
}

bool FileStore::pendingWebHistoryTransaction(const std::string& deckPath) {
    auto transaction = fs::statAt(AT_FDCWD, deckPath + "/.dudodozo-history-transaction.json");
    if (transaction || transaction.error().code != ENOENT) return true;
    const std::string exchange = deckPath + "/.dudodozo-history-exchange";
    auto status = fs::statAt(AT_FDCWD, exchange);
    if (!status) return status.error().code != ENOENT;
    if (!status->isDirectory()) return true;
    auto fd = fs::open(exchange, O_RDONLY | O_DIRECTORY);
    if (!fd) return true;
    auto opened = fs::fstat(fd->get());
    if (!opened || !storeio::sameNode(*opened, *status)) return true;
    auto names = FileStore::pendingHistoryDirectoryNames(fd->get());
    if (!names) return true;
    for (const std::string& name : *names) {
        // Only a 32-digit turn folder can hold the server's transaction.
        if (!platform::isHexText(name, 32)) continue;
        auto entry = fs::statAt(fd->get(), name);
        if (!entry || !entry->isDirectory()) return true;
        auto turn = storeio::openDirectoryAt(fd->get(), name);
        if (!turn) return true;
        auto turnStatus = fs::fstat(turn->get());
        if (!turnStatus || !storeio::sameNode(*turnStatus, *entry)) return true;
        auto wal = fs::statAt(turn->get(), "wal-000000.json");
        if (wal || wal.error().code != ENOENT) return true;
    }
    return false;
}

void FileStore::retireMutationIfHistorySecured(const std::string& deckPath,
                                               const MutationJournal& journal,
                                               const HistoryAttempt& history) {
    if (!history.secured()) return;
    MutationJournal secured = journal;
    secured.phase = std::string(FileStore::phaseHistorySecured);
    secured.supersededTargets.reset();
    secured.completedTargets.reset();
    if (journal.operationHandoff) {
        auto session = FileStore::openJournalSession(deckPath, journal);
        if (!session) return;
        std::vector<MutationTopologyState> states;
        for (const auto& entry : journal.entries) {
            states.push_back(FileStore::mutationTopologyState(*session, entry));
        }
        auto targets = FileStore::frozenCompletionTargets(journal, states);
        if (!targets) return;
        secured.completedTargets = std::move(*targets);
    }
    if (!FileStore::publishMutationJournal(deckPath, secured, false)) return;
    auto terminal = FileStore::ensureTerminalOperationHandoff(deckPath, secured,
                                                              OperationHandoffTerminal::completion);
    if (!terminal) return;
    if (!FileStore::cleanupMutationEvidence(deckPath, *terminal, false)) return;
    // The history is secured and the evidence gone: the journal's removal needs no barrier of
    // its own (a journal brought back by a power loss is finished again by recovery).
    (void)FileStore::removeExactMutationJournal(deckPath, *terminal, false);
}

// ---- Pending history --------------------------------------------------------------------------

void FileStore::reportPendingHistoryFailures(const std::vector<HistoryFailure>& failures) {
    for (const HistoryFailure& failure : failures) {
        Json line{{"code", failure.code}};
        if (failure.receiptID) line["receiptID"] = *failure.receiptID;
        if (failure.pendingLeafName) line["pendingLeafName"] = *failure.pendingLeafName;
        auto text = platform::writeCanonicalJson(line);
        std::fprintf(stderr, "corvantis pending history diagnostic %s\n",
                     text ? text->c_str() : "{}");
    }
}

std::vector<std::string> FileStore::historyEligiblePaths(const PendingHistory& record) {
    std::vector<std::string> out;
    for (const std::string& path : record.paths) {
        if (record.excludedPaths &&
            std::find(record.excludedPaths->begin(), record.excludedPaths->end(), path) !=
                record.excludedPaths->end()) {
            continue;
        }
        out.push_back(path);
    }
    return out;
}

bool FileStore::isPreparedExportHistoryMessage(std::string_view message) {
    for (std::string_view base : FileStore::preparedExportHistoryMessages()) {
        if (!message.starts_with(base)) continue;
        std::string_view rest = message.substr(base.size());
        if (rest.empty() || rest == " (recovered transaction)" ||
            rest == " (stale export rolled back)") {
            return true;
        }
    }
    return false;
}

std::unique_ptr<FileStore::MutationDirectorySession> FileStore::openHistoryDirectorySession(
    const std::string& deckPath, const std::vector<std::string>& paths,
    const MutationRootAuthority& authority,
    const std::map<std::string, StableRootIdentity>* directories) {
    if (authority.deckPath() != deckPath) return nullptr;
    auto session =
        FileStore::openMutationDirectorySession(deckPath, authority.root(), {}, {}, &authority);
    if (!session) return nullptr;
    std::set<std::string> folders;
    for (const std::string& path : paths) {
        if (!FileStore::isSafeRelativePath(path)) return nullptr;
        for (std::string& prefix : FileStore::mutationDirectoryPrefixes(path))
            folders.insert(prefix);
    }
    std::vector<std::string> order(folders.begin(), folders.end());
    std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        return FileStore::mutationDirectoryPathOrder(a, b);
    });
    for (const std::string& folder : order) {
        bool underMissing = false;
        for (const std::string& prefix : FileStore::mutationDirectoryPrefixes(folder)) {
            if (session->missingDirectories.contains(prefix)) underMissing = true;
        }
        if (underMissing) continue;
        auto parent = FileStore::mutationParentDescriptor(folder, *session);
        if (!parent) return nullptr;
        auto claimed = directories ? directories->find(folder) : decltype(directories->end()){};
        const bool isClaimed = directories && claimed != directories->end();
        auto status = fs::statAt(parent->first, parent->second);
        if (!status) {
            // A folder the journal claimed must still be there.
            if (status.error().code != ENOENT || isClaimed) return nullptr;
            session->missingDirectories.insert(folder);
            continue;
        }
        if (!status->isDirectory()) return nullptr;
        const StableRootIdentity identity{status->device, status->inode};
        if (isClaimed && !(claimed->second == identity)) return nullptr;
        auto fd = storeio::openDirectoryAt(parent->first, parent->second);
        if (!fd) return nullptr;
        auto opened = fs::fstat(fd->get());
        if (!opened || !storeio::sameNode(*opened, *status)) return nullptr;
        session->descriptors[folder] = fd->release();
        session->claims[folder] = identity;
    }
    if (!historyDirectorySessionStillBound(deckPath, *session)) return nullptr;
    return session;
}

bool FileStore::historyDirectorySessionStillBound(const std::string& deckPath,
                                                  const MutationDirectorySession& session) {
    if (!FileStore::mutationDescriptorTreeStillBound(deckPath, session)) return false;
    for (const std::string& folder : session.missingDirectories) {
        auto parent = FileStore::mutationParentDescriptor(folder, session);
        if (!parent) return false;
        auto status = fs::statAt(parent->first, parent->second);
        if (status || status.error().code != ENOENT) return false;
    }
    return true;
}

FileStore::PreparedFileKind FileStore::historyFileKind(std::string_view path,
                                                       const MutationDirectorySession& session) {
    for (const std::string& prefix : FileStore::mutationDirectoryPrefixes(path)) {
        if (session.missingDirectories.contains(prefix)) return PreparedFileKind::missing;
    }
    return FileStore::mutationFileKind(path, session);
}

// ---- Prepared export backups ------------------------------------------------------------------

bool FileStore::directoryIsInsideDeck(const std::string& directory, const std::string& deckRoot) {
    const std::string dir = platform::paths::resolveSymlinks(directory);
    const std::string root = platform::paths::resolveSymlinks(deckRoot);
    return dir == root || dir.starts_with(root == "/" ? root : root + "/");
}

namespace {

std::pair<std::string, std::string> splitParent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool FileStore::claimedPreparedBackupIsBound(const std::string& deckPath, const std::string& backup,
                                             const Json& row) {
    auto claim = FileStore::preparedBackupClaim(row);
    if (!claim) return false;
    auto authority = MutationRootAuthority::bind(
        deckPath, StableRootIdentity{claim->rootDevice, claim->rootInode});
    if (!authority) return false;
    const auto [parentPath, leaf] = splitParent(backup);
    auto parentStatus = fs::statAt(AT_FDCWD, parentPath);
    if (!parentStatus || !parentStatus->isDirectory() ||
        parentStatus->device != claim->parentDevice || parentStatus->inode != claim->parentInode) {
        return false;
    }
    auto parent = fs::open(parentPath, O_RDONLY | O_DIRECTORY);
    if (!parent) return false;
    auto opened = fs::fstat(parent->get());
    if (!opened || !storeio::sameNode(*opened, *parentStatus)) return false;
    auto status = fs::statAt(parent->get(), leaf);
    if (!status || !status->isRegular() || status->device != claim->backupDevice ||
        status->inode != claim->backupInode || (status->mode & 07777) != claim->backupMode ||
        status->owner != claim->backupUID) {
        return false;
    }
    return FileStore::pendingHistoryRootStillBound(deckPath, authority->descriptor(),
                                                   authority->root());
}

bool FileStore::removeClaimedPreparedBackup(const std::string& deckPath, const std::string& backup,
                                            const Json& row) {
    if (!claimedPreparedBackupIsBound(deckPath, backup, row)) return false;
    const auto [parentPath, leaf] = splitParent(backup);
    auto parent = fs::open(parentPath, O_RDONLY | O_DIRECTORY);
    if (!parent) return false;
    if (!fs::unlinkAt(parent->get(), leaf)) return false;
    return fs::syncDirectory(parent->get()).has_value();
}

bool FileStore::preparedMovementStillAuthorized(
    const std::string& deckPath, const std::vector<std::string>& rels,
    const std::map<std::string, std::string>& candidateNames,
    const std::map<std::string, std::string>& hashes, const std::map<std::string, Json>& prior,
    bool rollback) {
    auto digestIs = [](const std::string& path, const std::string& expected) {
        return FileStore::preparedFileKind(path) == FileKind::regular &&
               FileStore::streamingSHA256(path) == expected;
    };
    for (const std::string& rel : rels) {
        auto name = candidateNames.find(rel);
        auto hash = hashes.find(rel);
        auto row = prior.find(rel);
        if (name == candidateNames.end() || hash == hashes.end() || row == prior.end()) {
            return false;
        }
        const std::string destination = platform::paths::standardize(deckPath + "/" + rel);
        const std::string parent = splitParent(destination).first;
        const std::string candidate = parent + "/" + name->second;
        const FileKind candidateKind = FileStore::preparedFileKind(candidate);
        if (candidateKind == FileKind::other) return false;
        if (candidateKind == FileKind::regular && !digestIs(candidate, hash->second)) return false;
        const bool moved = candidateKind == FileKind::missing;
        const FileKind destinationKind = FileStore::preparedFileKind(destination);
        const std::string state = row->second.value("state", "");
        if (state == "absent") {
            if (moved) {
                const bool ok = digestIs(destination, hash->second) ||
                                (rollback && destinationKind == FileKind::missing);
                if (!ok) return false;
            } else if (destinationKind != FileKind::missing) {
                return false;
            }
            continue;
        }
        if (state != "present") return false;
        const std::string prior256 = row->second.value("sha256", "");
        const std::string backup = parent + "/" + row->second.value("name", "");
        const bool claimed = FileStore::preparedBackupClaim(row->second).has_value();
        const FileKind backupKind = FileStore::preparedFileKind(backup);
        if (backupKind == FileKind::other) return false;
        if (claimed && backupKind == FileKind::regular &&
            !claimedPreparedBackupIsBound(deckPath, backup, row->second)) {
            return false;
        }
        const bool backupHoldsPrior = backupKind == FileKind::regular && digestIs(backup, prior256);
        if (moved) {
            if (digestIs(destination, hash->second)) {
                if (!backupHoldsPrior) return false;
            } else if (!(rollback && backupKind == FileKind::missing &&
                         digestIs(destination, prior256))) {
                return false;
            }
        } else {
            if (!digestIs(destination, prior256)) return false;
            if (backupKind == FileKind::regular && !backupHoldsPrior && !claimed) return false;
            if (backupKind == FileKind::missing && claimed) return false;
        }
    }
    return true;
}

std::optional<std::string> FileStore::landPrepared(const std::string& deckPath,
                                                   const std::string& target,
                                                   const std::string& candidate) {
    // Candidate and destination share a folder: reach it from the deck folder refusing links
    // anywhere, and land by one rename within it (it replaces an existing destination).
    if (!FileStore::isSafeRelativePath(target)) return "unsafe destination " + target;
    const auto slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : target.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string folderPath = parent.empty() ? deckPath : deckPath + "/" + parent;
    const auto candidateSlash = candidate.rfind('/');
    if (candidateSlash == std::string::npos ||
        DeckGitPathPolicy::standardizedPath(candidate.substr(0, candidateSlash)) !=
            DeckGitPathPolicy::standardizedPath(folderPath)) {
        return "candidate " + candidate + " is not beside " + target;
    }
    const std::string candidateLeaf = candidate.substr(candidateSlash + 1);
    if (!FileStore::isSafeLeafName(candidateLeaf)) return "unsafe candidate " + candidate;
    auto root = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
    if (!root) return root.error().message;
    auto folder =
        fs::openBeneath(root->get(), parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY);
    if (!folder) return folder.error().message;
    auto moved = fs::renameAt(folder->get(), candidateLeaf, folder->get(), leaf);
    if (!moved) return moved.error().message;
    (void)fs::syncDirectory(folder->get());
    return std::nullopt;
}

void FileStore::retirePreparedBackups(const std::string& deckPath,
                                      const std::map<std::string, Json>& rows) {
    for (const auto& [backup, row] : rows) {
        if (FileStore::preparedBackupClaim(row)) {
            (void)removeClaimedPreparedBackup(deckPath, backup, row);
            continue;
        }
        if (FileStore::preparedFileKind(backup) == FileKind::regular &&
            FileStore::streamingSHA256(backup) == row.value("sha256", std::string())) {
            (void)fs::unlinkAt(AT_FDCWD, backup);
        }
    }
}

}  // namespace dudodozo
