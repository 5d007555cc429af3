#include "install/KitFileManager.h"

#include <fcntl.h>

#include "platform/Fs.h"
#include "platform/FsQuery.h"

namespace dudodozo {
namespace fs = platform::fs;
using platform::Result;

KitFileManager& KitFileManager::defaultManager() {
    static KitFileManager* manager = new KitFileManager();
    return *manager;
}

bool KitFileManager::fileExists(const std::string& path) {
    return fs::exists(path);
}

Result<std::vector<std::string>> KitFileManager::contentsOfDirectory(const std::string& path) {
    return fs::listDirectory(path);
}

Result<void> KitFileManager::createDirectory(const std::string& path,
                                             bool withIntermediateDirectories) {
    if (withIntermediateDirectories) return fs::createDirectories(path, 0755);
    return fs::mkdirAt(AT_FDCWD, path, 0755);
}

Result<void> KitFileManager::copyItem(const std::string& source, const std::string& target) {
    auto status = fs::statFollowing(source);
    if (!status) return platform::fail(status.error());
    return fs::copyFile(source, target, status->permissions() & 0777);
}

Result<void> KitFileManager::moveItem(const std::string& source, const std::string& target) {
    return fs::moveItem(source, target);
}

Result<void> KitFileManager::removeItem(const std::string& path) {
    return fs::removeTree(path);
}

Result<void> KitFileManager::setPosixPermissions(const std::string& path, mode_t mode) {
    auto fd = fs::open(path, O_RDONLY);
    if (!fd) return platform::fail(fd.error());
    return fs::fchmod(fd->get(), mode);
}

Result<std::vector<fs::TreeEntry>> KitFileManager::enumerateTree(const std::string& root) {
    return fs::walkTree(root);
}

Result<platform::Bytes> KitFileManager::contents(const std::string& path) {
    return fs::readFile(path);
}

Result<platform::Bytes> readKitFile(const std::string& path, std::size_t limit) {
    return fs::readRegularFile(AT_FDCWD, path, limit);
}

}  // namespace dudodozo
