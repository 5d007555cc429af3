// SpawnIsolated: the one routine through which the platform layer starts a child process.
//
// The child gets exactly three descriptors (0 to 2, from the sources given; every other
// descriptor is closed, close-on-exec or not), its own process group, every signal at its default
// action and an empty signal mask (this process ignores SIGPIPE; the child must not inherit
// that). Process and ChildExchange build on it; they own the pipes and the waiting, and share the
// check for an exit that leaves the child to be reaped.
//
// Thread safety: safe to call from any thread; it keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace dudodozo::platform {

struct SpawnRequest {
    // The executable first; absolute unless searchPath.
    std::vector<std::string> arguments;
    // "NAME=value" entries ending in a null pointer; the caller keeps them alive.
    char* const* environment = nullptr;
    // The descriptors that become the child's 0, 1 and 2.
    std::array<int, 3> sources{-1, -1, -1};
    // The child's working folder: the descriptor when it is 0 or more, else the path when given,
    // else this process's own.
    int directoryDescriptor = -1;
    std::optional<std::string> directoryPath;
    // Look the executable up in PATH.
    bool searchPath = false;
};

// Starts the child. On success answers its process id. On failure (the spawn could not be set up
// or the executable could not be started) answers the error, and no child exists.
// REQUIRES: arguments is not empty; environment is not null; no text holds a NUL byte.
Result<int> spawnIsolated(const SpawnRequest& request);

// Whether the child pid has exited, without reaping it. A failing check counts as exited, so
// that the caller moves on to reaping, which reports the failure.
bool childHasExited(int pid);

// How many children spawnIsolated has started in this process, for benchmarks and tests that
// bound how many processes a path runs.
std::uint64_t spawnedChildren();

}  // namespace dudodozo::platform
