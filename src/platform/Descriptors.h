// descriptors: how many files this process may still open, for code that keeps a budget of
// descriptors (the deck folder watcher) and must leave a reserve to the rest of the program.
//
// Thread safety: every function may be called from any thread. The answers are snapshots: other
// threads open and close descriptors at any time.
#pragma once

#include <cstdint>

#include "platform/Error.h"

namespace dudodozo::platform::descriptors {

// The soft limit on open files (RLIMIT_NOFILE).
struct OpenFileLimit {
    bool unlimited = false;
    std::uint64_t soft = 0;  // meaningful when not unlimited
};

// On success the soft limit. On failure the errno of getrlimit.
Result<OpenFileLimit> openFileLimit();

// Whether fd names an open descriptor of this process: fcntl(F_GETFD) succeeds, or fails with
// anything but EBADF.
bool isOpen(int fd);

}  // namespace dudodozo::platform::descriptors
