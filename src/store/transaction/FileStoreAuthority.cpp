#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>

#include "platform/FsDescriptor.h"
#include "platform/PathText.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/publication/FileStoreSession.h"
#include "store/publication/StoreDigestMemo.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreAuthority.h"
#include "store/transaction/FileStoreFeedback.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

namespace fs = platform::fs;

namespace {

// A process-wide cache of one path rule, keyed by the path's bytes. Values are computed under
// the memo's lock, so two threads never compute the same key at once.
template <class Value>
class MutationPathMemo {
  public:
    template <class Compute>
    Value value(std::string_view path, Compute compute) {
        if (path.size() > 4096) return compute();
        std::lock_guard<std::mutex> hold(lock_);
        std::string key(path);
        if (auto found = cache_.find(key); found != cache_.end()) return found->second;
        Value answer = compute();
        if (cache_.size() > 4095) cache_.clear();
        cache_.emplace(std::move(key), answer);
        return answer;
    }

  private:
    std::mutex lock_;
    std::unordered_map<std::string, Value> cache_;
};

bool isTombstoneClaim(std::string_view path) {
    return path == FileStore::tombstoneDirectoryName ||
           path.starts_with(std::string(FileStore::tombstoneDirectoryName) + "/");
}

}  // namespace

// ---- Root authority ---------------------------------------------------------------------------

std::shared_ptr<const FileStore::MutationRootAuthority> FileStore::MutationRootAuthority::bind(
    const std::string& deckPath, std::optional<StableRootIdentity> expected) {
    auto first = fs::statAt(AT_FDCWD, deckPath);
    if (!first || !first->isDirectory()) return nullptr;
    auto fd = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
    if (!fd) return nullptr;
    auto opened = fs::fstat(fd->get());
    auto second = fs::statAt(AT_FDCWD, deckPath);
    if (!opened || !second || !opened->isDirectory() || !second->isDirectory()) return nullptr;
    if (!storeio::sameNode(*opened, *first) || !storeio::sameNode(*opened, *second)) return nullptr;
    StableRootIdentity root{opened->device, opened->inode};
    if (expected && !(*expected == root)) return nullptr;
    return std::make_shared<const MutationRootAuthority>(deckPath, root, fd->release());
}

// ---- Path rules -------------------------------------------------------------------------------

bool FileStore::isSafeRelativePath(std::string_view path) {
    // Each memo is created on first use and kept for the process.
    static auto* safe = new MutationPathMemo<bool>;
    static constexpr platform::PathRule kRule{};
    return safe->value(path, [&] { return kRule.accepts(path); });
}

std::vector<std::string> FileStore::mutationDirectoryPrefixes(std::string_view path) {
    static auto* prefixes = new MutationPathMemo<std::vector<std::string>>;
    return prefixes->value(path, [&] {
        std::vector<std::string> pieces = platform::pathComponents(path);
        std::vector<std::string> answer;
        std::string prefix;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            prefix = i == 0 ? pieces[0] : prefix + "/" + pieces[i];
            answer.push_back(prefix);
        }
        return answer;
    });
}

std::optional<std::string> FileStore::mutationParentDirectory(std::string_view path) {
    static auto* parents = new MutationPathMemo<std::optional<std::string>>;
    return parents->value(path, [&]() -> std::optional<std::string> {
        if (!isSafeRelativePath(path)) return std::nullopt;
        auto prefixes = mutationDirectoryPrefixes(path);
        return prefixes.empty() ? std::string() : prefixes.back();
    });
}

std::optional<std::string> FileStore::mutationLeafName(std::string_view path) {
    static auto* leaves = new MutationPathMemo<std::optional<std::string>>;
    return leaves->value(path, [&]() -> std::optional<std::string> {
        if (!isSafeRelativePath(path)) return std::nullopt;
        std::string leaf(
            path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
        if (!FileStore::isSafeLeafName(leaf)) return std::nullopt;
        return leaf;
    });
}

bool FileStore::mutationDirectoryPathOrder(std::string_view a, std::string_view b) {
    std::size_t countA = platform::pathComponents(a).size();
    std::size_t countB = platform::pathComponents(b).size();
    if (countA != countB) return countA < countB;
    return a < b;
}

// ---- Claims -----------------------------------------------------------------------------------

std::set<std::string> FileStore::requiredMutationDirectoryPaths(
    const std::set<std::string>& authorityPaths, const std::string& transactionID,
    bool needsTombstones) {
    std::set<std::string> required;
    for (const std::string& path : authorityPaths) {
        for (std::string& prefix : mutationDirectoryPrefixes(path))
            required.insert(prefix);
    }
    if (needsTombstones) {
        required.insert(std::string(tombstoneDirectoryName));
        required.insert(std::string(tombstoneDirectoryName) + "/" + transactionID);
    }
    return required;
}

std::optional<std::map<std::string, FileStore::StableRootIdentity>>
FileStore::prepareMutationDirectoryClaims(const std::string& deckPath,
                                          const StableRootIdentity& root,
                                          const std::set<std::string>& authorityPaths,
                                          const std::set<std::string>& creatablePaths,
                                          const std::string& transactionID, bool needsTombstones,
                                          const MutationRootAuthority& authority,
                                          const std::set<std::string>& establishingParents) {
    const std::set<std::string> required =
        requiredMutationDirectoryPaths(authorityPaths, transactionID, needsTombstones);
    const std::string tombstones(tombstoneDirectoryName);
    const std::string transactionTombstones = tombstones + "/" + transactionID;

    std::set<std::string> privateDirectories;
    for (const std::string& path : authorityPaths) {
        if (!FileStore::FeedbackFile::record(path)) continue;
        for (std::string& prefix : mutationDirectoryPrefixes(path)) {
            if (FileStore::privateDirectory(prefix)) privateDirectories.insert(prefix);
        }
    }

    std::set<std::string> creatable;
    for (const std::string& path : creatablePaths) {
        std::vector<std::string> prefixes = mutationDirectoryPrefixes(path);
        if (platform::pathComponents(path).size() == 2 && prefixes.front() == "assets") {
            creatable.insert("assets");
        }
        if (FileStore::FeedbackFile::record(path)) {
            creatable.insert(prefixes.begin(), prefixes.end());
        }
        for (const std::string& parent : establishingParents) {
            if (std::find(prefixes.begin(), prefixes.end(), parent) != prefixes.end() &&
                FileStore::isSafeMutationTarget(parent)) {
                creatable.insert(parent);
            }
        }
    }
    if (needsTombstones) {
        creatable.insert(tombstones);
        creatable.insert(transactionTombstones);
    }

    if (authority.deckPath() != deckPath || !(authority.root() == root)) return std::nullopt;
    if (!FileStore::pendingHistoryRootStillBound(deckPath, authority.descriptor(), root)) {
        return std::nullopt;
    }
    auto duplicate = fs::duplicate(authority.descriptor());
    if (!duplicate || !FileStore::pendingHistoryRootStillBound(deckPath, duplicate->get(), root)) {
        return std::nullopt;
    }

    // Every descriptor opened here closes when this returns; only identities leave.
    std::vector<fs::UniqueFd> owned;
    std::map<std::string, int> descriptors{{"", duplicate->get()}};
    owned.push_back(std::move(*duplicate));
    std::map<std::string, StableRootIdentity> claims;

    std::vector<std::string> order(required.begin(), required.end());
    std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        return mutationDirectoryPathOrder(a, b);
    });
    for (const std::string& d : order) {
        auto parent = mutationParentDirectory(d);
        auto leaf = mutationLeafName(d);
        if (!parent || !leaf) return std::nullopt;
        auto parentFd = descriptors.find(*parent);
        if (parentFd == descriptors.end()) return std::nullopt;
        auto status = fs::statAt(parentFd->second, *leaf);
        if (!status) {
            if (status.error().code != ENOENT || !creatable.contains(d)) return std::nullopt;
            const bool privateMode = isTombstoneClaim(d) || privateDirectories.contains(d);
            auto made = fs::mkdirAt(parentFd->second, *leaf, privateMode ? 0700 : 0777);
            if (!made && made.error().code != EEXIST) return std::nullopt;
            status = fs::statAt(parentFd->second, *leaf);
            if (!status) return std::nullopt;
        }
        if (!status->isDirectory()) return std::nullopt;
        auto fd = storeio::openDirectoryAt(parentFd->second, *leaf);
        if (!fd) return std::nullopt;
        auto opened = fs::fstat(fd->get());
        if (!opened || !opened->isDirectory() || !storeio::sameNode(*opened, *status)) {
            return std::nullopt;
        }
        descriptors[d] = fd->get();
        claims[d] = StableRootIdentity{opened->device, opened->inode};
        const int dirFd = fd->get();
        owned.push_back(std::move(*fd));
        if (privateDirectories.contains(d)) {
            auto stillBound = [&] {
                return mutationDescriptorTreeStillBound(deckPath, root, claims, descriptors);
            };
            if (!FileStore::normalizeFeedbackMode(dirFd, *opened, 0700, stillBound)) {
                return std::nullopt;
            }
        }
    }
    if (!mutationDescriptorTreeStillBound(deckPath, root, claims, descriptors)) return std::nullopt;
    return claims;
}

bool FileStore::mutationDescriptorTreeStillBound(
    const std::string& deckPath, const StableRootIdentity& root,
    const std::map<std::string, StableRootIdentity>& claims,
    const std::map<std::string, int>& descriptors) {
    auto rootFd = descriptors.find("");
    if (rootFd == descriptors.end()) return false;
    if (!FileStore::pendingHistoryRootStillBound(deckPath, rootFd->second, root)) return false;
    for (const auto& [d, identity] : claims) {
        auto parent = mutationParentDirectory(d);
        auto leaf = mutationLeafName(d);
        if (!parent || !leaf) return false;
        auto parentFd = descriptors.find(*parent);
        auto ownFd = descriptors.find(d);
        if (parentFd == descriptors.end() || ownFd == descriptors.end()) return false;
        auto byName = fs::statAt(parentFd->second, *leaf);
        auto byDescriptor = fs::fstat(ownFd->second);
        if (!byName || !byDescriptor || !byName->isDirectory() || !byDescriptor->isDirectory()) {
            return false;
        }
        if (byDescriptor->device != identity.device || byDescriptor->inode != identity.inode ||
            !storeio::sameNode(*byName, *byDescriptor)) {
            return false;
        }
    }
    return true;
}

// ---- Files through a session ------------------------------------------------------------------

std::optional<FileStore::StableMutationRegularIdentity> FileStore::stableMutationRegularIdentity(
    std::string_view path, const MutationDirectorySession& session) {
    auto parent = FileStore::mutationParentDescriptor(path, session);
    if (!parent) return std::nullopt;
    const auto& [dirFd, leaf] = *parent;
    auto byName = fs::statAt(dirFd, leaf);
    if (!byName || !byName->isRegular()) return std::nullopt;
    auto fd = fs::openAt(dirFd, leaf, O_RDONLY);
    if (!fd) return std::nullopt;
    auto first = fs::fstat(fd->get());
    if (!first || !first->isRegular() || !storeio::sameNode(*first, *byName)) return std::nullopt;
    auto digest = storeio::hashOpenFile(fd->get(), *first);
    if (!digest) return std::nullopt;
    auto second = fs::fstat(fd->get());
    auto nameAgain = fs::statAt(dirFd, leaf);
    if (!second || !nameAgain || !FileStore::sameStableRegularStat(*first, *second) ||
        !FileStore::sameStableRegularStat(*first, *nameAgain)) {
        return std::nullopt;
    }
    return StableMutationRegularIdentity{second->device,
                                         second->inode,
                                         *digest,
                                         storeio::permissionBits(*second),
                                         second->size,
                                         second->modified.seconds,
                                         second->modified.nanoseconds};
}

std::optional<FileStore::StableRootIdentity> FileStore::stableMutationRegularNodeIdentity(
    std::string_view path, const MutationDirectorySession& session) {
    auto parent = FileStore::mutationParentDescriptor(path, session);
    if (!parent) return std::nullopt;
    const auto& [dirFd, leaf] = *parent;
    auto first = fs::statAt(dirFd, leaf);
    if (!first || !first->isRegular()) return std::nullopt;
    // O_PATH: the node is only looked at, so no read access is needed.
    auto fd = fs::openAt(dirFd, leaf, O_PATH);
    if (!fd) return std::nullopt;
    auto opened = fs::fstat(fd->get());
    auto second = fs::statAt(dirFd, leaf);
    if (!opened || !second || !second->isRegular() || !storeio::sameNode(*opened, *first) ||
        !storeio::sameNode(*second, *first)) {
        return std::nullopt;
    }
    return StableRootIdentity{first->device, first->inode};
}

bool FileStore::mutationStatMatchesIdentity(const fs::FileStatus& status,
                                            const StableMutationRegularIdentity& identity) {
    return status.isRegular() && status.device == identity.device &&
           status.inode == identity.inode &&
           storeio::permissionBits(status) == identity.permissions &&
           status.size == identity.byteCount &&
           status.modified.seconds == identity.modifiedSeconds &&
           status.modified.nanoseconds == identity.modifiedNanoseconds;
}

FileStore::PreparedFileKind FileStore::mutationFileKind(std::string_view path,
                                                        const MutationDirectorySession& session) {
    auto parent = FileStore::mutationParentDescriptor(path, session);
    if (!parent) return PreparedFileKind::other;
    auto status = fs::statAt(parent->first, parent->second);
    if (!status) {
        return status.error().code == ENOENT ? PreparedFileKind::missing : PreparedFileKind::other;
    }
    return status->isRegular() ? PreparedFileKind::regular : PreparedFileKind::other;
}

std::optional<platform::Bytes> FileStore::mutationRegularData(
    std::string_view path, MaximumCount maximumCount, const MutationDirectorySession& session) {
    if (maximumCount.value < 0) return std::nullopt;
    auto parent = FileStore::mutationParentDescriptor(path, session);
    if (!parent) return std::nullopt;
    const auto& [dirFd, leaf] = *parent;
    auto byName = fs::statAt(dirFd, leaf);
    if (!byName || !byName->isRegular() || byName->size > maximumCount.value) return std::nullopt;
    auto fd = fs::openAt(dirFd, leaf, O_RDONLY);
    if (!fd) return std::nullopt;
    auto first = fs::fstat(fd->get());
    if (!first || !FileStore::sameStableRegularStat(*byName, *first)) return std::nullopt;
    auto data = fs::readAll(fd->get(), static_cast<std::size_t>(maximumCount.value));
    if (!data) return std::nullopt;
    auto after = fs::fstat(fd->get());
    auto nameAfter = fs::statAt(dirFd, leaf);
    if (!after || !nameAfter || !FileStore::sameStableRegularStat(*first, *after) ||
        !FileStore::sameStableRegularStat(*first, *nameAfter) ||
        static_cast<std::int64_t>(data->size()) != first->size) {
        return std::nullopt;
    }
    return std::move(*data);
}

std::optional<platform::Bytes> FileStore::mutationRegularData(
    std::string_view path, ExactCount exactCount, const MutationDirectorySession& session) {
    auto data = mutationRegularData(path, MaximumCount{exactCount.value}, session);
    if (!data || static_cast<std::int64_t>(data->size()) != exactCount.value) return std::nullopt;
    return data;
}

// ---- Renames and durability -------------------------------------------------------------------

int FileStore::renameMutationExclusive(std::string_view source, std::string_view destination,
                                       const MutationDirectorySession& session) {
    auto from = FileStore::mutationParentDescriptor(source, session);
    auto to = FileStore::mutationParentDescriptor(destination, session);
    if (!from || !to) return EINVAL;
    auto moved = fs::renameExclusive(from->first, from->second, to->first, to->second);
    if (moved) return 0;
    if (fs::isUnsupported(moved.error())) DeckVolumeSupport::noteRefused(to->first);
    return moved.error().code;
}

int FileStore::renameMutationReplacing(std::string_view source, std::string_view destination,
                                       const MutationDirectorySession& session) {
    auto from = FileStore::mutationParentDescriptor(source, session);
    auto to = FileStore::mutationParentDescriptor(destination, session);
    if (!from || !to) return EINVAL;
    auto moved = fs::renameAt(from->first, from->second, to->first, to->second);
    return moved ? 0 : moved.error().code;
}

bool FileStore::durablySyncMutationNamespaces(const MutationDirectorySession& session,
                                              const std::string& transactionID) {
    std::set<int> synced;
    for (const auto& [path, fd] : session.descriptors) {  // std::map: "" (the deck) first
        if (!synced.insert(fd).second) continue;
        if (!FileStore::operationWALBarrier(
                fd, FileStore::OperationWALCheckpoint::mutationMovementNamespace, transactionID)) {
            return false;
        }
    }
    return true;
}

// ---- Exact removal ----------------------------------------------------------------------------

void FileStore::removeExactMutationFile(std::string_view path,
                                        const StableMutationRegularIdentity& identity,
                                        const MutationDirectorySession& session) {
    if (mutationFileKind(path, session) != PreparedFileKind::regular) return;
    if (!FileStore::mutationRegularIdentityMatches(path, identity, session)) return;
    auto parent = FileStore::mutationParentDescriptor(path, session);
    if (parent) (void)fs::unlinkAt(parent->first, parent->second);
}

void FileStore::removeExactMutationFile(std::string_view path,
                                        const StableRootIdentity& unprovenIdentity,
                                        const MutationDirectorySession& session) {
    if (mutationFileKind(path, session) != PreparedFileKind::regular) return;
    auto node = stableMutationRegularNodeIdentity(path, session);
    if (!node || !(*node == unprovenIdentity)) return;
    auto parent = FileStore::mutationParentDescriptor(path, session);
    if (parent) (void)fs::unlinkAt(parent->first, parent->second);
}

bool FileStore::retireExactMutationPrivateFile(std::string_view path,
                                               const StableMutationRegularIdentity& identity,
                                               const MutationDirectorySession& session) {
    auto parent = FileStore::mutationParentDescriptor(path, session);
    if (!parent) return true;
    const auto& [dirFd, leaf] = *parent;
    auto status = fs::statAt(dirFd, leaf);
    if (!status) return status.error().code == ENOENT;
    if (!status->isRegular() || status->device != identity.device ||
        status->inode != identity.inode ||
        !FileStore::mutationRegularIdentityMatches(path, identity, session)) {
        return true;  // something else holds the name; it is not ours to remove
    }
    if (fs::unlinkAt(dirFd, leaf)) return true;
    auto again = fs::statAt(dirFd, leaf);
    if (!again) return again.error().code == ENOENT;
    if (!again->isRegular()) return true;
    if (again->device == status->device && again->inode == status->inode) {
        return !FileStore::mutationRegularIdentityMatches(path, identity, session);
    }
    return true;
}

}  // namespace dudodozo
