// fs, more descriptor calls: partial reads into a caller's buffer, close-on-exec duplicates and
// the listing of an open folder. Same contract as Fs.h: no state, safe from any thread, failures
// are values carrying the errno of the failing call. None of these mutates anything, so none
// passes the fail point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Fs.h"

namespace dudodozo::platform::fs {

// One read(2) into buffer, repeated after EINTR. On success answers the number of bytes read
// (0 at the end of the file). On failure answers read's errno.
Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer);

// fcntl(F_DUPFD_CLOEXEC). On success the new descriptor; it shares the open file (and its
// offset) with fd.
Result<UniqueFd> duplicate(int fd);

// lseek(fd, 0, SEEK_SET): the next read starts at the beginning of the file.
Result<void> rewind(int fd);

// Sets O_NONBLOCK on the open file of fd (fcntl F_SETFL), for a pipe end read by polling.
Result<void> setNonBlocking(int fd);

// The names in the folder open on dirfd, without "." and "..", in the order the file system
// gives them. The listing reads a duplicate rewound to the start, so dirfd itself is left as it
// was. On failure (not a folder, a read error) answers the error; never a partial listing.
Result<std::vector<std::string>> listDirectory(int dirfd);

// The path the open descriptor was reached by, as the kernel tracks it (/proc/self/fd); what
// another platform asks of F_GETPATH. On failure (no such descriptor, /proc unavailable) the
// error of readlink. The path can be stale: a node renamed or removed since it was opened.
Result<std::string> descriptorPath(int fd);

}  // namespace dudodozo::platform::fs
