#include "platform/FsDescriptor.h"
#include "platform/FsCountersInternal.h"
#include "platform/FsInspect.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace dudodozo::platform::fs {

Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            counters::internal::bump(counters::internal::counts().readsToEnd);
            return std::size_t{0};
        }
        if (errno != EINTR) return fail(Error::fromErrno("read"));
    }
}

Result<UniqueFd> duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(Error::fromErrno("fcntl F_DUPFD_CLOEXEC"));
    return UniqueFd(copy);
}

Result<void> rewind(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::fromErrno("lseek"));
    return {};
}

Result<void> setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(Error::fromErrno("fcntl F_SETFL"));
    return {};
}

Result<std::vector<std::string>> listDirectory(int dirfd) {
    auto names = enumerateDirectory(dirfd);
    if (!names) return fail(names.error().error);
    return std::move(*names);
}

Result<std::string> descriptorPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(Error::fromErrno("readlink " + link));
    if (static_cast<std::size_t>(n) == buffer.size()) {
        return fail(Error::fromErrno(ENAMETOOLONG, "readlink " + link));
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

}  // namespace dudodozo::platform::fs
