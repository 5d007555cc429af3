#include "platform/FsDescriptor.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace dudodozo::platform::fs {

Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(Error::fromErrno("read"));
    }
}

Result<UniqueFd> duplicate(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(Error::fromErrno("fcntl F_DUPFD_CLOEXEC"));
    return UniqueFd(copy);
}

Result<std::vector<std::string>> listDirectory(int dirfd) {
    auto copy = duplicate(dirfd);
    if (!copy) return fail(copy.error());
    if (::lseek(copy->get(), 0, SEEK_SET) < 0) return fail(Error::fromErrno("lseek"));
    DIR* stream = ::fdopendir(copy->get());
    if (stream == nullptr) return fail(Error::fromErrno("fdopendir"));
    copy->release();  // the stream owns it now
    // fdopendir keeps the shared offset of a rewound duplicate only until the first read.
    ::rewinddir(stream);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(stream)) {
        std::string name(entry->d_name);
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    int code = errno;
    ::closedir(stream);
    if (code != 0) return fail(Error::fromErrno(code, "readdir"));
    return names;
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
