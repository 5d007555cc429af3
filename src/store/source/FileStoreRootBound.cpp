#include "store/source/FileStoreRootBound.h"

#include <mutex>

#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "platform/Regex.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/source/FileStoreRootBound.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;
using Snapshot = FileStore::RegularFileSnapshot;
using Metadata = FileStore::AuthoredRenderFileMetadata;

namespace {

constexpr std::int64_t kMaximumAuthoredBytes = 16 * platform::kMiB;

bool privateDirectoryOfCapture(const std::string& path) {
    if (path == ".dudodozo" || path == ".dudodozo/sent") return true;
    static const auto round = platform::Regex::compile(
        "^\\.dudodozo/sent/r-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(?:/"
        "retained)?$");
    return round && round->firstMatch(path).value_or(std::nullopt).has_value();
}

}  // namespace

Snapshot FileStore::captureRootBoundFileSnapshot(const std::string& deckPath,
                                                 const std::string& relativePath,
                                                 std::uint64_t rootDevice, std::uint64_t rootInode,
                                                 bool privateRecord, std::int64_t maximumBytes,
                                                 bool validatePrivateParentsOnAbsence,
                                                 const RenderClaimSink& sink) {
    std::lock_guard hold(FileStore::storeLock());
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= relativePath.size();) {
        const std::size_t slash = relativePath.find('/', start);
        const std::string piece = relativePath.substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (pieces.empty()) return Snapshot::unsafe();

    const StableRootIdentity root{rootDevice, rootInode};
    std::vector<fs::UniqueFd> owned;  // the chain's descriptors; closed last opened first
    std::vector<BoundCaptureDirectory> chain;
    std::vector<int> privateDirectories;
    auto closeAll = [&] {
        while (!owned.empty())
            owned.pop_back();
    };
    auto deck = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
    if (!deck) return Snapshot::unsafe();
    chain.push_back({deck->get(), std::nullopt, rootDevice, rootInode});
    owned.push_back(std::move(*deck));
    auto bound = [&] { return FileStore::capturedDirectoryChainStillBound(deckPath, root, chain); };
    if (!bound()) {
        closeAll();
        return Snapshot::unsafe();
    }
    const std::uint32_t user = fs::effectiveUserId();
    auto privateParents = [&] {
        for (int fd : privateDirectories) {
            auto s = fs::fstat(fd);
            if (!s || s->owner != user || s->permissions() != 0700) return false;
        }
        return true;
    };
    auto privateMode = [&](const fs::FileStatus& leaf) {
        if (!privateRecord) return true;
        return leaf.owner == user && leaf.linkCount == 1 && leaf.permissions() == 0600 &&
               privateParents();
    };
    auto whenMissing = [&](const platform::Error& error) {
        Snapshot result = Snapshot::unsafe();
        if (error.code == ENOENT && bound()) {
            result = !validatePrivateParentsOnAbsence || privateParents() ? Snapshot::absent()
                                                                          : Snapshot::unsafe();
        }
        closeAll();
        return result;
    };

    std::string walked;
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
        const int parent = chain.back().descriptor;
        auto status = fs::statAt(parent, pieces[k]);
        if (!status) return whenMissing(status.error());
        if (!status->isDirectory()) return closeAll(), Snapshot::unsafe();
        auto folder = fs::openAt(parent, pieces[k], O_RDONLY | O_DIRECTORY);
        if (!folder) return closeAll(), Snapshot::unsafe();
        auto opened = fs::fstat(folder->get());
        if (!opened || !opened->isDirectory() || opened->device != status->device ||
            opened->inode != status->inode) {
            return closeAll(), Snapshot::unsafe();
        }
        chain.push_back({folder->get(), pieces[k], opened->device, opened->inode});
        walked += (walked.empty() ? "" : "/") + pieces[k];
        if (privateRecord && privateDirectoryOfCapture(walked))
            privateDirectories.push_back(folder->get());
        owned.push_back(std::move(*folder));
    }
    const int parent = chain.back().descriptor;
    auto named = fs::statAt(parent, pieces.back());
    if (!named) return whenMissing(named.error());
    if (!named->isRegular()) return closeAll(), Snapshot::unsafe();
    auto file = fs::openAt(parent, pieces.back(), O_RDONLY | O_NONBLOCK);
    if (!file) return closeAll(), Snapshot::unsafe();
    auto first = fs::fstat(file->get());
    auto unsafe = [&] {
        file->reset();
        closeAll();
        return Snapshot::unsafe();
    };
    if (!first || !FileStore::sameStableRegularStat(*first, *named) || !first->isRegular() ||
        !privateMode(*first) || first->size < 0 || first->size > maximumBytes) {
        return unsafe();
    }
    std::optional<std::vector<FileStore::AuthoredRenderDirectoryClaim>> claims;
    if (sink) {
        claims = FileStore::authoredRenderDirectoryClaims(deckPath, chain);
        if (!claims || first->linkCount != 1 || Metadata::of(*first) != Metadata::of(*named))
            return unsafe();
    }
    auto bytes = fs::readAll(file->get(), static_cast<std::size_t>(maximumBytes));
    if (!bytes) return unsafe();
    auto second = fs::fstat(file->get());
    auto renamed = fs::statAt(parent, pieces.back());
    if (!second || !renamed || !FileStore::sameStableRegularStat(*first, *second) ||
        !FileStore::sameStableRegularStat(*first, *renamed) ||
        second->size != static_cast<std::int64_t>(bytes->size()) || !bound() ||
        !privateMode(*second)) {
        return unsafe();
    }
    const std::string sha256 = platform::sha256Hex(*bytes);
    if (sink) {
        auto again = FileStore::authoredRenderDirectoryClaims(deckPath, chain);
        if (Metadata::of(*first) != Metadata::of(*second) ||
            Metadata::of(*first) != Metadata::of(*renamed) || !again || *again != *claims) {
            return unsafe();
        }
        sink(AuthoredRenderFileClaim{relativePath, *claims, Metadata::of(*first), sha256});
    }
    const auto precondition = WritePrecondition::exact(first->device, first->inode, sha256);
    file->reset();
    closeAll();
    return Snapshot::present(std::move(*bytes), precondition);
}

Snapshot FileStore::captureAuthoredFileSnapshot(const std::string& deckPath,
                                                const std::string& relativePath,
                                                std::uint64_t rootDevice, std::uint64_t rootInode) {
    if (!FileStore::isSafeRelativePath(relativePath)) return Snapshot::unsafe();
    for (std::size_t start = 0; start < relativePath.size();) {
        if (relativePath[start] == '.') return Snapshot::unsafe();
        const std::size_t slash = relativePath.find('/', start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return captureRootBoundFileSnapshot(deckPath, relativePath, rootDevice, rootInode, false,
                                        kMaximumAuthoredBytes, false);
}

}  // namespace dudodozo
