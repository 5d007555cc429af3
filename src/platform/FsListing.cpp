#include "platform/FsListing.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/Fs.h"

namespace dudodozo::platform::fs {

Result<std::vector<std::string>> listDirectory(const std::string& path) {
    auto fd = open(path, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(fd.error());
    DIR* dir = ::fdopendir(fd->get());
    if (dir == nullptr) return fail(Error::fromErrno("fdopendir " + path));
    fd->release();  // the DIR stream owns the descriptor now
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            int code = errno;
            ::closedir(dir);
            if (code != 0) return fail(Error::fromErrno(code, "readdir " + path));
            return names;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
}

std::uint32_t realUserId() {
    return static_cast<std::uint32_t>(::getuid());
}

}  // namespace dudodozo::platform::fs
