#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include <fcntl.h>

#include "platform/Clock.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/publication/StoreIo.h"
#include "store/transaction/FileStoreFence.h"
#include "store/transaction/FileStoreFenceInternal.h"
#include "store/transaction/FileStoreGitPolicy.h"

namespace dudodozo {

namespace fs = platform::fs;
using Error = FileStore::ExportPublicationFenceError;

namespace {

std::unexpected<Error> unavailable(const char* text) {
    return std::unexpected(Error{Error::Kind::unavailable, text});
}

std::unexpected<Error> timedOut() {
    return std::unexpected(Error{Error::Kind::timedOut, {}});
}

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr int kAttempts = 8;

}  // namespace

FileStore::PublicationFence::~PublicationFence() {
    if (descriptor_.valid()) (void)fs::unlock(descriptor_.get());
}

std::string FileStore::ExportPublicationFenceError::description() const {
    return kind == Kind::timedOut ? "another export is still publishing" : text;
}

FileStore::FenceResult FileStore::acquirePublicationFence(const std::string& deckPath,
                                                          double timeoutSeconds) {
    return acquirePublicationFence(deckPath, timeoutSeconds, true);
}

FileStore::FenceResult FileStore::acquireRetainedReadPublicationFence(const std::string& deckPath,
                                                                      double timeoutSeconds) {
    return acquirePublicationFence(deckPath, timeoutSeconds, false);
}

FileStore::FenceResult FileStore::acquirePublicationFence(const std::string& deckPath,
                                                          double timeoutSeconds,
                                                          bool preparePrivateGitExclusions) {
    auto root = fs::open(deckPath, O_RDONLY | O_DIRECTORY);
    if (!root) return unavailable("export publication lock is unavailable");
    const double seconds = std::isfinite(timeoutSeconds) ? std::max(timeoutSeconds, 0.0) : 0.0;
    const auto deadline = platform::Clock::monotonicNow() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    auto pastDeadline = [&] { return platform::Clock::monotonicNow() >= deadline; };
    const std::string name(exportPublicationLockName);

    if (!DeckVolumeSupport::canSave(deckPath)) {
        auto lock = fs::openAt(root->get(), name, O_RDONLY);
        if (!lock) return std::make_unique<PublicationFence>(fs::UniqueFd());
        for (;;) {
            auto locked = fs::flock(lock->get(), fs::LockMode::shared, fs::LockWait::dontBlock);
            if (locked) return std::make_unique<PublicationFence>(std::move(*lock));
            if (!fs::isWouldBlock(locked.error()) || pastDeadline()) return timedOut();
            std::this_thread::sleep_for(kPoll);
        }
    }

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto lock = fs::openAt(root->get(), name, O_RDWR | O_CREAT, 0600);
        if (!lock) {
            // A folder or a link under the name cannot be opened for writing at all.
            auto there = fs::statAt(root->get(), name);
            if (there && !there->isRegular()) {
                return unavailable("export publication lock is not regular");
            }
            return unavailable("export publication lock is unavailable");
        }
        auto status = fs::fstat(lock->get());
        if (!status || !status->isRegular())
            return unavailable("export publication lock is not regular");
        for (;;) {
            auto locked = fs::flock(lock->get(), fs::LockMode::exclusive, fs::LockWait::dontBlock);
            if (locked) break;
            if (!fs::isWouldBlock(locked.error()))
                return unavailable("export publication lock failed");
            if (pastDeadline()) return timedOut();
            std::this_thread::sleep_for(kPoll);
        }
        auto held = fs::fstat(lock->get());
        auto named = fs::statAt(root->get(), name);
        auto rootNow = fs::fstat(root->get());
        auto pathNow = fs::statAt(AT_FDCWD, deckPath);
        const bool verified = held && named && named->isRegular() &&
                              storeio::sameNode(*held, *named) && rootNow && pathNow &&
                              storeio::sameNode(*rootNow, *pathNow);
        if (verified) {
            if (preparePrivateGitExclusions && DeckVolumeSupport::canSave(deckPath) &&
                !FileStore::ensurePrivateGitExclusions(deckPath, {})) {
                (void)fs::unlock(lock->get());
                return unavailable("private feedback Git exclusions could not be established");
            }
            return std::make_unique<PublicationFence>(std::move(*lock));
        }
        (void)fs::unlock(lock->get());
        if (attempt == kAttempts - 1 || pastDeadline()) {
            return unavailable("export publication lock keeps being replaced");
        }
    }
    return unavailable("export publication lock keeps being replaced");
}

}  // namespace dudodozo
