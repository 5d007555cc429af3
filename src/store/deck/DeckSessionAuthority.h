// The session authority of a deck window and the tokens that asynchronous deck work carries.
//
// - DeckSessionLifetime<C>: the revocable token of one deck session (a context of type C and its
//   lease). Work captures it and calls validateCurrent() before each step; a revoked lifetime
//   fails every later step with lockPathReplaced.
// - DeckSessionAuthority<C>: the window's record of its deck session, a pending slot (a deck
//   being opened) and an active slot (the deck being edited). It stages, activates, cancels and
//   retires sessions. At most one slot is occupied; an occupied slot holds its context, lease and
//   lifetime together; the pending slot's lifetime is pending and the active slot's is active.
// - DeckSessionRetirementGate<C> and DeckSessionRetirement<C>: a retired session keeps its lease
//   until both the coordinator's queue and the web-chat exchange have drained, and only then
//   releases it, exactly once.
//
// C must be equality-comparable and copyable (the application uses DeckContext).
//
// Thread safety: the authority is a value used on the main thread only and has no lock.
// Lifetimes, reservations and retirements are shared with other queues; each guards its mutable
// state with its own mutex, and no operation holds one of these mutexes while it waits on another
// (the reserved activation only tries them).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "store/deck/DeckSessionLease.h"

namespace dudodozo {

template <class Context>
class DeckSessionLifetime {
  public:
    enum class State { pending, active, revoked };

    // A new lifetime starts pending.
    DeckSessionLifetime(Context context, std::shared_ptr<DeckSessionLease> lease)
        : context_(std::move(context)), root_(lease->root()), lease_(std::move(lease)) {}
    DeckSessionLifetime(const DeckSessionLifetime&) = delete;
    DeckSessionLifetime& operator=(const DeckSessionLifetime&) = delete;

    const Context& context() const { return context_; }
    const DeckSessionRootIdentity& root() const { return root_; }
    const std::shared_ptr<DeckSessionLease>& lease() const { return lease_; }

    State state() const {
        std::lock_guard guard(stateLock_);
        return state_;
    }

    // On success nothing: the lifetime is pending (respectively active) and its lease still holds
    // for its root. On failure lockPathReplaced for a state mismatch (also one that happened
    // while the lease was re-proved), or the lease's own failure.
    DeckSessionResult<> validatePending() const { return validate(State::pending); }
    DeckSessionResult<> validateCurrent() const { return validate(State::active); }

    // The authority's transitions.
    void revoke() {
        std::lock_guard guard(stateLock_);
        state_ = State::revoked;
    }
    bool activateIfPending() {
        std::lock_guard guard(stateLock_);
        if (state_ != State::pending) return false;
        state_ = State::active;
        return true;
    }
    // As activateIfPending, but false at once when the mutex is busy.
    bool tryActivatePending() {
        std::unique_lock guard(stateLock_, std::try_to_lock);
        if (!guard.owns_lock() || state_ != State::pending) return false;
        state_ = State::active;
        return true;
    }

  private:
    DeckSessionResult<> validate(State expected) const {
        if (state() != expected)
            return std::unexpected(DeckSessionLeaseFailure::lockPathReplaced());
        if (auto held = lease_->validateRootAndLockPath(root_.canonicalPathSHA256); !held) {
            return held;
        }
        if (state() != expected)
            return std::unexpected(DeckSessionLeaseFailure::lockPathReplaced());
        return {};
    }

    const Context context_;
    const DeckSessionRootIdentity root_;
    const std::shared_ptr<DeckSessionLease> lease_;
    mutable std::mutex stateLock_;
    State state_ = State::pending;
};

// A promise, made on the main thread, that a later activateReserved may move exactly this pending
// lifetime to active. Made only by DeckSessionAuthority.
template <class Context>
class PendingActivationReservation {
  public:
    PendingActivationReservation(std::shared_ptr<DeckSessionLifetime<Context>> owner,
                                 std::shared_ptr<DeckSessionLease> lease)
        : owner_(std::move(owner)), lease_(std::move(lease)) {}
    const std::shared_ptr<DeckSessionLifetime<Context>>& owner() const { return owner_; }
    const std::shared_ptr<DeckSessionLease>& lease() const { return lease_; }

  private:
    const std::shared_ptr<DeckSessionLifetime<Context>> owner_;
    const std::shared_ptr<DeckSessionLease> lease_;
};

// Decides when a retired session's lease may go: the coordinator's barrier has passed and the
// auxiliary (web-chat) work has finished.
template <class Context>
struct DeckSessionRetirementGate {
    std::optional<Context> pendingContext;
    bool barrierPassed = false;
    bool auxiliaryWorkPending = false;

    // True when the gate now holds `context` (it held nothing, or already held it); false when it
    // holds another context.
    bool begin(const Context& context, bool waitsForAuxiliaryWork) {
        if (pendingContext) {
            if (!(*pendingContext == context)) return false;
            auxiliaryWorkPending = auxiliaryWorkPending || waitsForAuxiliaryWork;
            return true;
        }
        pendingContext = context;
        barrierPassed = false;
        auxiliaryWorkPending = waitsForAuxiliaryWork;
        return true;
    }
    bool canRelease(const Context& context) const {
        return holds(context) && barrierPassed && !auxiliaryWorkPending;
    }
    bool passBarrier(const Context& context) {
        if (!holds(context)) return false;
        barrierPassed = true;
        return canRelease(context);
    }
    bool finishAuxiliaryWork(const Context& context) {
        if (!holds(context)) return false;
        auxiliaryWorkPending = false;
        return canRelease(context);
    }
    bool finish(const Context& context) {
        if (!canRelease(context)) return false;
        *this = DeckSessionRetirementGate();
        return true;
    }

  private:
    bool holds(const Context& context) const {
        return pendingContext && *pendingContext == context;
    }
};

// A retired session that still holds its lease until both acknowledgements have come, in either
// order and from any threads; the second one releases the lease, exactly once.
template <class Context>
class DeckSessionRetirement {
  public:
    DeckSessionRetirement(Context context, std::shared_ptr<DeckSessionLease> lease)
        : context_(std::move(context)), lease_(std::move(lease)) {
        gate_.begin(context_, true);
    }
    DeckSessionRetirement(const DeckSessionRetirement&) = delete;
    DeckSessionRetirement& operator=(const DeckSessionRetirement&) = delete;

    const Context& context() const { return context_; }
    const std::shared_ptr<DeckSessionLease>& lease() const { return lease_; }

    // The coordinator's queue has retired the deck's native service.
    void coordinatorDrained() { acknowledge(true); }
    // The web-chat exchange has retired its deck callbacks.
    void exchangeDrained() { acknowledge(false); }

    bool isFinished() const {
        std::lock_guard guard(stateLock_);
        return finished_;
    }

  private:
    void acknowledge(bool coordinator) {
        bool release = false;
        {
            std::lock_guard guard(stateLock_);
            if (finished_) return;
            if (coordinator) {
                gate_.passBarrier(context_);
            } else {
                gate_.finishAuxiliaryWork(context_);
            }
            release = gate_.finish(context_);
        }
        if (!release) return;
        lease_->release();
        std::lock_guard guard(stateLock_);
        finished_ = true;
    }

    const Context context_;
    const std::shared_ptr<DeckSessionLease> lease_;
    mutable std::mutex stateLock_;
    DeckSessionRetirementGate<Context> gate_;  // guarded by stateLock_
    bool finished_ = false;                    // guarded by stateLock_
};

template <class Context>
class DeckSessionAuthority {
  public:
    using Lifetime = DeckSessionLifetime<Context>;
    using Reservation = PendingActivationReservation<Context>;
    using Retirement = DeckSessionRetirement<Context>;

    DeckSessionAuthority() = default;

    const std::optional<Context>& pendingContext() const { return pendingContext_; }
    const std::optional<Context>& activeContext() const { return activeContext_; }
    const std::shared_ptr<DeckSessionLease>& pendingLease() const { return pendingLease_; }
    const std::shared_ptr<DeckSessionLease>& activeLease() const { return activeLease_; }
    const std::shared_ptr<Lifetime>& pendingLifetime() const { return pendingLifetime_; }
    const std::shared_ptr<Lifetime>& activeLifetime() const { return activeLifetime_; }

    // Fills the pending slot with the context, the lease and a new pending lifetime. False, with
    // nothing changed, while either slot is occupied, when the lease was taken for another root
    // or digest, or when it no longer re-proves.
    bool stage(const std::shared_ptr<DeckSessionLease>& lease, const Context& context,
               const std::string& canonicalRoot, const std::string& canonicalPathSHA256) {
        if (pendingContext_ || pendingLease_ || pendingLifetime_) return false;
        if (activeContext_ || activeLease_ || activeLifetime_) return false;
        if (!lease || lease->root().canonicalRoot != canonicalRoot ||
            lease->root().canonicalPathSHA256 != canonicalPathSHA256) {
            return false;
        }
        if (!lease->validateRootAndLockPath(canonicalPathSHA256)) return false;
        pendingContext_ = context;
        pendingLease_ = lease;
        pendingLifetime_ = std::make_shared<Lifetime>(context, lease);
        return true;
    }

    bool ownsPending(const Context& context) const {
        return pendingContext_ && *pendingContext_ == context && pendingLease_ &&
               pendingLifetime_ && !activeContext_ && !activeLease_ && !activeLifetime_;
    }

    bool validatePending(const Context& context, const std::string& canonicalRoot,
                         const std::string& canonicalPathSHA256) const {
        return pendingContext_ && *pendingContext_ == context &&
               holds(pendingLease_, canonicalRoot, canonicalPathSHA256);
    }

    // Withdraws the staged session of `context`: its lifetime is revoked and its lease released.
    void cancelPending(const Context& context) {
        if (!pendingContext_ || !(*pendingContext_ == context)) return;
        clearPending();
    }

    // Withdraws exactly the staged lifetime given. False when it is not the pending lifetime or
    // a session is active.
    bool cancelPending(const std::shared_ptr<Lifetime>& lifetime) {
        if (!pendingContext_ || activeContext_ || activeLease_ || activeLifetime_) return false;
        if (!lifetime || lifetime != pendingLifetime_ || !pendingLease_) return false;
        clearPending();
        return true;
    }

    // Moves the staged session to the active slot. False, with the slot still staged, when the
    // context is not the one staged or its lifetime no longer validates as pending.
    bool activate(const Context& context) {
        if (!ownsPending(context)) return false;
        if (!pendingLifetime_->validatePending()) return false;
        if (!pendingLifetime_->activateIfPending()) return false;
        moveToActive();
        return true;
    }

    // On success a reservation of the staged lifetime and its lease. On failure lockPathReplaced
    // (nothing staged for the context) or the lifetime's validation failure.
    DeckSessionResult<std::shared_ptr<Reservation>> prepareActivationReservation(
        const Context& context) {
        if (!ownsPending(context) || !(pendingLifetime_->context() == context)) {
            return std::unexpected(DeckSessionLeaseFailure::lockPathReplaced());
        }
        if (auto valid = pendingLifetime_->validatePending(); !valid) {
            return std::unexpected(valid.error());
        }
        return std::make_shared<Reservation>(pendingLifetime_, pendingLease_);
    }

    // Commits a reservation made earlier. False when the staged session is no longer the
    // reserved one or the lease's non-blocking commit declines.
    bool activateReserved(const std::shared_ptr<Reservation>& reservation) {
        if (!reservation || !pendingContext_) return false;
        if (activeContext_ || activeLease_ || activeLifetime_) return false;
        if (pendingLifetime_ != reservation->owner() || pendingLease_ != reservation->lease()) {
            return false;
        }
        if (!pendingLease_->commitReservedActivation(*pendingLifetime_, *reservation)) return false;
        moveToActive();
        return true;
    }

    bool validate(const Context& context, const std::string& canonicalRoot,
                  const std::string& canonicalPathSHA256) const {
        return activeContext_ && *activeContext_ == context &&
               holds(activeLease_, canonicalRoot, canonicalPathSHA256);
    }

    std::shared_ptr<Lifetime> capturePendingLifetime(const Context& context) const {
        if (!ownsPending(context) || !(pendingLifetime_->context() == context)) return nullptr;
        if (!pendingLifetime_->validatePending()) return nullptr;
        return pendingLifetime_;
    }

    std::shared_ptr<Lifetime> captureActiveLifetime(const Context& context) const {
        if (!activeContext_ || !(*activeContext_ == context) || !activeLifetime_) return nullptr;
        if (!(activeLifetime_->context() == context)) return nullptr;
        if (!activeLifetime_->validateCurrent()) return nullptr;
        return activeLifetime_;
    }

    // Revokes the session of `context` (active, or else staged) and hands its lease, still
    // held, to a retirement that waits for both drains. Absent, with nothing changed, when the
    // context is neither staged nor active.
    std::shared_ptr<Retirement> beginRetirement(const Context& context) {
        std::shared_ptr<Lifetime> lifetime;
        std::shared_ptr<DeckSessionLease> lease;
        if (activeContext_ && *activeContext_ == context && !pendingContext_ && activeLease_ &&
            activeLifetime_) {
            lifetime = activeLifetime_;
            lease = activeLease_;
        } else if (pendingContext_ && *pendingContext_ == context && !activeContext_ &&
                   pendingLease_ && pendingLifetime_) {
            lifetime = pendingLifetime_;
            lease = pendingLease_;
        } else {
            return nullptr;
        }
        lifetime->revoke();
        auto retirement = std::make_shared<Retirement>(context, lease);
        *this = DeckSessionAuthority();
        return retirement;
    }

    // Releases the active session of `context` at once. With no context: true exactly when
    // nothing is held. False while a session is staged.
    bool retireForHandoff(const std::optional<Context>& context) {
        if (pendingContext_ || pendingLease_ || pendingLifetime_) return false;
        if (!context) return !activeContext_ && !activeLease_ && !activeLifetime_;
        if (!activeContext_ || !(*activeContext_ == *context) || !activeLease_) return false;
        if (activeLifetime_) activeLifetime_->revoke();
        activeLease_->release();
        activeContext_.reset();
        activeLease_.reset();
        activeLifetime_.reset();
        return true;
    }

  private:
    static bool holds(const std::shared_ptr<DeckSessionLease>& lease,
                      const std::string& canonicalRoot, const std::string& canonicalPathSHA256) {
        return lease && lease->root().canonicalRoot == canonicalRoot &&
               lease->validateRootAndLockPath(canonicalPathSHA256).has_value();
    }

    void clearPending() {
        if (pendingLifetime_) pendingLifetime_->revoke();
        if (pendingLease_) pendingLease_->release();
        pendingContext_.reset();
        pendingLease_.reset();
        pendingLifetime_.reset();
    }

    void moveToActive() {
        activeContext_ = std::move(pendingContext_);
        activeLease_ = std::move(pendingLease_);
        activeLifetime_ = std::move(pendingLifetime_);
        pendingContext_.reset();
        pendingLease_.reset();
        pendingLifetime_.reset();
    }

    std::optional<Context> pendingContext_;
    std::optional<Context> activeContext_;
    std::shared_ptr<DeckSessionLease> pendingLease_;
    std::shared_ptr<DeckSessionLease> activeLease_;
    std::shared_ptr<Lifetime> pendingLifetime_;
    std::shared_ptr<Lifetime> activeLifetime_;
};

}  // namespace dudodozo
