#include "platform/Descriptors.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>

namespace dudodozo::platform::descriptors {

Result<OpenFileLimit> openFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(Error::fromErrno("getrlimit"));
    if (limit.rlim_cur == RLIM_INFINITY) return OpenFileLimit{true, 0};
    return OpenFileLimit{false, static_cast<std::uint64_t>(limit.rlim_cur)};
}

bool isOpen(int fd) {
    errno = 0;
    return !(::fcntl(fd, F_GETFD) == -1 && errno == EBADF);
}

}  // namespace dudodozo::platform::descriptors
