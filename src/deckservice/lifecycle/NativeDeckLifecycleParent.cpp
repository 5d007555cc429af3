// Parent authority and the two publication locks.
#include <algorithm>
#include <map>

#include <fcntl.h>

#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/FsInspect.h"
#include "platform/FsTree.h"
#include "platform/Paths.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

namespace fs = platform::fs;
using Failure = NativeDeckLifecycleFailure;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY;

bool ownerControlled(const fs::FileStatus& status) {
    return status.isDirectory() && status.owner == fs::effectiveUserId() &&
           (status.mode & 0022) == 0;
}

// Opens or creates the lock file in the folder and takes it, after proving it one app-owned
// regular file with one link.
NativeDeckLifecycleResult<fs::FileLock> lockFile(int folder, const std::string& leaf,
                                                 const std::string& openFailure,
                                                 const std::string& checkFailure) {
    auto fd = fs::openAt(folder, leaf, O_RDWR | O_CREAT, 0600);
    if (!fd)
        return lifecycleFailure(Failure::recovery(openFailure + fs::errorText(fd.error().code)));
    auto byDescriptor = fs::fstat(fd->get());
    auto byName = fs::statAt(folder, leaf);
    if (!byDescriptor || !byName || !byDescriptor->isRegular() || !byName->isRegular() ||
        byDescriptor->device != byName->device || byDescriptor->inode != byName->inode ||
        byDescriptor->owner != fs::effectiveUserId() || byDescriptor->linkCount != 1 ||
        !fs::fchmod(fd->get(), 0600))
        return lifecycleFailure(Failure::recovery(checkFailure));
    auto lock = fs::FileLock::acquire(std::move(*fd), fs::LockMode::exclusive, fs::LockWait::block);
    if (!lock) return lifecycleFailure(Failure::recovery(checkFailure));
    return std::move(*lock);
}

}  // namespace

NativeDeckLifecycleResult<std::string> canonicalDirectory(
    const std::string& path, const NativeDeckLifecycleFailure& failure) {
    std::string expanded = platform::paths::expandTilde(path);
    if (expanded.empty() || expanded.find('\0') != std::string::npos)
        return lifecycleFailure(failure);
    auto real = fs::realPath(expanded);
    if (!real) return lifecycleFailure(failure);
    auto status = fs::statAt(AT_FDCWD, *real);
    if (!status || !status->isDirectory()) return lifecycleFailure(failure);
    return std::move(*real);
}

NativeDeckLifecycleResult<OpenParent> openParent(const std::string& path) {
    auto canonical = canonicalDirectory(
        path, Failure::unsafeParent("the deck parent is not one real directory"));
    if (!canonical) return std::unexpected(canonical.error());
    auto fd = fs::open(*canonical, kDirectoryFlags);
    if (!fd) {
        return lifecycleFailure(Failure::unsafeParent("cannot open the deck parent: " +
                                                      fs::errorText(fd.error().code)));
    }
    auto status = fs::fstat(fd->get());
    if (!status || !ownerControlled(*status)) {
        return lifecycleFailure(
            Failure::unsafeParent("the deck parent must be one owner-controlled directory"));
    }
    OpenParent parent;
    parent.identity = {*canonical, status->device, status->inode};
    parent.descriptor = std::move(*fd);
    return parent;
}

NativeDeckLifecycleResult<NativeDeckParentAuthority> captureParentAuthority(
    const std::string& parentRoot) {
    auto parent = openParent(parentRoot);
    if (!parent) return std::unexpected(parent.error());
    return parent->identity.authority();
}

NativeDeckLifecycleResult<NativeDeckParentInspection> inspectRecoveryParentAuthority(
    const NativeDeckParentAuthority& authority) {
    using Inspection = NativeDeckParentInspection;
    using Cause = NativeDeckParentBlockCause;
    if (!authority.isWellFormed())
        return lifecycleFailure(
            Failure::recovery("the remembered publication parent path is invalid"));
    auto status = fs::statAt(AT_FDCWD, authority.path);
    if (status) {
        if (!status->isDirectory()) return Inspection::blocked(Cause::identityChanged);
        auto captured = captureParentAuthority(authority.path);
        if (!captured) return Inspection::blocked(Cause::unavailable);
        if (*captured == authority) return Inspection::present();
        return Inspection::blocked(Cause::identityChanged);
    }
    if (status.error().code != ENOENT) return Inspection::blocked(Cause::unavailable);
    std::string ancestor = fs::deletingLastComponent(authority.path);
    for (;;) {
        if (ancestor == "/" || ancestor.empty()) return Inspection::blocked(Cause::unavailable);
        auto found = fs::statAt(AT_FDCWD, ancestor);
        if (found) {
            if (!found->isDirectory()) return Inspection::blocked(Cause::identityChanged);
            auto real = fs::realPath(ancestor);
            if (!real || *real != ancestor) return Inspection::blocked(Cause::identityChanged);
            return Inspection::missing();
        }
        if (found.error().code != ENOENT) return Inspection::blocked(Cause::unavailable);
        ancestor = fs::deletingLastComponent(ancestor);
    }
}

NativeDeckLifecycleResult<NativeDeckParentAvailability> observeParentAuthority(
    const NativeDeckParentAuthority& authority) {
    auto inspection = inspectRecoveryParentAuthority(authority);
    if (!inspection) return std::unexpected(inspection.error());
    switch (inspection->kind) {
        case NativeDeckParentInspection::Kind::present:
            return NativeDeckParentAvailability::present;
        case NativeDeckParentInspection::Kind::missing:
            return NativeDeckParentAvailability::missing;
        case NativeDeckParentInspection::Kind::blocked:
            break;
    }
    return lifecycleFailure(
        Failure::recovery("the remembered publication parent changed or is unavailable"));
}

NativeDeckLifecycleResult<std::vector<NativeDeckParentAuthority>>
validateRecoveryParentAvailability(std::vector<NativeDeckParentAuthority> authorities) {
    std::stable_sort(authorities.begin(), authorities.end(),
                     [](const auto& a, const auto& b) { return pathLess(a.path, b.path); });
    std::map<std::string, NativeDeckParentAuthority> seen;
    std::vector<NativeDeckParentAuthority> present;
    for (const NativeDeckParentAuthority& authority : authorities) {
        auto earlier = seen.find(authority.path);
        if (earlier != seen.end()) {
            if (earlier->second == authority) continue;
            return lifecycleFailure(
                Failure::recovery("one recovery parent has conflicting remembered identities"));
        }
        seen.emplace(authority.path, authority);
        auto inspection = inspectRecoveryParentAuthority(authority);
        if (!inspection) return std::unexpected(inspection.error());
        if (inspection->kind == NativeDeckParentInspection::Kind::present)
            present.push_back(authority);
    }
    return present;
}

NativeDeckLifecycleResult<std::vector<NativeDeckRecoveryParentAdmission>>
recoveryParentAdmissionSnapshot(const RecoveryParentsSupplier& parents,
                                const RecoveryAdmissionsSupplier& admissions) {
    if (parents && admissions)
        return lifecycleFailure(
            Failure::recovery("the deck recovery inventory was supplied twice"));
    if (admissions) return admissions();
    std::vector<NativeDeckRecoveryParentAdmission> made;
    if (!parents) return made;
    auto authorities = parents();
    if (!authorities) return std::unexpected(authorities.error());
    for (NativeDeckParentAuthority& authority : *authorities)
        made.push_back(NativeDeckRecoveryParentAdmission::make(std::move(authority), std::nullopt));
    return made;
}

NativeDeckLifecycleResult<fs::FileLock> acquireRegistryLifecycleLock(
    const std::string& registryPath) {
    std::string standardized = platform::paths::standardize(registryPath);
    std::string leaf = fs::lastComponent(standardized);
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos ||
        registryPath.find('\0') != std::string::npos || standardized == "/")
        return lifecycleFailure(
            Failure::recovery("the native lifecycle registry lock path is invalid"));
    std::string folder = fs::deletingLastComponent(standardized);
    if (folder.empty()) folder = ".";
    auto canonical = canonicalDirectory(
        folder, Failure::recovery("the native lifecycle registry directory is unavailable"));
    if (!canonical) return std::unexpected(canonical.error());
    auto fd = fs::open(*canonical, kDirectoryFlags);
    if (!fd) {
        return lifecycleFailure(
            Failure::recovery("cannot open the native lifecycle registry directory: " +
                              fs::errorText(fd.error().code)));
    }
    auto status = fs::fstat(fd->get());
    if (!status || !ownerControlled(*status)) {
        return lifecycleFailure(
            Failure::recovery("the native lifecycle registry directory is not owner-controlled"));
    }
    return lockFile(fd->get(), leaf + std::string(kRegistryLockSuffix),
                    "cannot open the registry-global publication lock: ",
                    "the registry-global publication lock is not one app-owned regular file");
}

NativeDeckLifecycleResult<fs::FileLock> acquireParentLock(const OpenParent& parent) {
    return lockFile(parent.fd(), std::string(kParentLockLeaf),
                    "cannot open the native publication lock: ",
                    "the native publication lock is not one app-owned regular file");
}

NativeDeckLifecycleResult<void> withMissingRecoveryClaimDismissalLock(
    const std::string& registryPath, const std::function<NativeDeckLifecycleResult<void>()>& body) {
    auto lock = acquireRegistryLifecycleLock(registryPath);
    if (!lock) return std::unexpected(lock.error());
    auto result = body();
    lock->release();
    return result;
}

}  // namespace dudodozo::NativeDeckLifecycle
