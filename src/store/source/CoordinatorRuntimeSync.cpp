#include "store/source/CoordinatorRuntimeSync.h"

#include <cstdlib>

#include "platform/FsInspect.h"
#include "platform/Paths.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {

namespace fs = platform::fs;

namespace {

const char* kCannotFind =
    "corvantis couldn\u2019t find this deck\u2019s folder. Choose Deck to open it again.";
const char* kCannotPrepare =
    "corvantis couldn\u2019t prepare this deck\u2019s files. Choose Deck to open it again, then "
    "retry.";
const char* kBeingUpdated = "This deck is being updated. Wait a moment, then use Reload to retry.";
const char* kCannotConfirm =
    "corvantis couldn\u2019t confirm this deck\u2019s folder. Open it again from the deck menu, "
    "then try again.";
const char* kUnfinished =
    "This deck\u2019s update is not finished. Choose Deck to open it again and complete the "
    "update.";

// Creates path and its missing parents (default permissions).
bool createFolders(const std::string& path) {
    if (path.empty() || path == "/") return true;
    auto status = fs::statAt(AT_FDCWD, path);
    if (status) return status->isDirectory();
    if (status.error().code != ENOENT) return false;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && !createFolders(slash == 0 ? "/" : path.substr(0, slash)))
        return false;
    auto made = fs::mkdirAt(AT_FDCWD, path, 0755);
    return made || made.error().code == EEXIST;
}

bool unfinishedUpdate(const std::string& canonicalDeck) {
    auto marker = fs::statAt(AT_FDCWD, canonicalDeck + "/.dudodozo-runtime-syncing");
    return marker || marker.error().code != ENOENT;
}

}  // namespace

std::string CoordinatorRuntimeSyncReadLock::syncStateRoot() {
    // An empty value would put the sync state at the file-system root: it counts as unset.
    if (const char* configured = std::getenv("DUDODOZO_SYNC_STATE_ROOT"); configured && *configured)
        return configured;
    if (auto data = platform::paths::applicationSupport()) return *data + "/Dudodozo/sync-state";
    return platform::paths::home().value_or("") + "/.local/share/Dudodozo/sync-state";
}

DeckGitLookupResult<DeckGitControlObservation> CoordinatorRuntimeSyncReadLock::binding(
    const std::string& deckPath) {
    return DeckGitControlObservation::observe(deckPath, syncStateRoot(), nullptr, 1.0);
}

std::expected<void, CoordinatorRuntimeSyncFailure> CoordinatorRuntimeSyncReadLock::validateUnlocked(
    const DeckGitControlObservation& observation, const std::string& canonicalDeck) {
    // The pending update is named before the observation, whose own check would otherwise report
    // the same marker as an unconfirmed folder.
    if (unfinishedUpdate(canonicalDeck))
        return std::unexpected(CoordinatorRuntimeSyncFailure{kUnfinished});
    if (!observation.validate())
        return std::unexpected(CoordinatorRuntimeSyncFailure{kCannotConfirm});
    return {};
}

std::expected<std::unique_ptr<CoordinatorRuntimeSyncReadLock>, std::string>
CoordinatorRuntimeSyncReadLock::acquire(const std::string& deckPath) {
    if (deckPath.empty() || deckPath.find('\0') != std::string::npos)
        return std::unexpected(std::string(kCannotFind));
    auto canonicalDeck = fs::realPath(deckPath);
    if (!canonicalDeck) return std::unexpected(std::string(kCannotFind));
    if (unfinishedUpdate(*canonicalDeck)) return std::unexpected(std::string(kUnfinished));
    auto observation = binding(deckPath);
    if (!observation) return std::unexpected(observation.error().description());
    std::unique_ptr<CoordinatorRuntimeSyncReadLock> lock(
        new CoordinatorRuntimeSyncReadLock(std::move(*observation)));
    const std::string lockPath = lock->observation_.controlDirectory() + "/dudodozo-kit-sync.lock";
    if (DeckVolumeSupport::canSave(*canonicalDeck)) {
        if (!createFolders(lock->observation_.controlDirectory()))
            return std::unexpected(std::string(kCannotPrepare));
        auto fd = fs::open(lockPath, O_RDWR | O_CREAT, 0600);
        if (!fd) return std::unexpected(std::string(kCannotPrepare));
        lock->fd_ = std::move(*fd);
    } else {
        auto fd = fs::open(lockPath, O_RDONLY);
        if (fd) {
            lock->fd_ = std::move(*fd);
        } else if (fd.error().code != ENOENT) {
            return std::unexpected(std::string(kCannotPrepare));
        }
    }
    if (lock->fd_.valid()) {
        if (!fs::flock(lock->fd_.get(), fs::LockMode::shared, fs::LockWait::dontBlock)) {
            return std::unexpected(std::string(kBeingUpdated));
        }
        lock->holdsLock_ = true;
    }
    if (auto valid = validateUnlocked(lock->observation_, *canonicalDeck); !valid) {
        return std::unexpected(valid.error().detail);
    }
    return lock;
}

CoordinatorRuntimeSyncReadLock::~CoordinatorRuntimeSyncReadLock() {
    if (fd_.valid() && holdsLock_) (void)fs::unlock(fd_.get());
}

}  // namespace dudodozo
