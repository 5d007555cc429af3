#include "platform/FsInspect.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace dudodozo::platform::fs {

// enumerateDirectory lives beside the other listings, in FsQuery.cpp.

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
