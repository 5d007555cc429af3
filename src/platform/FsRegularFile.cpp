#include <cerrno>

#include "platform/FsQuery.h"

namespace dudodozo::platform::fs {

Result<Bytes> readRegularFile(int dirfd, const std::string& path, std::size_t limit) {
    auto refused = [&](int code, const std::string& why) {
        return fail(Error::fromErrno(code, "read " + path + " (" + why + ")"));
    };
    // O_NONBLOCK: a FIFO planted at the name would otherwise hold the open until a writer came.
    auto fd = openAt(dirfd, path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail(fd.error());
    auto status = fstat(fd->get());
    if (!status) return fail(status.error());
    if (status->isDirectory()) return refused(EISDIR, "a folder");
    if (!status->isRegular()) return refused(EINVAL, "not a regular file");
    if (status->size < 0 || static_cast<std::uint64_t>(status->size) > limit) {
        return refused(EFBIG, "larger than " + std::to_string(limit) + " bytes");
    }
    auto bytes = readAll(fd->get(), limit);
    if (!bytes) return fail(Error{bytes.error().code, path + ": " + bytes.error().message});
    return bytes;
}

}  // namespace dudodozo::platform::fs
