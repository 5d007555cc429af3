// fs inspection: read-only questions about the file system that the core fs calls do not ask:
// the names in an open folder, the canonical spelling of a path as realpath(3) gives it, the
// process's user ids, and the system's text for an error number.
//
// Every function is safe to call from any thread and keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace dudodozo::platform::fs {

// Where a listing failed: before the first name (the descriptor could not be duplicated,
// rewound or opened as a folder stream) or while reading names.
enum class ListingStage { start, finish };

struct ListingError {
    ListingStage stage = ListingStage::start;
    Error error;
};

// Lists the folder open at dirfd through a duplicate of the descriptor rewound to its start, so
// that dirfd itself is neither moved nor closed, and tells a listing that could not start from
// one that broke off. "." and ".." are left out; the other names come
// in the order the file system gives them.
// On success the names. On failure the stage and the errno of the failing call.
std::expected<std::vector<std::string>, ListingError> enumerateDirectory(int dirfd);

// realpath(3): the absolute path with every symbolic link, "." and ".." resolved; every
// component must exist. An empty path or one holding a NUL character answers ENOENT and EINVAL
// respectively without asking the system.
// On success the canonical path. On failure the errno of realpath.
Result<std::string> realPath(const std::string& path);

std::uint32_t effectiveUserId();
std::uint32_t realUserId();

// The system's text for an error number (strerror), without any prefix.
std::string errorText(int code);

}  // namespace dudodozo::platform::fs
