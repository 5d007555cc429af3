#include "platform/FsQuery.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace dudodozo::platform::fs {
namespace {

DirectoryEntry::Type entryType(unsigned char type) {
    switch (type) {
        case DT_DIR:
            return DirectoryEntry::Type::directory;
        case DT_REG:
            return DirectoryEntry::Type::regular;
        case DT_LNK:
            return DirectoryEntry::Type::symlink;
        case DT_UNKNOWN:
            return DirectoryEntry::Type::unknown;
        default:
            return DirectoryEntry::Type::other;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The one folder reader behind every listing: reads through a duplicate of dirfd rewound to its
// start, so that dirfd itself is neither moved nor closed.
std::expected<std::vector<DirectoryEntry>, ListingError> readFolder(
    int dirfd, std::optional<std::size_t> maximum) {
    auto refused = [](ListingStage stage, const char* what, int code = errno) {
        return std::unexpected(ListingError{stage, Error::fromErrno(code, what)});
    };
    int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return refused(ListingStage::start, "dup of folder");
    if (::lseek(copy, 0, SEEK_SET) < 0) {
        int code = errno;
        ::close(copy);
        return refused(ListingStage::start, "rewind of folder", code);
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        int code = errno;
        ::close(copy);
        return refused(ListingStage::start, "fdopendir", code);
    }
    // The stream may hold a position from an earlier listing of the same open file.
    ::rewinddir(dir.get());
    std::vector<DirectoryEntry> entries;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return refused(ListingStage::finish, "readdir");
            return entries;
        }
        std::string name(entry->d_name);
        if (name == "." || name == "..") continue;
        entries.push_back({std::move(name), entryType(entry->d_type)});
        if (maximum && entries.size() > *maximum) return entries;
    }
}

}  // namespace

Result<std::vector<DirectoryEntry>> listDirectoryEntries(int dirfd,
                                                         std::optional<std::size_t> maximum) {
    auto entries = readFolder(dirfd, maximum);
    if (!entries) return fail(std::move(entries.error().error));
    return std::move(*entries);
}

std::expected<std::vector<std::string>, ListingError> enumerateDirectory(int dirfd) {
    auto entries = readFolder(dirfd, std::nullopt);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& entry : *entries)
        names.push_back(std::move(entry.name));
    return names;
}

Result<FileStatus> statBeneath(int dirfd, const std::string& relativePath) {
    auto fd = openBeneath(dirfd, relativePath, O_PATH);
    if (!fd) return fail(fd.error());
    return fstat(fd->get());
}

Result<std::string> readLink(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return fail(Error::fromErrno("readlink " + path));
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool mayExecute(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace dudodozo::platform::fs
