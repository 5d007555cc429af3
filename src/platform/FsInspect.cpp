#include "platform/FsInspect.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace dudodozo::platform::fs {

std::expected<std::vector<std::string>, ListingError> enumerateDirectory(int dirfd) {
    int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::unexpected(
            ListingError{ListingStage::start, Error::fromErrno("dup of folder")});
    }
    if (::lseek(copy, 0, SEEK_SET) < 0) {
        ListingError failure{ListingStage::start, Error::fromErrno("rewind of folder")};
        ::close(copy);
        return std::unexpected(failure);
    }
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        ListingError failure{ListingStage::start, Error::fromErrno("fdopendir")};
        ::close(copy);
        return std::unexpected(failure);
    }
    // The stream may hold a position from an earlier listing of the same open file.
    ::rewinddir(stream);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            int code = errno;
            ::closedir(stream);
            if (code != 0) {
                return std::unexpected(
                    ListingError{ListingStage::finish, Error::fromErrno(code, "readdir")});
            }
            return names;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
}

Result<std::string> realPath(const std::string& path) {
    if (path.empty()) return fail(Error::fromErrno(ENOENT, "realpath of an empty path"));
    if (path.find('\0') != std::string::npos) {
        return fail(Error::fromErrno(EINVAL, "realpath of a path holding NUL"));
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(Error::fromErrno("realpath " + path));
    std::string out = resolved;
    std::free(resolved);
    return out;
}

std::uint32_t effectiveUserId() {
    return ::geteuid();
}

std::uint32_t realUserId() {
    return ::getuid();
}

std::string errorText(int code) {
    return std::strerror(code);
}

}  // namespace dudodozo::platform::fs
