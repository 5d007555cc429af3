// Small descriptor helpers shared by the store's .cpp files. Internal to src/store.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/Fs.h"

namespace dudodozo::storeio {

namespace fs = platform::fs;

inline constexpr std::size_t kHashChunk = platform::kMiB;
inline constexpr std::size_t kReadPiece = 65'536;

// SHA-256 (lowercase hex) of everything from the descriptor's offset to its end, read 1 MiB at a
// time (EINTR repeated); none on any other read failure. When bytesRead is given it receives how
// many bytes were hashed.
std::optional<std::string> hashDescriptor(int fd, std::uint64_t* bytesRead = nullptr);

// The errno of a failed fs call (0 for success).
template <class T>
int errorCode(const platform::Result<T>& result) {
    return result ? 0 : result.error().code;
}

// Opens a directory relative to dirfd: read-only, directory-only, no-follow, close-on-exec.
inline platform::Result<fs::UniqueFd> openDirectoryAt(int dirfd, const std::string& name) {
    return fs::openAt(dirfd, name, O_RDONLY | O_DIRECTORY);
}

// The low nine mode bits.
inline std::uint16_t permissionBits(const fs::FileStatus& status) {
    return static_cast<std::uint16_t>(status.mode & 0777);
}

inline bool sameNode(const fs::FileStatus& a, const fs::FileStatus& b) {
    return a.device == b.device && a.inode == b.inode;
}

}  // namespace dudodozo::storeio
