#include <atomic>
#include <cerrno>
#include <cstdio>

#include <sys/random.h>
#include <unistd.h>

#include "platform/Fs.h"

namespace dudodozo::platform::fs {
namespace {

// Keeps the temporary's name within NAME_MAX however long the leaf is.
constexpr std::size_t kMaxLeafInTemporary = 200;
constexpr int kTemporaryAttempts = 16;

std::string temporaryName(const std::string& leaf, const std::string& prefix) {
    static std::atomic<std::uint64_t> sequence{0};
    std::uint64_t salt = 0;
    if (::getrandom(&salt, sizeof salt, GRND_NONBLOCK) != sizeof salt) {
        salt = (static_cast<std::uint64_t>(::getpid()) << 32) ^ sequence.fetch_add(1);
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(salt));
    if (!prefix.empty()) return prefix + digits;
    return "." + leaf.substr(0, kMaxLeafInTemporary) + ".tmp-" + digits;
}

}  // namespace

Result<Bytes> readFile(const std::string& path, std::optional<std::size_t> limit) {
    auto fd = open(path, O_RDONLY);
    if (!fd) return fail(fd.error());
    auto bytes = readAll(fd->get(), limit);
    if (!bytes) return fail(Error{bytes.error().code, path + ": " + bytes.error().message});
    return bytes;
}

Result<void> writeFileAtomically(const std::string& path, ByteView bytes,
                                 const AtomicWriteOptions& options) {
    const mode_t mode = options.mode & 07777;
    std::size_t slash = path.rfind('/');
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (path.empty() || path.front() != '/' || leaf.empty() || leaf == "." || leaf == "..") {
        return fail(Error::fromErrno(EINVAL, "write " + path + " (not an absolute file path)"));
    }
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    auto dir = open(folder, O_RDONLY | O_DIRECTORY, 0, FinalLink::follow);
    if (!dir) return fail(dir.error());

    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; !file; ++attempt) {
        temporary = temporaryName(leaf, options.temporaryPrefix);
        auto created = openAt(dir->get(), temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (created) {
            file = std::move(*created);
        } else if (created.error().code != EEXIST || attempt + 1 == kTemporaryAttempts) {
            return fail(created.error());
        }
    }

    Result<void> written = fchmod(file.get(), mode);
    if (written) written = writeAll(file.get(), bytes);
    if (written) written = fullSync(file.get());
    if (written) written = renameAt(dir->get(), temporary, dir->get(), leaf);
    if (!written) {
        (void)unlinkAt(dir->get(), temporary);
        return fail(Error{written.error().code, "write " + path + ": " + written.error().message});
    }
    file.reset();
    auto synced = syncDirectory(dir->get());
    if (!synced && options.folderSync == FolderSync::bestEffort) return {};
    return synced;
}

}  // namespace dudodozo::platform::fs
