#include "store/deck/DeckSessionLease.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;
using Failure = DeckSessionLeaseFailure;

constexpr std::uint32_t kGroupOrOtherWrite = 0022;

std::string text(const platform::Error& error) {
    return fs::errorText(error.code);
}

bool ownerControlledDirectory(const fs::FileStatus& status) {
    return status.isDirectory() && status.owner == fs::effectiveUserId() &&
           (status.mode & kGroupOrOtherWrite) == 0;
}

bool ownedSingleRegular(const fs::FileStatus& status) {
    return status.isRegular() && status.owner == fs::effectiveUserId() && status.linkCount == 1;
}

struct OpenedRoot {
    DeckSessionRootIdentity identity;
    fs::UniqueFd fd;
};

DeckSessionResult<OpenedRoot> openCanonicalRoot(const std::string& deckPath) {
    if (deckPath.empty() || deckPath.find('\0') != std::string::npos) {
        return std::unexpected(Failure::invalidRoot("the selected deck path is invalid"));
    }
    auto resolved = fs::realPath(deckPath);
    if (!resolved) {
        return std::unexpected(Failure::invalidRoot("cannot resolve the canonical deck root: " +
                                                    text(resolved.error())));
    }
    auto fd = fs::open(*resolved, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return std::unexpected(
            Failure::invalidRoot("cannot open the canonical deck root: " + text(fd.error())));
    }
    auto opened = fs::fstat(fd->get());
    auto named = fs::statAt(AT_FDCWD, *resolved);
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != named->device || opened->inode != named->inode) {
        return std::unexpected(
            Failure::invalidRoot("the canonical deck root is not one stable real directory"));
    }
    OpenedRoot root;
    root.identity.device = opened->device;
    root.identity.inode = opened->inode;
    root.identity.canonicalRoot = *resolved;
    root.identity.canonicalPathSHA256 = platform::sha256Hex(std::string_view(*resolved));
    root.fd = std::move(*fd);
    return root;
}

// The folder that must exist already and the components to create below it, in order.
struct StateDirectoryRecipe {
    std::string parent;
    std::vector<std::string> components;
};

DeckSessionResult<StateDirectoryRecipe> stateDirectoryRecipe() {
    const char* configured = std::getenv("DUDODOZO_SESSION_LEASE_ROOT");
    if (configured != nullptr && configured[0] != '\0') {
        std::string path = platform::paths::standardize(platform::paths::expandTilde(configured));
        std::size_t slash = path.rfind('/');
        std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        if (last.empty() || last == "." || last == "..") {
            return std::unexpected(Failure::unsafeStateDirectory(
                "DUDODOZO_SESSION_LEASE_ROOT must name a directory below an existing parent"));
        }
        std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
        return StateDirectoryRecipe{parent, {last}};
    }
    auto support = platform::paths::applicationSupport();
    if (!support) {
        return std::unexpected(
            Failure::unsafeStateDirectory("the user Application Support directory is unavailable"));
    }
    return StateDirectoryRecipe{*support, {"Dudodozo", "session-leases", "v1"}};
}

DeckSessionResult<fs::UniqueFd> openStateDirectory(const StateDirectoryRecipe& recipe) {
    auto current = fs::openAt(AT_FDCWD, recipe.parent, O_RDONLY | O_DIRECTORY);
    if (!current) {
        return std::unexpected(Failure::unsafeStateDirectory(
            "cannot open the deck-session state parent: " + text(current.error())));
    }
    auto parentStatus = fs::fstat(current->get());
    if (!parentStatus || !ownerControlledDirectory(*parentStatus)) {
        return std::unexpected(Failure::unsafeStateDirectory(
            "deck-session state parent must be an owner-controlled real directory"));
    }
    fs::UniqueFd folder = std::move(*current);
    for (const std::string& component : recipe.components) {
        if (auto made = fs::mkdirAt(folder.get(), component, 0700);
            !made && made.error().code != EEXIST) {
            return std::unexpected(Failure::unsafeStateDirectory(
                "cannot create deck-session state: " + text(made.error())));
        }
        auto next = fs::openAt(folder.get(), component, O_RDONLY | O_DIRECTORY);
        if (!next) {
            return std::unexpected(Failure::unsafeStateDirectory(
                "cannot open deck-session state safely: " + text(next.error())));
        }
        auto status = fs::fstat(next->get());
        if (!status || !ownerControlledDirectory(*status)) {
            return std::unexpected(Failure::unsafeStateDirectory(
                "deck-session state must be an owner-controlled real directory"));
        }
        folder = std::move(*next);
    }
    return folder;
}

DeckSessionResult<> validateLockBinding(int directoryFD, const std::string& name, int lockFD) {
    auto held = fs::fstat(lockFD);
    auto named = fs::statAt(directoryFD, name);
    if (!held || !named || !ownedSingleRegular(*held) || !ownedSingleRegular(*named) ||
        held->device != named->device || held->inode != named->inode) {
        return std::unexpected(Failure::lockPathReplaced());
    }
    return {};
}

DeckSessionResult<> validateRootBinding(const DeckSessionRootIdentity& identity, int rootFD) {
    auto opened = fs::fstat(rootFD);
    auto named = fs::statAt(AT_FDCWD, identity.canonicalRoot);
    if (!opened || !named || !opened->isDirectory() || !named->isDirectory() ||
        opened->device != identity.device || opened->inode != identity.inode ||
        named->device != identity.device || named->inode != identity.inode) {
        return std::unexpected(Failure::rootChanged());
    }
    return {};
}

}  // namespace

std::string DeckSessionLeaseFailure::code() const {
    switch (kind) {
        case Kind::invalidRoot:
        case Kind::unsafeStateDirectory:
        case Kind::unsafeLockEntry:
            return "deck-session-unavailable";
        case Kind::heldByAnotherProcess:
            return "deck-session-busy";
        case Kind::rootChanged:
            return "deck-session-root-changed";
        case Kind::lockPathReplaced:
            return "deck-session-lock-replaced";
    }
    return "deck-session-unavailable";
}

std::string DeckSessionLeaseFailure::description() const {
    switch (kind) {
        case Kind::heldByAnotherProcess:
            return "another cooperating writer still owns this deck session";
        case Kind::rootChanged:
            return "the selected canonical deck root changed while its session was opening";
        case Kind::lockPathReplaced:
            return "the deck session lock path no longer names the locked inode";
        default:
            return message;
    }
}

DeckSessionLease::DeckSessionLease(DeckSessionRootIdentity root, std::string lockPath,
                                   fs::UniqueFd rootFD, fs::UniqueFd directoryFD,
                                   fs::UniqueFd lockFD)
    : root_(std::move(root)),
      lockPath_(std::move(lockPath)),
      lockName_(root_.canonicalPathSHA256 + ".lock"),
      rootFD_(std::move(rootFD)),
      directoryFD_(std::move(directoryFD)),
      lockFD_(std::move(lockFD)) {}

DeckSessionLease::~DeckSessionLease() {
    release();
}

DeckSessionResult<std::shared_ptr<DeckSessionLease>> DeckSessionLease::acquire(
    const std::string& deckPath, const std::optional<std::string>& expectedCanonicalPathSHA256) {
    auto root = openCanonicalRoot(deckPath);
    if (!root) return std::unexpected(root.error());
    if (expectedCanonicalPathSHA256 &&
        *expectedCanonicalPathSHA256 != root->identity.canonicalPathSHA256) {
        return std::unexpected(Failure::rootChanged());
    }
    auto recipe = stateDirectoryRecipe();
    if (!recipe) return std::unexpected(recipe.error());
    auto directory = openStateDirectory(*recipe);
    if (!directory) return std::unexpected(directory.error());

    // No link is followed at the lock name, so only the inode proved below is ever locked or
    // has its mode set.
    const std::string name = root->identity.canonicalPathSHA256 + ".lock";
    auto lock = fs::openAt(directory->get(), name, O_RDWR | O_CREAT, 0600);
    if (!lock) {
        return std::unexpected(
            Failure::unsafeLockEntry("cannot open the deck session lock: " + text(lock.error())));
    }
    auto status = fs::fstat(lock->get());
    if (!status || !ownedSingleRegular(*status)) {
        return std::unexpected(Failure::unsafeLockEntry(
            "the deck session lock must be one owner-controlled regular inode"));
    }
    if (auto moded = fs::fchmod(lock->get(), 0600); !moded) {
        return std::unexpected(Failure::unsafeLockEntry(
            "cannot normalize the deck session lock mode: " + text(moded.error())));
    }
    if (auto locked = fs::flock(lock->get(), fs::LockMode::exclusive, fs::LockWait::dontBlock);
        !locked) {
        if (fs::isWouldBlock(locked.error())) {
            return std::unexpected(Failure::heldByAnotherProcess());
        }
        return std::unexpected(Failure::unsafeLockEntry("cannot acquire the deck session lock: " +
                                                        text(locked.error())));
    }
    auto bound = validateLockBinding(directory->get(), name, lock->get());
    if (bound) bound = validateRootBinding(root->identity, root->fd.get());
    if (!bound) {
        (void)fs::unlock(lock->get());
        return std::unexpected(bound.error());
    }
    std::string folder = recipe->parent == "/" ? "" : recipe->parent;  // "/x" rather than "//x"
    for (const std::string& component : recipe->components)
        folder += "/" + component;
    return std::shared_ptr<DeckSessionLease>(
        new DeckSessionLease(std::move(root->identity), folder + "/" + name, std::move(root->fd),
                             std::move(*directory), std::move(*lock)));
}

DeckSessionResult<> DeckSessionLease::validateRootAndLockPath(
    const std::optional<std::string>& expectedCanonicalPathSHA256) const {
    std::lock_guard guard(stateLock_);
    return validateLocked(expectedCanonicalPathSHA256);
}

DeckSessionResult<> DeckSessionLease::validateLocked(
    const std::optional<std::string>& expected) const {
    if (!lockFD_.valid()) return std::unexpected(Failure::lockPathReplaced());
    if (expected && *expected != root_.canonicalPathSHA256) {
        return std::unexpected(Failure::rootChanged());
    }
    if (auto bound = validateRootBinding(root_, rootFD_.get()); !bound) return bound;
    return validateLockBinding(directoryFD_.get(), lockName_, lockFD_.get());
}

void DeckSessionLease::release() {
    std::lock_guard guard(stateLock_);
    if (!lockFD_.valid()) return;
    (void)fs::unlock(lockFD_.get());
    lockFD_.reset();
    directoryFD_.reset();
    rootFD_.reset();
}

bool DeckSessionLease::isReleased() const {
    std::lock_guard guard(stateLock_);
    return !lockFD_.valid();
}

}  // namespace dudodozo
