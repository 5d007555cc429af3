#include <cerrno>
#include <vector>

#include <fcntl.h>

#include "platform/Fs.h"
#include "platform/FsDescriptor.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreEvidence.h"
#include "store/transaction/FileStoreJournal.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using FileKind = FileStore::PreparedFileKind;

bool FileStore::cleanupMutationEvidence(const std::string& deckPath, const MutationJournal& journal,
                                        bool allowMissingTombstones) {
    const std::string top(tombstoneDirectoryName);
    std::set<std::string> allowMissing;
    if (allowMissingTombstones) allowMissing = {top, top + "/" + journal.transactionID};
    auto session = FileStore::openJournalSession(deckPath, journal, allowMissing);
    if (!session) return false;

    for (const MutationEntry& entry : journal.entries) {
        if (entry.candidatePath) {
            // Every candidate must already have moved onto its target.
            auto parent = FileStore::mutationParentDescriptor(*entry.candidatePath, *session);
            if (!parent) return false;
            auto status = fs::statAt(parent->first, parent->second);
            if (status || status.error().code != ENOENT) return false;
        }
        if (!entry.tombstonePath || !entry.tombstoneIdentity) continue;
        const std::string& tomb = *entry.tombstonePath;
        std::optional<std::pair<int, std::string>> parent;
        if (allowMissingTombstones) {
            if (!FileStore::isSafeRelativePath(tomb) || !FileStore::mutationLeafName(tomb))
                continue;
            parent = FileStore::mutationParentDescriptor(tomb, *session);
            if (!parent) continue;  // its folder is already gone
        } else {
            parent = FileStore::mutationParentDescriptor(tomb, *session);
            if (!parent) return false;
        }
        auto status = fs::statAt(parent->first, parent->second);
        if (!status) {
            if (status.error().code == ENOENT && allowMissingTombstones) continue;
            return false;
        }
        if (!status->isRegular()) return false;
        switch (FileStore::mutationFileKind(tomb, *session)) {
            case FileKind::missing:
                continue;
            case FileKind::other:
                return false;
            case FileKind::regular:
                break;
        }
        if (!FileStore::mutationRegularIdentityMatches(tomb, *entry.tombstoneIdentity, *session)) {
            return false;
        }
        if (!fs::unlinkAt(parent->first, parent->second)) return false;
        if (FileStore::mutationFileKind(tomb, *session) != FileKind::missing) return false;
    }
    if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return false;
    FileStore::removeMutationTombstoneDirectories(deckPath, journal.transactionID, journal.root,
                                                  journal.directories, journal.authority.get());
    return FileStore::mutationJournalRootStillBound(deckPath, journal);
}

bool FileStore::removeExactMutationJournal(const std::string& deckPath,
                                           const MutationJournal& journal, bool flushAfter) {
    auto encoded = FileStore::encodeMutationJournal(journal);
    if (!encoded) return false;
    auto session = FileStore::openMutationDirectorySession(deckPath, journal.root, {}, {},
                                                           journal.authority.get());
    if (!session) return false;
    const int root = session->descriptors.at("");
    const std::string name(journalName);
    auto first = fs::statAt(root, name);
    if (!first || !first->isRegular() ||
        first->size != static_cast<std::int64_t>(encoded->size())) {
        return false;
    }
    {
        auto fd = fs::openAt(root, name, O_RDONLY);
        if (!fd) return false;
        auto opened = fs::fstat(fd->get());
        if (!opened || !FileStore::sameStableRegularStat(*first, *opened)) return false;
        platform::Bytes bytes;
        bytes.reserve(encoded->size());
        std::vector<std::uint8_t> piece(storeio::kReadPiece);
        while (bytes.size() < encoded->size()) {
            const std::size_t want = std::min(piece.size(), encoded->size() - bytes.size());
            auto n = fs::readSome(fd->get(), std::span<std::uint8_t>(piece.data(), want));
            if (!n || *n == 0) return false;
            bytes.insert(bytes.end(), piece.begin(),
                         piece.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        if (bytes != *encoded) return false;
        auto after = fs::fstat(fd->get());
        auto nameAfter = fs::statAt(root, name);
        if (!after || !nameAfter || !FileStore::sameStableRegularStat(*first, *after) ||
            !FileStore::sameStableRegularStat(*first, *nameAfter)) {
            return false;
        }
    }
    if (!FileStore::mutationDescriptorTreeStillBound(deckPath, *session)) return false;
    using C = FileStore::OperationWALCheckpoint;
    if (!FileStore::operationWALBarrier(root, C::mutationJournalRetirement,
                                        journal.transactionID)) {
        return false;
    }
    if (!fs::unlinkAt(root, name)) return false;
    if (flushAfter && !FileStore::operationWALBarrier(root, C::mutationJournalRetirement,
                                                      journal.transactionID)) {
        return false;
    }
    auto gone = fs::statAt(root, name);
    if (gone || gone.error().code != ENOENT) return false;
    return FileStore::mutationDescriptorTreeStillBound(deckPath, *session);
}

}  // namespace dudodozo
