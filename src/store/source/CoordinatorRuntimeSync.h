// The runtime-sync read lock: every coordinator operation that reads or writes a deck first takes
// a shared, non-blocking flock on the toolkit sync's lock file "dudodozo-kit-sync.lock" (the sync
// takes it exclusively while it rewrites a deck's runtime) and checks that no runtime update is
// half done (".dudodozo-runtime-syncing"), and holds the lock for the whole operation.
//
// One lock object per operation, used by one thread; not copyable. Several operations, in one
// process or several, may hold the shared lock together.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/Fs.h"
#include "store/git/DeckGitControlObservation.h"

namespace dudodozo {

struct CoordinatorRuntimeSyncFailure {
    std::string detail;  // a user-facing sentence
    bool operator==(const CoordinatorRuntimeSyncFailure&) const = default;
};

class CoordinatorRuntimeSyncReadLock {
  public:
    // The private sync-state folder: DUDODOZO_SYNC_STATE_ROOT when set and not empty, else
    // "Dudodozo/sync-state" in the user's data folder (application support).
    static std::string syncStateRoot();

    // Takes the lock for the deck folder. On failure the user-facing text: a runtime-sync refusal,
    // or the git control observation's own description.
    static std::expected<std::unique_ptr<CoordinatorRuntimeSyncReadLock>, std::string> acquire(
        const std::string& deckPath);

    // The observation of the deck as the lock sees it (control directory in the sync-state root,
    // the deck's git directory when the prompt-free git or an existing lock file says so).
    static DeckGitLookupResult<DeckGitControlObservation> binding(const std::string& deckPath);

    // The deck folder is still the observed one and no runtime update is pending.
    static std::expected<void, CoordinatorRuntimeSyncFailure> validateUnlocked(
        const DeckGitControlObservation& observation, const std::string& canonicalDeck);

    ~CoordinatorRuntimeSyncReadLock();
    CoordinatorRuntimeSyncReadLock(const CoordinatorRuntimeSyncReadLock&) = delete;
    CoordinatorRuntimeSyncReadLock& operator=(const CoordinatorRuntimeSyncReadLock&) = delete;

    bool holdsLock() const { return holdsLock_; }
    const DeckGitControlObservation& observation() const { return observation_; }

  private:
    CoordinatorRuntimeSyncReadLock(DeckGitControlObservation observation)
        : observation_(std::move(observation)) {}

    platform::fs::UniqueFd fd_;
    DeckGitControlObservation observation_;
    bool holdsLock_ = false;
};

struct CoordinatorRuntimeSyncGuard {
    // The entry point of every coordinator operation: the held lock, or the failure text.
    static std::expected<std::unique_ptr<CoordinatorRuntimeSyncReadLock>, std::string> acquire(
        const std::string& deckPath) {
        return CoordinatorRuntimeSyncReadLock::acquire(deckPath);
    }
};

}  // namespace dudodozo
