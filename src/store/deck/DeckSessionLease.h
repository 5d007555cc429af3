// DeckSessionLease: the one-writer lock of a deck folder across every running copy of the
// application. The writer holds an exclusive advisory lock on a lock file that lives outside the
// deck, in an owner-only state folder, named after the SHA-256 of the deck's canonical path. The
// lease keeps descriptors on the deck root, the state folder and the lock file for as long as it
// lives and re-proves on demand that the root is still the same directory at the same path and
// that the lock path still names the locked file.
//
// The state folder is $DUDODOZO_SESSION_LEASE_ROOT when that is set and non-empty (its parent
// must exist; only the last component is created), else "Dudodozo/session-leases/v1" below the
// user's application-support folder (platform::paths, which creates that folder owner-only).
// Nothing is ever written into the deck folder, and the lock file is never deleted.
//
// Thread safety: a lease is shared between threads (hold it in a shared_ptr; callers compare
// leases by identity). release, validateRootAndLockPath and commitReservedActivation exclude one
// another through the lease's own mutex, so a re-proof never runs on closed descriptors.
// Between processes the advisory lock is the only arbiter; acquisition never blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Fs.h"

namespace dudodozo {

// The deck root a lease was taken for.
struct DeckSessionRootIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string canonicalRoot;        // the deck path with every link and relative part resolved
    std::string canonicalPathSHA256;  // SHA-256 of canonicalRoot, 64 lowercase hex digits

    bool operator==(const DeckSessionRootIdentity&) const = default;
};

struct DeckSessionLeaseFailure {
    enum class Kind {
        invalidRoot,           // "deck-session-unavailable", the message
        unsafeStateDirectory,  // "deck-session-unavailable", the message
        unsafeLockEntry,       // "deck-session-unavailable", the message
        heldByAnotherProcess,  // "deck-session-busy"
        rootChanged,           // "deck-session-root-changed"
        lockPathReplaced,      // "deck-session-lock-replaced"
    };
    Kind kind = Kind::invalidRoot;
    std::string message;  // the payload of the first three kinds; empty otherwise

    static DeckSessionLeaseFailure invalidRoot(std::string message) {
        return {Kind::invalidRoot, std::move(message)};
    }
    static DeckSessionLeaseFailure unsafeStateDirectory(std::string message) {
        return {Kind::unsafeStateDirectory, std::move(message)};
    }
    static DeckSessionLeaseFailure unsafeLockEntry(std::string message) {
        return {Kind::unsafeLockEntry, std::move(message)};
    }
    static DeckSessionLeaseFailure heldByAnotherProcess() {
        return {Kind::heldByAnotherProcess, {}};
    }
    static DeckSessionLeaseFailure rootChanged() { return {Kind::rootChanged, {}}; }
    static DeckSessionLeaseFailure lockPathReplaced() { return {Kind::lockPathReplaced, {}}; }

    std::string code() const;
    std::string description() const;
    bool operator==(const DeckSessionLeaseFailure&) const = default;
};

template <class T = void>
using DeckSessionResult = std::expected<T, DeckSessionLeaseFailure>;

class DeckSessionLease {
  public:
    // Opens the deck's canonical root, prepares the state folder and takes the lock without
    // waiting. With an expected digest, a root whose canonical path has another digest is refused
    // before the state folder is touched.
    // On success the held lease. On failure a DeckSessionLeaseFailure (heldByAnotherProcess when
    // another open of the lock file, in this or another process, holds it); nothing stays open or
    // locked.
    static DeckSessionResult<std::shared_ptr<DeckSessionLease>> acquire(
        const std::string& deckPath,
        const std::optional<std::string>& expectedCanonicalPathSHA256 = std::nullopt);

    ~DeckSessionLease();
    DeckSessionLease(const DeckSessionLease&) = delete;
    DeckSessionLease& operator=(const DeckSessionLease&) = delete;

    const DeckSessionRootIdentity& root() const { return root_; }
    // The state folder, "/", the lock name.
    const std::string& lockPath() const { return lockPath_; }

    // Re-proves that the lease is held, that the root is still the same directory at its
    // canonical path (and, with an expected digest, that the digest matches), and that the lock
    // name still names the locked file.
    // On success nothing. On failure lockPathReplaced (released, or the lock file was replaced)
    // or rootChanged.
    DeckSessionResult<> validateRootAndLockPath(
        const std::optional<std::string>& expectedCanonicalPathSHA256 = std::nullopt) const;

    // Unlocks and closes all three descriptors. Idempotent; the destructor does the same.
    void release();

    bool isReleased() const;

    // Moves `lifetime` from pending to active without ever waiting: false when this lease's or
    // the lifetime's mutex is busy, when the lease is released, when the reservation was not made
    // for this lifetime and this lease, or when the lifetime is no longer pending.
    // Lifetime: DeckSessionLifetime<C>; Reservation: its PendingActivationReservation.
    template <class Lifetime, class Reservation>
    bool commitReservedActivation(Lifetime& lifetime, const Reservation& reservation);

  private:
    DeckSessionLease(DeckSessionRootIdentity root, std::string lockPath,
                     platform::fs::UniqueFd rootFD, platform::fs::UniqueFd directoryFD,
                     platform::fs::UniqueFd lockFD);

    DeckSessionResult<> validateLocked(const std::optional<std::string>& expected) const;

    const DeckSessionRootIdentity root_;
    const std::string lockPath_;
    const std::string lockName_;
    mutable std::mutex stateLock_;
    platform::fs::UniqueFd rootFD_;       // guarded by stateLock_
    platform::fs::UniqueFd directoryFD_;  // guarded by stateLock_
    platform::fs::UniqueFd lockFD_;       // guarded by stateLock_; invalid once released
};

template <class Lifetime, class Reservation>
bool DeckSessionLease::commitReservedActivation(Lifetime& lifetime,
                                                const Reservation& reservation) {
    std::unique_lock lease(stateLock_, std::try_to_lock);
    if (!lease.owns_lock()) return false;
    if (!lockFD_.valid()) return false;
    if (reservation.owner().get() != &lifetime) return false;
    if (reservation.lease().get() != this || lifetime.lease().get() != this) return false;
    return lifetime.tryActivatePending();
}

}  // namespace dudodozo
