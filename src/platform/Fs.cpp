#include "platform/Fs.h"
#include "platform/FsCountersInternal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dudodozo::platform::fs {
namespace {

constexpr std::size_t kReadChunk = 65536;

bool createsOrTruncates(int flags) {
    return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

Timestamp timestamp(const struct timespec& t) {
    return Timestamp{t.tv_sec, t.tv_nsec};
}

FileStatus toStatus(const struct stat& st) {
    FileStatus s;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.mode = st.st_mode;
    s.owner = st.st_uid;
    s.group = st.st_gid;
    s.linkCount = static_cast<std::uint64_t>(st.st_nlink);
    s.size = static_cast<std::int64_t>(st.st_size);
    s.modified = timestamp(st.st_mtim);
    s.changed = timestamp(st.st_ctim);
    return s;
}

std::string describe(const char* operation, const std::string& path) {
    return std::string(operation) + " " + path;
}

std::string describe(const char* operation, const std::string& from, const std::string& to) {
    return std::string(operation) + " " + from + " -> " + to;
}

// A file system that lacks a rename flag (or a kernel that lacks the call) answers EINVAL or
// ENOSYS; callers need to tell that apart from an ordinary failure.
Error flagError(int code, const std::string& what) {
    if (code == EINVAL || code == ENOSYS) {
        return Error{ENOTSUP,
                     what + ": unsupported by this file system (" + std::strerror(code) + ")"};
    }
    return Error::fromErrno(code, what);
}

Result<void> renameWithFlags(const char* operation, int oldDirfd, const std::string& oldPath,
                             int newDirfd, const std::string& newPath, unsigned flags) {
    if (int injected = failpoint::pass())
        return fail(Error::fromErrno(injected, describe(operation, oldPath, newPath)));
    if (::renameat2(oldDirfd, oldPath.c_str(), newDirfd, newPath.c_str(), flags) != 0) {
        return fail(flagError(errno, describe(operation, oldPath, newPath)));
    }
    return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    return std::exchange(fd_, -1);
}

void UniqueFd::reset(int fd) {
    // close is never retried on Linux: the descriptor is gone even when it reports EINTR.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

bool FileStatus::isRegular() const {
    return S_ISREG(mode);
}
bool FileStatus::isDirectory() const {
    return S_ISDIR(mode);
}
bool FileStatus::isSymlink() const {
    return S_ISLNK(mode);
}

bool isUnsupported(const Error& error) {
    return error.code == ENOTSUP;
}
bool isWouldBlock(const Error& error) {
    return error.code == EWOULDBLOCK;
}

Result<UniqueFd> openAt(int dirfd, const std::string& path, int flags, mode_t mode) {
    if (createsOrTruncates(flags)) {
        if (int injected = failpoint::pass())
            return fail(Error::fromErrno(injected, describe("openat", path)));
    }
    int fd = ::openat(dirfd, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::fromErrno(describe("openat", path)));
    return UniqueFd(fd);
}

Result<UniqueFd> openBeneath(int dirfd, const std::string& relativePath, int flags, mode_t mode) {
    struct open_how how = {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode unless the call can create.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    if (createsOrTruncates(flags)) {
        if (int injected = failpoint::pass())
            return fail(Error::fromErrno(injected, describe("openat2", relativePath)));
    }
    long fd = ::syscall(SYS_openat2, dirfd, relativePath.c_str(), &how, sizeof how);
    if (fd < 0) {
        int code = errno;
        if (code == ENOSYS) return fail(flagError(code, describe("openat2", relativePath)));
        return fail(Error::fromErrno(code, describe("openat2", relativePath)));
    }
    return UniqueFd(static_cast<int>(fd));
}

Result<UniqueFd> open(const std::string& path, int flags, mode_t mode, FinalLink finalLink) {
    if (path.empty() || path.front() != '/') {
        return fail(Error::fromErrno(EINVAL, describe("open", path) + " (not an absolute path)"));
    }
    if (finalLink == FinalLink::refuse) flags |= O_NOFOLLOW;
    if (createsOrTruncates(flags)) {
        if (int injected = failpoint::pass())
            return fail(Error::fromErrno(injected, describe("open", path)));
    }
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return fail(Error::fromErrno(describe("open", path)));
    return UniqueFd(fd);
}

Result<FileStatus> statAt(int dirfd, const std::string& path) {
    counters::internal::bump(counters::internal::counts().statCalls);
    struct stat st;
    if (::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(Error::fromErrno(describe("fstatat", path)));
    }
    return toStatus(st);
}

Result<FileStatus> statFollowing(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path));
    return toStatus(st);
}

Result<FileStatus> fstat(int fd) {
    counters::internal::bump(counters::internal::counts().statCalls);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("fstat"));
    return toStatus(st);
}

Result<void> mkdirAt(int dirfd, const std::string& path, mode_t mode) {
    if (int injected = failpoint::pass())
        return fail(Error::fromErrno(injected, describe("mkdirat", path)));
    if (::mkdirat(dirfd, path.c_str(), mode) != 0) {
        return fail(Error::fromErrno(describe("mkdirat", path)));
    }
    return {};
}

Result<void> unlinkAt(int dirfd, const std::string& path) {
    if (int injected = failpoint::pass())
        return fail(Error::fromErrno(injected, describe("unlinkat", path)));
    if (::unlinkat(dirfd, path.c_str(), 0) != 0) {
        return fail(Error::fromErrno(describe("unlinkat", path)));
    }
    return {};
}

Result<void> removeDirAt(int dirfd, const std::string& path) {
    if (int injected = failpoint::pass())
        return fail(Error::fromErrno(injected, describe("rmdir", path)));
    if (::unlinkat(dirfd, path.c_str(), AT_REMOVEDIR) != 0) {
        return fail(Error::fromErrno(describe("rmdir", path)));
    }
    return {};
}

Result<void> renameAt(int oldDirfd, const std::string& oldPath, int newDirfd,
                      const std::string& newPath) {
    if (int injected = failpoint::pass())
        return fail(Error::fromErrno(injected, describe("rename", oldPath, newPath)));
    if (::renameat(oldDirfd, oldPath.c_str(), newDirfd, newPath.c_str()) != 0) {
        return fail(Error::fromErrno(describe("rename", oldPath, newPath)));
    }
    return {};
}

Result<void> renameExclusive(int oldDirfd, const std::string& oldPath, int newDirfd,
                             const std::string& newPath) {
    return renameWithFlags("rename exclusive", oldDirfd, oldPath, newDirfd, newPath,
                           RENAME_NOREPLACE);
}

Result<void> renameSwap(int oldDirfd, const std::string& oldPath, int newDirfd,
                        const std::string& newPath) {
    return renameWithFlags("rename swap", oldDirfd, oldPath, newDirfd, newPath, RENAME_EXCHANGE);
}

Result<void> writeAll(int fd, ByteView bytes) {
    if (int injected = failpoint::pass()) return fail(Error::fromErrno(injected, "write"));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno("write"));
        }
        // write answers 0 only for a zero-length request; do not spin on a broken descriptor.
        if (n == 0) return fail(Error::fromErrno(EIO, "write"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<Bytes> readAll(int fd, std::optional<std::size_t> limit) {
    Bytes out;
    // A regular file is read in one request of its size plus the byte that proves the end, so
    // small files do not pay for zero-filling a whole chunk; a file that grew past its size
    // goes on by whole chunks.
    constexpr std::size_t kEndProbe = 4096;
    std::size_t firstRequest = kReadChunk;
    bool sized = false;
    struct ::stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
        static_cast<std::uint64_t>(status.st_size) < kReadChunk * 256) {
        firstRequest = static_cast<std::size_t>(status.st_size) + 1;
        sized = true;
        std::size_t reservation = firstRequest + kEndProbe;
        if (limit && *limit < reservation) reservation = *limit + 1;
        out.reserve(reservation);
    }
    for (;;) {
        std::size_t want = out.empty()                          ? firstRequest
                           : sized && out.size() < firstRequest ? kEndProbe
                                                                : kReadChunk;
        if (limit) {
            // Ask for one byte past the limit at most: that byte proves the file too large.
            std::size_t room = *limit - std::min(*limit, out.size());
            want = std::min(want, room == SIZE_MAX ? room : room + 1);
        }
        std::size_t old = out.size();
        out.resize(old + want);
        ssize_t n = ::read(fd, out.data() + old, want);
        if (n < 0) {
            out.resize(old);
            if (errno == EINTR) continue;
            return fail(Error::fromErrno("read"));
        }
        out.resize(old + static_cast<std::size_t>(n));
        if (limit && out.size() > *limit) {
            return fail(
                Error::fromErrno(EFBIG, "read: more than " + std::to_string(*limit) + " bytes"));
        }
        if (n == 0) {
            counters::internal::bump(counters::internal::counts().readsToEnd);
            return out;
        }
    }
}

Result<void> ftruncate(int fd, std::int64_t length) {
    if (int injected = failpoint::pass()) return fail(Error::fromErrno(injected, "ftruncate"));
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        return fail(Error::fromErrno("ftruncate"));
    }
    return {};
}

Result<void> fchmod(int fd, mode_t mode) {
    if (int injected = failpoint::pass()) return fail(Error::fromErrno(injected, "fchmod"));
    if (::fchmod(fd, mode & 07777) != 0) return fail(Error::fromErrno("fchmod"));
    return {};
}

Result<void> fullSync(int fd) {
    if (int injected = failpoint::pass()) return fail(Error::fromErrno(injected, "fsync"));
    counters::internal::bump(counters::internal::counts().fileSyncs);
    if (::fsync(fd) != 0) return fail(Error::fromErrno("fsync"));
    return {};
}

Result<void> syncDirectory(int dirfd) {
    if (int injected = failpoint::pass())
        return fail(Error::fromErrno(injected, "fsync of folder"));
    counters::internal::bump(counters::internal::counts().folderSyncs);
    if (::fsync(dirfd) != 0) return fail(Error::fromErrno("fsync of folder"));
    return {};
}

}  // namespace dudodozo::platform::fs
