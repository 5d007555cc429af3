#include <cerrno>

#include <fcntl.h>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "store/deck/DeckDurableSync.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using Checkpoint = FileStore::OperationWALCheckpoint;

std::string_view FileStore::checkpointName(OperationWALCheckpoint checkpoint) {
    switch (checkpoint) {
        case Checkpoint::rootNamespace:
            return "root-namespace";
        case Checkpoint::stageFile:
            return "stage-file";
        case Checkpoint::stageCleanup:
            return "stage-cleanup";
        case Checkpoint::canonicalPublication:
            return "canonical-publication";
        case Checkpoint::abandonedStageRetirement:
            return "abandoned-stage-retirement";
        case Checkpoint::canonicalRetirement:
            return "canonical-retirement";
        case Checkpoint::sharedNamespaceRetirement:
            return "shared-namespace-retirement";
        case Checkpoint::mutationPayloadFile:
            return "mutation-payload-file";
        case Checkpoint::mutationPayloadNamespace:
            return "mutation-payload-namespace";
        case Checkpoint::mutationJournalFile:
            return "mutation-journal-file";
        case Checkpoint::mutationJournalNamespace:
            return "mutation-journal-namespace";
        case Checkpoint::mutationMovementNamespace:
            return "mutation-movement-namespace";
        case Checkpoint::mutationJournalRetirement:
            return "mutation-journal-retirement";
        case Checkpoint::handoffCertificateFile:
            return "handoff-certificate-file";
        case Checkpoint::handoffCertificatePublication:
            return "handoff-certificate-publication";
        case Checkpoint::handoffCertificateRetirement:
            return "handoff-certificate-retirement";
        case Checkpoint::handoffRetirementMarkerFile:
            return "handoff-retirement-marker-file";
        case Checkpoint::handoffRetirementMarkerPublication:
            return "handoff-retirement-marker-publication";
        case Checkpoint::handoffRetirementMarkerRetirement:
            return "handoff-retirement-marker-retirement";
    }
    return "";
}

bool FileStore::checkpointIsFileBarrier(OperationWALCheckpoint checkpoint) {
    switch (checkpoint) {
        case Checkpoint::stageFile:
        case Checkpoint::mutationPayloadFile:
        case Checkpoint::mutationJournalFile:
        case Checkpoint::handoffCertificateFile:
        case Checkpoint::handoffRetirementMarkerFile:
            return true;
        default:
            return false;
    }
}

bool FileStore::isSafeLeafName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool FileStore::isSafeMutationTarget(std::string_view path) {
    if (!FileStore::isSafeRelativePath(path)) return false;
    std::string_view first = path.substr(0, path.find('/'));
    return !first.starts_with(".dudodozo-");
}

bool FileStore::pendingHistoryRootStillBound(const std::string& deckPath, int descriptor,
                                             const StableRootIdentity& expected) {
    auto byDescriptor = fs::fstat(descriptor);
    auto byPath = fs::statAt(AT_FDCWD, deckPath);
    if (!byDescriptor || !byPath) return false;
    if (!byDescriptor->isDirectory() || !byPath->isDirectory()) return false;
    return byDescriptor->device == expected.device && byDescriptor->inode == expected.inode &&
           byPath->device == expected.device && byPath->inode == expected.inode;
}

bool FileStore::capturedDirectoryChainStillBound(const std::string& deckPath,
                                                 const StableRootIdentity& root,
                                                 const std::vector<BoundCaptureDirectory>& chain) {
    if (chain.empty()) return false;
    if (!pendingHistoryRootStillBound(deckPath, chain.front().descriptor, root)) return false;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const BoundCaptureDirectory& element = chain[i];
        if (!element.nameFromParent) return false;
        auto byDescriptor = fs::fstat(element.descriptor);
        auto byName = fs::statAt(chain[i - 1].descriptor, *element.nameFromParent);
        if (!byDescriptor || !byName) return false;
        if (!byDescriptor->isDirectory() || !byName->isDirectory()) return false;
        if (byDescriptor->device != element.device || byDescriptor->inode != element.inode ||
            byName->device != element.device || byName->inode != element.inode) {
            return false;
        }
    }
    return true;
}

FileStore::AuthoredRenderFileMetadata FileStore::AuthoredRenderFileMetadata::of(
    const fs::FileStatus& s) {
    return {s.device,
            s.inode,
            s.mode,
            s.owner,
            s.group,
            s.linkCount,
            s.size,
            {s.modified.seconds, s.modified.nanoseconds},
            {s.changed.seconds, s.changed.nanoseconds}};
}

std::optional<std::vector<FileStore::AuthoredRenderDirectoryClaim>>
FileStore::authoredRenderDirectoryClaims(const std::string& deckPath,
                                         const std::vector<BoundCaptureDirectory>& chain) {
    if (chain.empty() || chain.size() > 32) return std::nullopt;
    std::vector<AuthoredRenderDirectoryClaim> claims;
    std::string previousPath;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const BoundCaptureDirectory& element = chain[i];
        auto byDescriptor = fs::fstat(element.descriptor);
        if (!byDescriptor || !byDescriptor->isDirectory() ||
            byDescriptor->device != element.device || byDescriptor->inode != element.inode) {
            return std::nullopt;
        }
        std::string relativePath;
        platform::Result<fs::FileStatus> byName;
        if (i == 0) {
            byName = fs::statAt(AT_FDCWD, deckPath);
        } else {
            if (!element.nameFromParent) return std::nullopt;
            byName = fs::statAt(chain[i - 1].descriptor, *element.nameFromParent);
            relativePath =
                i == 1 ? *element.nameFromParent : previousPath + "/" + *element.nameFromParent;
        }
        if (!byName || !byName->isDirectory()) return std::nullopt;
        // Every field but the access time: the folder is the one bound, untouched.
        fs::FileStatus a = *byName, b = *byDescriptor;
        if (!(a == b)) return std::nullopt;
        claims.push_back({relativePath, AuthoredRenderFileMetadata::of(*byDescriptor)});
        previousPath = relativePath;
    }
    return claims;
}

bool FileStore::sameStableRegularStat(const fs::FileStatus& first, const fs::FileStatus& second) {
    return second.isRegular() && first.device == second.device && first.inode == second.inode &&
           first.size == second.size && first.modified == second.modified &&
           first.changed == second.changed;
}

std::optional<std::vector<std::string>> FileStore::pendingHistoryDirectoryNames(int descriptor) {
    auto names = fs::listDirectory(descriptor);
    if (!names) return std::nullopt;
    return *names;
}

std::optional<FileStore::PendingHistoryDirectoryRevision>
FileStore::pendingHistoryDirectoryRevision(int descriptor) {
    auto status = fs::fstat(descriptor);
    if (!status || !status->isDirectory()) return std::nullopt;
    return PendingHistoryDirectoryRevision{status->modified, status->changed};
}

std::optional<FileStore::OperationWALRegularRecord> FileStore::operationWALRegularRecord(
    int folder, const std::string& leaf, std::int64_t maximumCount) {
    auto first = fs::statAt(folder, leaf);
    if (!first || !first->isRegular() || first->size < 0 || first->size > maximumCount) {
        return std::nullopt;
    }
    auto fd = fs::openAt(folder, leaf, O_RDONLY);
    if (!fd) return std::nullopt;
    auto opened = fs::fstat(fd->get());
    if (!opened || !sameStableRegularStat(*first, *opened)) return std::nullopt;
    auto data = fs::readAll(fd->get(), static_cast<std::size_t>(maximumCount));
    if (!data) return std::nullopt;
    auto after = fs::fstat(fd->get());
    auto afterName = fs::statAt(folder, leaf);
    if (!after || !afterName || !sameStableRegularStat(*first, *after) ||
        !sameStableRegularStat(*first, *afterName) ||
        static_cast<std::int64_t>(data->size()) != first->size) {
        return std::nullopt;
    }
    StableRegularIdentity identity{first->device, first->inode, platform::sha256Hex(*data)};
    return OperationWALRegularRecord{std::move(*data), std::move(identity)};
}

bool FileStore::operationWALRecordIs(const std::optional<OperationWALRegularRecord>& read,
                                     std::uint64_t device, std::uint64_t inode,
                                     std::string_view sha256) {
    return read && read->identity.device == device && read->identity.inode == inode &&
           read->identity.sha256 == sha256;
}

FileStore::PreparedFileKind FileStore::preparedFileKind(const std::string& path) {
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status) {
        return status.error().code == ENOENT ? PreparedFileKind::missing : PreparedFileKind::other;
    }
    return status->isRegular() ? PreparedFileKind::regular : PreparedFileKind::other;
}

std::optional<std::string> FileStore::streamingSHA256(const std::string& path) {
    auto fd = fs::open(path, O_RDONLY);
    if (!fd) return std::nullopt;
    auto status = fs::fstat(fd->get());
    if (!status || !status->isRegular()) return std::nullopt;
    return storeio::hashDescriptor(fd->get());
}

bool FileStore::operationWALBarrier(int descriptor, OperationWALCheckpoint checkpoint,
                                    std::string_view /*receiptID*/) {
    if (checkpointIsFileBarrier(checkpoint)) return DeckDurableSync::fullSync(descriptor);
    return fs::syncDirectory(descriptor).has_value();
}

std::optional<FileStore::StableRegularIdentity> FileStore::publishOperationWALStage(
    int folder, const std::string& leaf, std::string_view receiptID, std::int64_t maximumCount,
    OperationWALCheckpoint fileCheckpoint, OperationWALCheckpoint publicationCheckpoint,
    const std::function<std::optional<platform::Bytes>(const StableRootIdentity&)>& bytesFor) {
    auto uuid = platform::randomUUID();
    if (!uuid) return std::nullopt;
    const std::string stage = ".stage-" + *uuid;
    auto stageFd = fs::openAt(folder, stage, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!stageFd) return std::nullopt;
    auto created = fs::fstat(stageFd->get());
    if (!created || !created->isRegular()) return std::nullopt;
    auto bytes = bytesFor(StableRootIdentity{created->device, created->inode});
    if (!bytes) return std::nullopt;
    const StableRegularIdentity written{created->device, created->inode,
                                        platform::sha256Hex(*bytes)};
    auto stagedAsWritten = [&] {
        auto staged = operationWALRegularRecord(folder, stage, maximumCount);
        return staged && staged->identity == written;
    };
    bool ok = fs::writeAll(stageFd->get(), *bytes).has_value() &&
              operationWALBarrier(stageFd->get(), fileCheckpoint, receiptID);
    stageFd->reset();
    if (ok) ok = stagedAsWritten();
    if (ok) ok = fs::renameExclusive(folder, stage, folder, leaf).has_value();
    if (!ok) {
        if (stagedAsWritten() && fs::unlinkAt(folder, stage)) {
            operationWALBarrier(folder, OperationWALCheckpoint::stageCleanup, receiptID);
        }
        return std::nullopt;
    }
    if (!operationWALBarrier(folder, publicationCheckpoint, receiptID)) return std::nullopt;
    return written;
}

std::optional<FileStore::OperationWALDirectoryHandle> FileStore::openOperationWALDirectory(
    const MutationRootAuthority& authority, bool create,
    const std::optional<std::string>& receiptID) {
    const int root = authority.descriptor();
    const std::string name(operationWALDirectoryName);
    auto status = fs::statAt(root, name);
    if (!status) {
        if (!create || status.error().code != ENOENT) return std::nullopt;
        if (!receiptID) return std::nullopt;
        auto made = fs::mkdirAt(root, name, 0700);
        if (!made && made.error().code != EEXIST) return std::nullopt;
        status = fs::statAt(root, name);
        if (!status) return std::nullopt;
        if (!operationWALBarrier(root, Checkpoint::rootNamespace, *receiptID)) return std::nullopt;
    } else if (create) {
        // A folder left by an interrupted creation is made durable before it is used.
        if (!receiptID) return std::nullopt;
        if (!operationWALBarrier(root, Checkpoint::rootNamespace, *receiptID)) return std::nullopt;
    }
    if (!status->isDirectory()) return std::nullopt;
    auto fd = storeio::openDirectoryAt(root, name);
    if (!fd) return std::nullopt;
    auto opened = fs::fstat(fd->get());
    if (!opened || !opened->isDirectory() || !storeio::sameNode(*opened, *status) ||
        !pendingHistoryRootStillBound(authority.deckPath(), root, authority.root())) {
        return std::nullopt;
    }
    return OperationWALDirectoryHandle{std::move(*fd), opened->device, opened->inode};
}

bool FileStore::operationWALDirectoryStillBound(const std::string& deckPath,
                                                const MutationRootAuthority& authority,
                                                const OperationWALDirectoryHandle& directory) {
    if (authority.deckPath() != deckPath) return false;
    auto byName = fs::statAt(authority.descriptor(), std::string(operationWALDirectoryName));
    auto byDescriptor = fs::fstat(directory.descriptor.get());
    if (!byName || !byDescriptor || !byName->isDirectory() || !byDescriptor->isDirectory()) {
        return false;
    }
    if (byName->device != directory.device || byName->inode != directory.inode ||
        byDescriptor->device != directory.device || byDescriptor->inode != directory.inode) {
        return false;
    }
    return pendingHistoryRootStillBound(deckPath, authority.descriptor(), authority.root());
}

}  // namespace dudodozo
