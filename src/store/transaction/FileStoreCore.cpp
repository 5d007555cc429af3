#include <cerrno>
#include <vector>

#include <fcntl.h>

#include "platform/Crypto.h"
#include "platform/FsDescriptor.h"
#include "platform/PathText.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreDigestMemo.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreCoreInternal.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;

platform::RecursiveMutex& FileStore::storeLock() {
    static auto* lock = new platform::RecursiveMutex;  // never released
    return *lock;
}

namespace {

// The deck folder opened and proven: lstat a directory, opened no-follow, fstat agreeing, and
// equal to the expected identity when one is given.
std::optional<std::pair<fs::UniqueFd, FileStore::StableRootIdentity>> bindDeckFolder(
    const std::string& deckPath, const std::optional<FileStore::StableRootIdentity>& expected) {
    auto byPath = fs::statAt(AT_FDCWD, deckPath);
    if (!byPath || !byPath->isDirectory()) return std::nullopt;
    auto fd = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::nullopt;
    auto opened = fs::fstat(fd->get());
    if (!opened || !opened->isDirectory() || !storeio::sameNode(*opened, *byPath)) {
        return std::nullopt;
    }
    if (expected && (expected->device != opened->device || expected->inode != opened->inode)) {
        return std::nullopt;
    }
    return std::make_pair(std::move(*fd),
                          FileStore::StableRootIdentity{opened->device, opened->inode});
}

}  // namespace

std::optional<FileStore::WritePrecondition> FileStore::captureWritePrecondition(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot, bool parentsMayBeMissing) {
    return captureWritePreconditionImpl(deckPath, relativePath, expectedRoot, false,
                                        parentsMayBeMissing);
}

std::optional<FileStore::WritePrecondition> FileStore::captureWritePreconditionWithPermissions(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot) {
    return captureWritePreconditionImpl(deckPath, relativePath, expectedRoot, true, false);
}

std::optional<FileStore::WritePrecondition> FileStore::captureWritePreconditionImpl(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot, bool includePermissions,
    bool parentsMayBeMissing) {
    std::lock_guard hold(storeLock());
    if (!FileStore::isSafeRelativePath(relativePath)) return std::nullopt;
    const std::vector<std::string> pieces = platform::pathComponents(relativePath);
    if (pieces.empty()) return std::nullopt;

    auto bound = bindDeckFolder(deckPath, expectedRoot);
    if (!bound) return std::nullopt;
    const StableRootIdentity root = bound->second;
    std::vector<fs::UniqueFd> owned;
    owned.push_back(std::move(bound->first));
    std::vector<BoundCaptureDirectory> chain{
        {owned.back().get(), std::nullopt, root.device, root.inode}};
    auto stillBound = [&] {
        return FileStore::capturedDirectoryChainStillBound(deckPath, root, chain);
    };
    auto absentIfBound = [&]() -> std::optional<WritePrecondition> {
        if (stillBound()) return WritePrecondition::absent();
        return std::nullopt;
    };

    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        auto status = fs::statAt(chain.back().descriptor, piece);
        if (!status) {
            if (status.error().code != ENOENT) return std::nullopt;
            if (parentsMayBeMissing) return absentIfBound();
            const bool tolerated =
                pieces.size() == 2 && i == 0 &&
                (piece == "assets" || relativePath == ".dudodozo/feedback-editable.json");
            if (tolerated) return absentIfBound();
            return std::nullopt;
        }
        if (!status->isDirectory()) return std::nullopt;
        auto fd = storeio::openDirectoryAt(chain.back().descriptor, piece);
        if (!fd) return std::nullopt;
        auto opened = fs::fstat(fd->get());
        if (!opened || !opened->isDirectory() || !storeio::sameNode(*opened, *status)) {
            return std::nullopt;
        }
        chain.push_back({fd->get(), piece, opened->device, opened->inode});
        owned.push_back(std::move(*fd));
    }

    const std::string& leaf = pieces.back();
    const int parentFd = chain.back().descriptor;
    auto byName = fs::statAt(parentFd, leaf);
    if (!byName) {
        if (byName.error().code == ENOENT) return absentIfBound();
        return std::nullopt;
    }
    if (!byName->isRegular()) return std::nullopt;
    auto fd = fs::openAt(parentFd, leaf, O_RDONLY);
    if (!fd) return std::nullopt;
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || !storeio::sameNode(*first, *byName)) return std::nullopt;
    auto digest = storeio::hashDescriptor(fd->get());
    if (!digest) return std::nullopt;
    auto again = fs::fstat(fd->get());
    auto nameAgain = fs::statAt(parentFd, leaf);
    if (!again || !nameAgain || !FileStore::sameStableRegularStat(*first, *again) ||
        !FileStore::sameStableRegularStat(*first, *nameAgain) || !stillBound()) {
        return std::nullopt;
    }
    if (includePermissions) {
        return WritePrecondition::exact(first->device, first->inode, *digest,
                                        storeio::permissionBits(*again));
    }
    return WritePrecondition::exact(first->device, first->inode, *digest);
}

FileStore::RegularFileSnapshot FileStore::captureRegularFileSnapshot(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot) {
    return captureRegularFileSnapshotImpl(deckPath, relativePath, expectedRoot, false);
}

FileStore::RegularFileSnapshot FileStore::captureRegularFileSnapshotWithPermissions(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot) {
    return captureRegularFileSnapshotImpl(deckPath, relativePath, expectedRoot, true);
}

FileStore::RegularFileSnapshot FileStore::captureRegularFileSnapshotImpl(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot, bool includePermissions) {
    std::lock_guard hold(storeLock());
    if (!FileStore::isSafeLeafName(relativePath) ||
        !FileStore::isSafeMutationTarget(relativePath)) {
        return RegularFileSnapshot::unsafe();
    }
    auto bound = bindDeckFolder(deckPath, expectedRoot);
    if (!bound) return RegularFileSnapshot::unsafe();
    const int rootFd = bound->first.get();
    const StableRootIdentity root = bound->second;
    auto rootStillBound = [&] {
        return FileStore::pendingHistoryRootStillBound(deckPath, rootFd, root);
    };

    auto byName = fs::statAt(rootFd, relativePath);
    if (!byName) {
        if (byName.error().code == ENOENT && rootStillBound()) return RegularFileSnapshot::absent();
        return RegularFileSnapshot::unsafe();
    }
    if (!byName->isRegular()) return RegularFileSnapshot::unsafe();
    auto fd = fs::openAt(rootFd, relativePath, O_RDONLY);
    if (!fd) return RegularFileSnapshot::unsafe();
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || !storeio::sameNode(*first, *byName) ||
        first->size > maximumSnapshotBytes) {
        return RegularFileSnapshot::unsafe();
    }
    platform::Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(first->size));
    platform::Sha256 digest;
    std::vector<std::uint8_t> piece(storeio::kReadPiece);
    for (;;) {
        auto n = fs::readSome(fd->get(), piece);
        if (!n) return RegularFileSnapshot::unsafe();
        if (*n == 0) break;
        if (bytes.size() + *n > static_cast<std::size_t>(maximumSnapshotBytes)) {
            return RegularFileSnapshot::unsafe();
        }
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
        digest.update(platform::ByteView(piece.data(), *n));
    }
    auto again = fs::fstat(fd->get());
    auto nameAgain = fs::statAt(rootFd, relativePath);
    if (!again || !nameAgain || !FileStore::sameStableRegularStat(*first, *again) ||
        !FileStore::sameStableRegularStat(*first, *nameAgain) ||
        static_cast<std::int64_t>(bytes.size()) != first->size || !rootStillBound()) {
        return RegularFileSnapshot::unsafe();
    }
    std::string sha = platform::hexEncode(digest.finish());
    WritePrecondition precondition =
        includePermissions ? WritePrecondition::exact(first->device, first->inode, sha,
                                                      storeio::permissionBits(*again))
                           : WritePrecondition::exact(first->device, first->inode, sha);
    return RegularFileSnapshot::present(std::move(bytes), std::move(precondition));
}

std::map<std::string, std::string> FileStore::contentSHA256(
    const std::map<std::string, std::string>& texts) {
    std::map<std::string, std::string> digests;
    for (const auto& [path, text] : texts) {
        digests[path] = platform::sha256Hex(platform::asBytes(text));
    }
    return digests;
}

std::optional<FileStore::StableRegularIdentity> FileStore::stableRegularIdentity(
    const std::string& path, std::optional<std::uint16_t> permissions) {
    FileStore::storeLock().assertHeld();
    auto byPath = fs::statAt(AT_FDCWD, path);
    if (!byPath || !byPath->isRegular()) return std::nullopt;
    auto fd = fs::open(path, O_RDONLY);
    if (!fd) return std::nullopt;
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || !storeio::sameNode(*first, *byPath)) return std::nullopt;
    auto digest = storeio::hashOpenFile(fd->get(), *first);
    if (!digest) return std::nullopt;
    auto second = fs::fstat(fd->get());
    auto pathAgain = fs::statAt(AT_FDCWD, path);
    if (!second || !FileStore::sameStableRegularStat(*first, *second) || !pathAgain ||
        !pathAgain->isRegular() || !storeio::sameNode(*pathAgain, *first)) {
        return std::nullopt;
    }
    if (permissions && storeio::permissionBits(*second) != *permissions) return std::nullopt;
    return StableRegularIdentity{first->device, first->inode, *digest};
}

bool FileStore::writePreconditionsMatch(
    const std::string& deckPath, const std::map<std::string, WritePrecondition>& preconditions,
    const std::optional<SourceTopology>& sourceTopology,
    const std::map<std::string, std::string>& targets, const std::set<std::string>& consumed) {
    FileStore::storeLock().assertHeld();
    if (sourceTopology) {
        const StableRootIdentity expected{sourceTopology->rootDevice, sourceTopology->rootInode};
        auto before = FileStore::stableRootIdentity(deckPath);
        if (!before || !(*before == expected)) return false;
        auto fd = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
        if (!fd) return false;
        auto names = fs::listDirectory(fd->get());
        if (!names) return false;
        auto after = FileStore::stableRootIdentity(deckPath);
        if (!after || !(*after == expected)) return false;
        auto opened = fs::fstat(fd->get());
        if (!opened || opened->device != expected.device || opened->inode != expected.inode) {
            return false;
        }
        auto selected = DeckSourceSnapshot::selectedName(*names);
        if (!selected || *selected != sourceTopology->winner) return false;
    }
    using Kind = WritePrecondition::Kind;
    for (const auto& [path, precondition] : preconditions) {
        const std::string full = deckPath + "/" + path;
        auto target = targets.find(path);
        if (consumed.contains(path) && target != targets.end()) {
            auto identity = stableRegularIdentity(full, std::nullopt);
            if (!identity || identity->sha256 != target->second) return false;
            continue;
        }
        switch (precondition.kind) {
            case Kind::exact:
            case Kind::exactPermissions: {
                auto identity = stableRegularIdentity(
                    full, precondition.kind == Kind::exactPermissions
                              ? std::optional<std::uint16_t>(precondition.permissions)
                              : std::nullopt);
                if (!identity || identity->device != precondition.device ||
                    identity->inode != precondition.inode ||
                    identity->sha256 != precondition.sha256) {
                    return false;
                }
                break;
            }
            case Kind::absent: {
                auto status = fs::statAt(AT_FDCWD, full);
                if (status || status.error().code != ENOENT) return false;
                break;
            }
            case Kind::unconstrained:
                break;
        }
    }
    return true;
}

bool FileStore::isWritePreconditionRefusal(std::string_view error) {
    return error == "write precondition refused" ||
           error == "write precondition changed during staging" ||
           error == "mutation authority changed before landing" ||
           error == "mutation root authority changed";
}

bool FileStore::isExpectedAbsentConflict(std::string_view error) {
    return error == "expected-absent destination exists";
}

bool FileStore::isMutationSuperseded(std::string_view error) {
    return error == "mutation target superseded";
}

}  // namespace dudodozo
