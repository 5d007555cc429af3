#include <cerrno>

#include <sys/file.h>

#include "platform/Fs.h"

namespace dudodozo::platform::fs {

Result<void> flock(int fd, LockMode mode, LockWait wait) {
    int operation = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
    if (wait == LockWait::dontBlock) operation |= LOCK_NB;
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        return fail(
            Error::fromErrno(mode == LockMode::shared ? "flock shared" : "flock exclusive"));
    }
    return {};
}

Result<void> unlock(int fd) {
    if (::flock(fd, LOCK_UN) != 0) return fail(Error::fromErrno("flock unlock"));
    return {};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

Result<FileLock> FileLock::acquire(UniqueFd fd, LockMode mode, LockWait wait) {
    if (auto locked = flock(fd.get(), mode, wait); !locked) return fail(locked.error());
    return FileLock(std::move(fd));
}

void FileLock::release() {
    if (!fd_.valid()) return;
    // Closing the last descriptor of the open file would drop the lock too; unlocking first
    // releases it even if a forked child still shares the open file.
    (void)unlock(fd_.get());
    fd_.reset();
}

}  // namespace dudodozo::platform::fs
