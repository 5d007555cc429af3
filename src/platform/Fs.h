// fs: the one way this program touches files. Descriptor-relative calls that never follow a
// symbolic link in the last component and always open close-on-exec, exclusive and swapping
// renames, whole reads and writes, durability barriers, advisory locks, and the fail-point seam
// through which crash tests stop the process just before any chosen mutating call.
//
// Every function is safe to call from any thread; none keeps state except the fail-point counter.
// Failures are values: Error carries the errno of the failing call and a text naming the
// operation and the path. Other modules write to the file system only through this module, so
// that the fail point sees every step they take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/types.h>

#include "platform/Bytes.h"
#include "platform/Error.h"

namespace dudodozo::platform::fs {

// Owns one open descriptor and closes it on destruction. Move-only. Not thread-safe.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing: answers the descriptor (or -1) and holds nothing.
    int release();
    // Closes the held descriptor, if any, and takes ownership of fd (-1 holds nothing).
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

struct Timestamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const Timestamp&) const = default;
};

// The status of one node, as fstat/fstatat report it (device and inode widened to 64 bits).
struct FileStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;  // file type and permission bits, as st_mode
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t linkCount = 0;
    std::int64_t size = 0;
    Timestamp modified;
    Timestamp changed;

    bool isRegular() const;
    bool isDirectory() const;
    bool isSymlink() const;
    std::uint32_t permissions() const { return mode & 07777; }
    bool operator==(const FileStatus&) const = default;
};

// True when the file system does not offer what was asked (a rename flag, openat2): the
// error's code is ENOTSUP. A caller that needs the operation treats the volume as unable to
// carry its protocol rather than retrying.
bool isUnsupported(const Error& error);

// True when a non-blocking lock was refused because another open file holds it (EWOULDBLOCK).
bool isWouldBlock(const Error& error);

// ---- Opening and inspecting -------------------------------------------------------------------

// Opens path relative to dirfd (or AT_FDCWD) with flags | O_NOFOLLOW | O_CLOEXEC: a symbolic
// link in the last component is refused with ELOOP; links in earlier components are followed.
// mode applies only when flags create a file. A create or truncate passes the fail point.
// On success answers the owned descriptor. On failure answers the errno of openat.
Result<UniqueFd> openAt(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// Opens relativePath below dirfd with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): a link
// anywhere in the path is refused (ELOOP), and so is any path that would leave dirfd, through
// ".." or by being absolute (EXDEV). O_CLOEXEC is always added. A kernel without openat2 answers
// unsupported. A create or truncate passes the fail point.
Result<UniqueFd> openBeneath(int dirfd, const std::string& relativePath, int flags,
                             mode_t mode = 0);

enum class FinalLink { refuse, follow };

// Opens an absolute path with flags | O_CLOEXEC, and with O_NOFOLLOW unless finalLink is
// follow. A create or truncate passes the fail point.
// On failure answers the errno of open; a relative path answers EINVAL without opening.
Result<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0,
                      FinalLink finalLink = FinalLink::refuse);

// fstatat(dirfd, path, AT_SYMLINK_NOFOLLOW): a link in the last component is described itself.
// dirfd may be AT_FDCWD, which makes this the lstat of path.
Result<FileStatus> statAt(int dirfd, const std::string& path);

Result<FileStatus> fstat(int fd);

// stat(2) of a path, following every symbolic link. On failure the errno of stat (ENOENT for
// nothing there, also for a dangling link).
Result<FileStatus> statFollowing(const std::string& path);

// ---- Changing the namespace (each passes the fail point) --------------------------------------

// mkdirat; the mode is reduced by the umask as usual. An existing entry answers EEXIST.
Result<void> mkdirAt(int dirfd, const std::string& path, mode_t mode);

// Removes a non-directory entry (a link itself, never its target).
Result<void> unlinkAt(int dirfd, const std::string& path);

// Removes an empty folder. A non-empty one answers ENOTEMPTY.
Result<void> removeDirAt(int dirfd, const std::string& path);

// renameat: replaces an existing target.
Result<void> renameAt(int oldDirfd, const std::string& oldPath, int newDirfd,
                      const std::string& newPath);

// renameat2(RENAME_NOREPLACE): an existing target answers EEXIST and nothing changes.
// A file system without the flag answers unsupported. The kernel also answers EINVAL when a
// folder would move into itself; that too comes back as unsupported, as the two cannot be told
// apart.
Result<void> renameExclusive(int oldDirfd, const std::string& oldPath, int newDirfd,
                             const std::string& newPath);

// renameat2(RENAME_EXCHANGE): atomically exchanges two existing entries (files or folders).
// A missing entry answers ENOENT. Unsupported as for renameExclusive.
Result<void> renameSwap(int oldDirfd, const std::string& oldPath, int newDirfd,
                        const std::string& newPath);

// ---- Contents (mutating calls pass the fail point) --------------------------------------------

// Writes all of bytes at the descriptor's offset, continuing after short writes and EINTR.
// Passes the fail point once, before the first byte. On failure some bytes may have been written.
Result<void> writeAll(int fd, ByteView bytes);

// Reads from the descriptor's offset to the end. With a limit, a file holding more than limit
// bytes answers EFBIG (never truncated data) after reading at most limit + 1 bytes.
Result<Bytes> readAll(int fd, std::optional<std::size_t> limit = std::nullopt);

Result<void> ftruncate(int fd, std::int64_t length);

// Sets the permission bits exactly (not reduced by the umask).
Result<void> fchmod(int fd, mode_t mode);

// ---- Durability barriers (each passes the fail point) -----------------------------------------

// Pushes a file's data and metadata to stable storage. On Linux fsync is the full flush: it
// waits for the device's write cache too.
Result<void> fullSync(int fd);

// Makes the entries of an open folder durable (fsync of the folder's descriptor): run it after
// creating, renaming or removing entries in it.
Result<void> syncDirectory(int dirfd);

// ---- Advisory locks ---------------------------------------------------------------------------

enum class LockMode { shared, exclusive };
enum class LockWait { block, dontBlock };

// flock(2). Locks belong to the open file, not to the process: another open() of the same file,
// in this or any process, contends; a forked child shares the parent's. With dontBlock,
// contention answers an error for which isWouldBlock is true. A blocking wait resumes after
// signals.
Result<void> flock(int fd, LockMode mode, LockWait wait);
Result<void> unlock(int fd);

// Holds an flock on a descriptor it owns, and unlocks and closes it on destruction. Move-only.
// Not thread-safe.
class FileLock {
  public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;

    // Takes the lock on fd. On success the answer owns fd and holds the lock. On failure fd is
    // closed and the error is flock's (isWouldBlock under contention with dontBlock).
    static Result<FileLock> acquire(UniqueFd fd, LockMode mode, LockWait wait);

    bool held() const { return fd_.valid(); }
    // The locked descriptor, for reading or writing the lock file; -1 when nothing is held.
    int fd() const { return fd_.get(); }
    // Unlocks and closes now; afterwards nothing is held.
    void release();

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// ---- Whole files ------------------------------------------------------------------------------

// Reads an absolute path (a link in the last component is refused) to the end, with readAll's
// limit.
Result<Bytes> readFile(const std::string& path, std::optional<std::size_t> limit = std::nullopt);

// What a failed folder sync after the rename means to an atomic write's caller.
enum class FolderSync {
    required,    // the write fails (the new file stays in place, not yet durable)
    bestEffort,  // the write succeeds; the rename may not survive a power loss
};

struct AtomicWriteOptions {
    // The new file's permission bits, exactly (not reduced by the umask).
    mode_t mode = 0644;
    // The temporary's name is this followed by 16 random hexadecimal digits. Empty: "." followed
    // by path's last component and ".tmp-".
    std::string temporaryPrefix = {};
    FolderSync folderSync = FolderSync::required;
};

// Replaces an absolute path with bytes so that a crash leaves either the old or the new file:
// an exclusively created temporary in the same folder gets exactly the mode, the bytes and a
// full sync, is renamed over path, and the folder is synced. The folder part of path is resolved
// following links; a link at path itself is replaced, never followed.
// On failure before the rename the temporary is removed and path is untouched; a failure of the
// final folder sync, when required, leaves the new file in place, not yet durable.
Result<void> writeFileAtomically(const std::string& path, ByteView bytes,
                                 const AtomicWriteOptions& options = {});

// ---- The fail point ---------------------------------------------------------------------------
//
// Every mutating call above (an open that creates or truncates, writeAll, ftruncate, fchmod,
// mkdirAt, unlinkAt, removeDirAt, the renames, fullSync, syncDirectory) first passes one
// process-wide counter, whether or not the call then succeeds. When armed to crash at N, the
// process ends with _exit(kCrashExitStatus) just before the Nth mutating call, so nothing of that
// call or any later one happens, and no destructor or exit handler runs: as close to a crash as a
// test can get. The environment variable CORVANTIS_FAILPOINT_CRASH_BEFORE=N arms it at the
// module's first use, which lets a test crash a program it starts with exec. When armed to fail
// at N instead, the Nth mutating call does nothing and answers the chosen errno (ENOSPC, EIO) as
// the system would; the calls before and after it act as usual. Thread-safe.
namespace failpoint {

inline constexpr int kCrashExitStatus = 86;
inline constexpr const char* kEnvironmentVariable = "CORVANTIS_FAILPOINT_CRASH_BEFORE";

// Zeroes the counter and arms the fail point: the nth mutating call from now ends the process.
// REQUIRES: n >= 1.
void armCrashBefore(std::uint64_t n);
// Arms a one-shot failure instead: the counter restarts at zero, and the nth mutating call from
// now does nothing and answers errorCode (ENOSPC, EIO, ...) as its own failure; every later call
// acts normally. Disarms a crash. REQUIRES: n >= 1 and errorCode > 0.
void armFailureAt(std::uint64_t n, int errorCode);
// True once the failure armed by the last armFailureAt was answered.
bool failureInjected();
// Stops crashing and failing; counting goes on.
void disarm();
// Mutating calls since the first use of this module, or since the last arm or reset.
std::uint64_t mutatingCalls();
void resetCount();

// Counts one mutating call and ends the process if it is the armed crash. Called by every
// mutating call of this module before it acts. Answers the errno the call must fail with, without
// acting, when it is the armed failure; 0 otherwise.
[[nodiscard]] int pass();

}  // namespace failpoint

}  // namespace dudodozo::platform::fs
