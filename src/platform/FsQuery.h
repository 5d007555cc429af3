// fs queries beyond Fs.h, FsDescriptor.h and FsInspect.h: folder listings that tell each entry's
// type and stop past a bound, look-ups that refuse a link anywhere in the path, status through
// links, link targets, execute permission, and the guarded read of a file others could replace.
// None of them changes the file system, so none passes the fail point.
//
// Every function is safe to call from any thread and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Fs.h"
#include "platform/FsInspect.h"

namespace dudodozo::platform::fs {

// One entry of a folder listing, "." and ".." never among them.
struct DirectoryEntry {
    // What the listing itself says of the entry; unknown when the file system does not tell, and
    // the caller must look the entry up to learn it.
    enum class Type { directory, regular, symlink, other, unknown };
    std::string name;
    Type type = Type::unknown;
};

// Lists the open folder dirfd (read through a duplicate, so dirfd's own offset is untouched).
// With maximum, reading stops once more than maximum entries were seen: the answer then holds
// maximum + 1 entries, which tells the caller that the folder is larger.
// On success the entries in the order the file system gives them. On failure the errno of the
// failing call.
Result<std::vector<DirectoryEntry>> listDirectoryEntries(
    int dirfd, std::optional<std::size_t> maximum = std::nullopt);

// The status of relativePath below dirfd, refusing a symbolic link in any component, the last one
// included (ELOOP), and any path that leaves dirfd (EXDEV). "." is dirfd itself.
Result<FileStatus> statBeneath(int dirfd, const std::string& relativePath);

// Reads a file that someone else could have replaced at its name, refusing whatever cannot be its
// contents rather than waiting or allocating: a symbolic link at path (even a dangling one)
// answers ELOOP, a folder EISDIR, a FIFO, socket or device EINVAL (the open never blocks:
// O_NONBLOCK), and a file larger than limit EFBIG, told from its size before anything is read. A
// missing file answers ENOENT and an unreadable one EACCES, as open does. path is below dirfd, or
// absolute with AT_FDCWD; links in earlier components are followed.
// On success the whole contents, at most limit bytes.
Result<Bytes> readRegularFile(int dirfd, const std::string& path, std::size_t limit);

// The target of the symbolic link at path, one level, unresolved.
Result<std::string> readLink(const std::string& path);

// True when this process may execute path (access(2) with X_OK on the real user).
bool mayExecute(const std::string& path);

}  // namespace dudodozo::platform::fs
