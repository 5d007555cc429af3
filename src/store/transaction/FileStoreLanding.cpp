#include <cerrno>

#include <fcntl.h>

#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreFeedback.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreLanding.h"
#include "store/transaction/FileStoreSecured.h"
#include "store/transaction/FileStoreTopology.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using Checkpoint = FileStore::OperationWALCheckpoint;
using Kind = FileStore::WritePrecondition::Kind;
using Landing = FileStore::MutationLandingResult;
using State = FileStore::MutationTopologyState;

namespace {

FileStore::StableMutationRegularIdentity identityOf(const fs::FileStatus& status,
                                                    const std::string& sha256) {
    return {status.device,
            status.inode,
            sha256,
            storeio::permissionBits(status),
            status.size,
            status.modified.seconds,
            status.modified.nanoseconds};
}

std::unique_ptr<FileStore::MutationDirectorySession> rootSession(
    const std::string& deckPath, const FileStore::MutationJournal& journal) {
    return FileStore::openMutationDirectorySession(deckPath, journal.root, {}, {},
                                                   journal.authority.get());
}

}  // namespace

bool FileStore::publishMutationJournal(const std::string& deckPath, const MutationJournal& journal,
                                       bool requireCanonicalAbsent) {
    auto bytes = FileStore::encodeMutationJournal(journal);
    if (!bytes) return false;
    auto uuid = platform::randomUUID();
    if (!uuid) return false;
    const std::string stage = ".dudodozo-mutation-wal-stage-" + journal.transactionID + "-" +
                              journal.stagingAttemptID + "-" + *uuid + ".json";
    const std::string tx = journal.transactionID;
    auto session = rootSession(deckPath, journal);
    if (!session) return false;
    const int root = session->descriptors.at("");

    auto fd = fs::openAt(root, stage, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return false;
    auto created = fs::fstat(fd->get());
    if (!created || !created->isRegular()) {
        fd->reset();
        if (created) {
            FileStore::removeExactMutationFile(
                stage, StableRootIdentity{created->device, created->inode}, *session);
        }
        return false;
    }
    const StableRootIdentity node{created->device, created->inode};
    const bool wrote = fs::writeAll(fd->get(), *bytes).has_value();
    bool synced =
        wrote && FileStore::operationWALBarrier(fd->get(), Checkpoint::mutationJournalFile, tx);
    const std::string sha = platform::sha256Hex(*bytes);
    auto after = fs::fstat(fd->get());
    const bool recheck = synced && after && after->isRegular() &&
                         storeio::sameNode(*after, *created) &&
                         after->size == static_cast<std::int64_t>(bytes->size());
    fd->reset();
    // No folder barrier before the rename: the one after it makes both entries durable.
    auto removeStage = [&] {
        if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return;
        if (wrote && after) {
            FileStore::removeExactMutationFile(stage, identityOf(*after, sha), *session);
        } else {
            FileStore::removeExactMutationFile(stage, node, *session);
        }
    };
    if (!wrote || !synced || !recheck) {
        removeStage();
        return false;
    }
    const StableMutationRegularIdentity identity = identityOf(*after, sha);
    if (!FileStore::mutationRegularIdentityMatches(stage, identity, *session) ||
        !FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) {
        removeStage();
        return false;
    }
    auto fresh = rootSession(deckPath, journal);
    if (!fresh || !FileStore::mutationRegularIdentityMatches(stage, identity, *fresh)) {
        removeStage();
        return false;
    }
    const int moved =
        requireCanonicalAbsent
            ? FileStore::renameMutationExclusive(stage, std::string(journalName), *fresh)
            : FileStore::renameMutationReplacing(stage, std::string(journalName), *fresh);
    if (moved != 0) {
        FileStore::removeExactMutationFile(stage, identity, *fresh);
        return false;
    }
    const int freshRoot = fresh->descriptors.at("");
    if (!FileStore::operationWALBarrier(freshRoot, Checkpoint::mutationJournalNamespace, tx)) {
        return false;
    }
    if (FileStore::mutationFileKind(stage, *fresh) != PreparedFileKind::missing) return false;
    auto readBack = FileStore::mutationRegularData(
        journalName, ExactCount{static_cast<std::int64_t>(bytes->size())}, *fresh);
    // Bytes equal to the encoding of journal decode to journal: nothing is left to decode.
    return readBack && *readBack == *bytes &&
           FileStore::mutationDescriptorTreeStillBound(deckPath, *fresh);
}

std::optional<FileStore::StableMutationRegularIdentity> FileStore::writeExclusiveMutationData(
    platform::ByteView bytes, const std::string& deckPath, const StableRootIdentity& root,
    const std::map<std::string, StableRootIdentity>& directories, const std::string& relativePath,
    const std::optional<FileStore::FeedbackFile>& feedbackRecord,
    std::optional<std::uint16_t> permissions, const MutationRootAuthority& authority,
    const std::string& barrierReceiptID, FileStore::OperationWALCheckpoint fileCheckpoint,
    const std::function<bool(const StableRootIdentity&)>& journalOpenedIdentity) {
    if (permissions && *permissions > 0777) return std::nullopt;
    auto session =
        FileStore::openMutationDirectorySession(deckPath, root, directories, {}, &authority);
    if (!session) return std::nullopt;
    auto parent = FileStore::mutationParentDescriptor(relativePath, *session);
    if (!parent) return std::nullopt;
    const auto& [dirFd, leaf] = *parent;
    const bool record = feedbackRecord && feedbackRecord->isRecord;

    auto fd = fs::openAt(dirFd, leaf, O_WRONLY | O_CREAT | O_EXCL, record ? 0600 : 0666);
    if (!fd) return std::nullopt;
    if (permissions && !fs::fchmod(fd->get(), *permissions)) {
        fd->reset();
        if (auto node = FileStore::stableMutationRegularNodeIdentity(relativePath, *session)) {
            FileStore::removeExactMutationFile(relativePath, *node, *session);
        }
        return std::nullopt;
    }
    auto created = fs::fstat(fd->get());
    if (!created || !created->isRegular()) return std::nullopt;
    const StableRootIdentity node{created->device, created->inode};
    if (permissions && storeio::permissionBits(*created) != *permissions) {
        // The volume does not keep the bits it was asked for: it cannot carry the protocol.
        DeckVolumeSupport::noteRefused(fd->get());
        auto named = fs::statAt(dirFd, leaf);
        if (created->size == 0 && named && storeio::sameNode(*named, *created)) {
            (void)fs::unlinkAt(dirFd, leaf);
        }
        return std::nullopt;
    }
    auto treeBound = [&] {
        return FileStore::mutationDescriptorTreeStillBound(deckPath, *session);
    };
    if (record) {
        auto stillBound = [&] {
            auto named = fs::statAt(dirFd, leaf);
            return treeBound() && named && FileStore::sameStableRegularStat(*created, *named);
        };
        if (!FileStore::normalizeFeedbackMode(fd->get(), *created, 0600, stillBound)) {
            fd->reset();
            if (treeBound()) FileStore::removeExactMutationFile(relativePath, node, *session);
            return std::nullopt;
        }
    }
    if (!journalOpenedIdentity(node)) {
        fd->reset();
        if (treeBound()) FileStore::removeExactMutationFile(relativePath, node, *session);
        return std::nullopt;
    }
    const bool wrote = fs::writeAll(fd->get(), bytes).has_value();
    const bool synced =
        wrote && FileStore::operationWALBarrier(fd->get(), fileCheckpoint, barrierReceiptID);
    const std::string sha = platform::sha256Hex(bytes);
    auto after = fs::fstat(fd->get());
    const bool recheck = synced && after && after->isRegular() &&
                         storeio::sameNode(*after, *created) &&
                         (!permissions || storeio::permissionBits(*after) == *permissions) &&
                         after->size == static_cast<std::int64_t>(bytes.size());
    fd->reset();
    if (!wrote || !recheck) {
        if (treeBound()) {
            if (wrote && after) {
                FileStore::removeExactMutationFile(relativePath, identityOf(*after, sha), *session);
            } else {
                FileStore::removeExactMutationFile(relativePath, node, *session);
            }
        }
        return std::nullopt;
    }
    const StableMutationRegularIdentity identity = identityOf(*after, sha);
    auto named = FileStore::stableMutationRegularIdentity(relativePath, *session);
    if (!named || !(*named == identity) || !treeBound()) {
        if (treeBound()) FileStore::removeExactMutationFile(relativePath, identity, *session);
        return std::nullopt;
    }
    return identity;
}

FileStore::MutationLandingResult FileStore::landMutationEntry(const std::string& deckPath,
                                                              const MutationJournal& journal,
                                                              const MutationEntry& entry,
                                                              bool syncNamespaces) {
    auto session = FileStore::openJournalSession(deckPath, journal);
    if (!session) return Landing::failedWith("mutation directory authority changed");
    const std::string& tx = journal.transactionID;
    auto errnoText = [](const char* what, int code) {
        return std::string(what) + " errno " + std::to_string(code);
    };

    if (entry.action == MutationAction::delete_) {
        if (!entry.tombstonePath || !entry.tombstoneIdentity) {
            return Landing::failedWith("tombstone namespace unavailable");
        }
        const int moved =
            FileStore::renameMutationExclusive(entry.path, *entry.tombstonePath, *session);
        if (moved != 0) return Landing::failedWith(errnoText("delete rename", moved));
        if (!FileStore::mutationRegularIdentityMatches(*entry.tombstonePath,
                                                       *entry.tombstoneIdentity, *session)) {
            (void)FileStore::renameMutationExclusive(*entry.tombstonePath, entry.path, *session);
            return Landing::failedWith("delete predecessor changed during landing");
        }
        if ((syncNamespaces && !FileStore::durablySyncMutationNamespaces(*session, tx)) ||
            !FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) {
            return Landing::failedWith("mutation directory authority changed after delete");
        }
        return Landing::landed();
    }

    if (!entry.candidatePath || !entry.candidateIdentity) {
        return Landing::failedWith("invalid write candidate");
    }
    const std::string& candidate = *entry.candidatePath;
    if (!FileStore::mutationRegularIdentityMatches(candidate, *entry.candidateIdentity, *session)) {
        return Landing::failedWith("write candidate changed");
    }
    int moved = 0;
    switch (entry.precondition.kind) {
        case Kind::unconstrained:
            moved = FileStore::renameMutationReplacing(candidate, entry.path, *session);
            break;
        case Kind::absent:
            moved = FileStore::renameMutationExclusive(candidate, entry.path, *session);
            if (moved == EEXIST) return Landing::occupied();
            break;
        case Kind::exact:
        case Kind::exactPermissions: {
            if (!entry.tombstonePath || !entry.tombstoneIdentity) {
                return Landing::failedWith("exact write tombstone unavailable");
            }
            const State state = FileStore::mutationTopologyState(*session, entry);
            if (state == State::unconsumed) {
                const int displaced =
                    FileStore::renameMutationExclusive(entry.path, *entry.tombstonePath, *session);
                if (displaced != 0) {
                    return Landing::failedWith(errnoText("exact predecessor rename", displaced));
                }
                if (!FileStore::mutationRegularIdentityMatches(
                        *entry.tombstonePath, *entry.tombstoneIdentity, *session)) {
                    FileStore::restoreUnexpectedMutationTombstones(deckPath, journal);
                    return Landing::failedWith("exact predecessor changed during landing");
                }
            } else if (state != State::exactPredecessorDisplaced) {
                return Landing::failedWith("exact predecessor authority changed");
            }
            moved = FileStore::renameMutationExclusive(candidate, entry.path, *session);
            break;
        }
    }
    if (moved != 0) return Landing::failedWith(errnoText("write rename", moved));
    if (!FileStore::mutationRegularIdentityMatches(entry.path, *entry.candidateIdentity,
                                                   *session) ||
        FileStore::mutationFileKind(candidate, *session) != PreparedFileKind::missing ||
        (syncNamespaces && !FileStore::durablySyncMutationNamespaces(*session, tx)) ||
        !FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) {
        return Landing::failedWith("landed write identity mismatch");
    }
    return Landing::landed();
}

bool FileStore::mutationWritePreconditionsMatch(
    const std::string& deckPath, const StableRootIdentity& root,
    const std::map<std::string, StableRootIdentity>& directories,
    const std::map<std::string, WritePrecondition>& preconditions,
    const std::optional<SourceTopology>& sourceTopology,
    const std::map<std::string, std::string>& targets, const std::set<std::string>& consumed,
    const MutationRootAuthority* authority) {
    auto session =
        FileStore::openMutationDirectorySession(deckPath, root, directories, {}, authority);
    if (!session) return false;
    if (!FileStore::sourceTopologyMatches(deckPath, sourceTopology, *session)) return false;
    for (const auto& [path, condition] : preconditions) {
        auto target = targets.find(path);
        if (consumed.contains(path) && target != targets.end()) {
            auto identity = FileStore::stableMutationRegularIdentity(path, *session);
            if (!identity || identity->sha256 != target->second) return false;
            continue;
        }
        if (condition.kind == Kind::absent) {
            auto parentPath = FileStore::mutationParentDirectory(path);
            if (!parentPath || !session->descriptors.contains(*parentPath)) return false;
            auto parent = FileStore::mutationParentDescriptor(path, *session);
            if (!parent) return false;
            auto status = fs::statAt(parent->first, parent->second);
            if (status || status.error().code != ENOENT) return false;
            continue;
        }
        if (!FileStore::mutationWritePreconditionMatches(path, condition, *session)) return false;
    }
    return FileStore::mutationDescriptorTreeStillBound(deckPath, *session);
}

std::optional<std::string> FileStore::land(const std::string& deckPath,
                                           const std::string& relativePath) {
    const std::string destination = deckPath + "/" + relativePath;
    // Replacing an existing destination and moving onto a missing one are both one rename.
    auto moved = fs::renameAt(AT_FDCWD, destination + ".tmp-write", AT_FDCWD, destination);
    if (moved) return std::nullopt;
    return moved.error().message;
}

}  // namespace dudodozo
