// DeckRuntimeSyncPairGuard: what a deck runtime sync checks before it runs the toolkit's sync
// script: that no app/kit pair installation is half done, and that the toolkit on disk is still
// the release the application selected (its record's bytes, and kit-sync.py's bytes and mode as
// that record lists them). The checks run under a shared lock of the pair journal's lock file,
// which the caller keeps for the whole run, so the pair installer (which locks it exclusively)
// cannot start meanwhile.
#pragma once

#include <expected>
#include <string>

#include "platform/Fs.h"

namespace dudodozo {

struct DeckRuntimeSyncPairFailure {
    std::string code;
    std::string detail;
    bool operator==(const DeckRuntimeSyncPairFailure&) const = default;
};

// One open descriptor of the pair lock file with a shared flock on it; released (unlocked and
// closed) with the object. Move-only.
class DeckRuntimeSyncPairReadLock {
  public:
    // Opens or creates (0600) the lock file and waits for the shared lock.
    // On failure "runtime-sync-pair-lock" with "cannot open the app/kit pair lock: " or "cannot
    // share the app/kit pair lock: " and the system's text.
    static std::expected<DeckRuntimeSyncPairReadLock, DeckRuntimeSyncPairFailure> acquire(
        const std::string& path);

    DeckRuntimeSyncPairReadLock(DeckRuntimeSyncPairReadLock&&) noexcept = default;
    DeckRuntimeSyncPairReadLock& operator=(DeckRuntimeSyncPairReadLock&&) noexcept = default;
    DeckRuntimeSyncPairReadLock(const DeckRuntimeSyncPairReadLock&) = delete;
    DeckRuntimeSyncPairReadLock& operator=(const DeckRuntimeSyncPairReadLock&) = delete;

    int descriptor() const { return lock_.fd(); }

  private:
    explicit DeckRuntimeSyncPairReadLock(platform::fs::FileLock lock) : lock_(std::move(lock)) {}
    platform::fs::FileLock lock_;
};

struct DeckRuntimeSyncPairGuard {
    // "install-pair.json" in the Dudodozo folder of the user's application support folder.
    static std::string canonicalJournalPath();

    // Takes the pair lock and checks the selected toolkit. On success the caller owns the lock.
    // On failure the lock is released and the failure names why.
    static std::expected<DeckRuntimeSyncPairReadLock, DeckRuntimeSyncPairFailure>
    acquireAndValidate(const std::string& kitRoot, const std::string& expectedManifestSHA256,
                       const std::string& pairJournalPath);
};

}  // namespace dudodozo
