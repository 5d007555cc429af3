#include "install/FilesystemDurability.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/Fs.h"
#include "platform/FsTree.h"

namespace dudodozo {
namespace fs = platform::fs;

namespace {

std::size_t componentCount(const std::string& path) {
    std::size_t count = 0;
    bool inComponent = false;
    for (char c : path) {
        if (c == '/') {
            inComponent = false;
        } else if (!inComponent) {
            inComponent = true;
            ++count;
        }
    }
    return count;
}

}  // namespace

std::string FilesystemDurability::toString(Barrier barrier) {
    return barrier == Barrier::regularFile ? "regularFile" : "directory";
}

std::optional<FilesystemDurability::Barrier> FilesystemDurability::parseBarrier(
    std::string_view raw) {
    if (raw == "regularFile") return Barrier::regularFile;
    if (raw == "directory") return Barrier::directory;
    return std::nullopt;
}

std::string FilesystemDurability::Failure::description() const {
    return FilesystemDurability::toString(barrier) + " " + path + ": " + detail;
}

FilesystemDurability::Outcome FilesystemDurability::synchronize(const std::string& path,
                                                                Barrier barrier) {
    auto fd = fs::open(path, O_RDONLY, 0, fs::FinalLink::follow);
    if (!fd) return std::unexpected(Failure{barrier, path, std::strerror(fd.error().code)});
    auto synced =
        barrier == Barrier::regularFile ? fs::fullSync(fd->get()) : fs::syncDirectory(fd->get());
    if (!synced) return std::unexpected(Failure{barrier, path, std::strerror(synced.error().code)});
    return {};
}

FilesystemDurability::Outcome FilesystemDurability::synchronizeRegularFile(
    const std::string& path) {
    return synchronize(path, Barrier::regularFile);
}

FilesystemDurability::Outcome FilesystemDurability::synchronizeDirectory(const std::string& path) {
    return synchronize(path, Barrier::directory);
}

FilesystemDurability::Outcome FilesystemDurability::synchronizeParentDirectories(
    const std::vector<std::string>& paths) {
    std::set<std::string> parents;
    for (const auto& path : paths)
        parents.insert(fs::deletingLastComponent(path));
    for (const auto& parent : parents) {
        if (parent.empty()) continue;
        if (auto synced = synchronizeDirectory(parent); !synced) return synced;
    }
    return {};
}

FilesystemDurability::Outcome FilesystemDurability::synchronizeTree(const std::string& root) {
    if (!fs::isDirectory(root)) {
        return std::unexpected(
            Failure{Barrier::directory, root, "staged tree is missing or not a directory"});
    }
    auto entries = fs::walkTree(root);
    if (!entries)
        return std::unexpected(Failure{Barrier::directory, root, entries.error().message});

    std::vector<std::string> files;
    std::vector<std::string> directories{root};
    std::string prefix = root.back() == '/' ? root : root + "/";
    for (const auto& entry : *entries) {
        if (entry.status.isRegular()) {
            files.push_back(prefix + entry.relativePath);
        } else if (entry.status.isDirectory()) {
            directories.push_back(prefix + entry.relativePath);
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        if (auto synced = synchronizeRegularFile(file); !synced) return synced;
    }
    std::sort(directories.begin(), directories.end(),
              [](const std::string& a, const std::string& b) {
                  std::size_t ca = componentCount(a), cb = componentCount(b);
                  if (ca != cb) return ca > cb;
                  return a < b;
              });
    for (const auto& directory : directories) {
        if (auto synced = synchronizeDirectory(directory); !synced) return synced;
    }
    return synchronizeParentDirectories({root});
}

}  // namespace dudodozo
