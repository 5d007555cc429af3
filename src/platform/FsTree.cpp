#include "platform/FsTree.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/FsQuery.h"

namespace dudodozo::platform::fs {
namespace {

// The names of an open folder in ascending byte order, without consuming the caller's
// descriptor.
Result<std::vector<std::string>> namesOf(int dirfd, const std::string& what) {
    auto entries = listDirectoryEntries(dirfd);
    if (!entries)
        return fail(Error{entries.error().code, "list " + what + ": " + entries.error().message});
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& entry : *entries)
        names.push_back(std::move(entry.name));
    std::sort(names.begin(), names.end());
    return names;
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

Result<void> walkFolder(int dirfd, const std::string& root, const std::string& prefix,
                        std::vector<TreeEntry>& out) {
    auto names = namesOf(dirfd, join(root, prefix));
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
        auto status = statAt(dirfd, name);
        if (!status) return fail(status.error());
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        out.push_back(TreeEntry{relative, *status});
        if (!status->isDirectory()) continue;
        auto child = openAt(dirfd, name, O_RDONLY | O_DIRECTORY);
        if (!child) return fail(child.error());
        if (auto walked = walkFolder(child->get(), root, relative, out); !walked) return walked;
    }
    return {};
}

Result<void> removeEntry(int dirfd, const std::string& name) {
    auto status = statAt(dirfd, name);
    if (!status) return fail(status.error());
    if (!status->isDirectory()) return unlinkAt(dirfd, name);
    auto child = openAt(dirfd, name, O_RDONLY | O_DIRECTORY);
    if (!child) return fail(child.error());
    auto names = namesOf(child->get(), name);
    if (!names) return fail(names.error());
    for (const auto& inner : *names) {
        if (auto removed = removeEntry(child->get(), inner); !removed) return removed;
    }
    child->reset();
    return removeDirAt(dirfd, name);
}

std::string trimmedTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

}  // namespace

bool exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
    auto dir = open(path, O_RDONLY | O_DIRECTORY, 0, FinalLink::follow);
    if (!dir) return fail(dir.error());
    return namesOf(dir->get(), path);
}

Result<std::vector<TreeEntry>> walkTree(const std::string& root) {
    auto dir = open(root, O_RDONLY | O_DIRECTORY, 0, FinalLink::follow);
    if (!dir) return fail(dir.error());
    std::vector<TreeEntry> out;
    if (auto walked = walkFolder(dir->get(), root, "", out); !walked) return fail(walked.error());
    return out;
}

Result<void> createDirectories(const std::string& path, mode_t mode) {
    std::string target = trimmedTrailingSlashes(path);
    if (target.empty() || target.front() != '/') {
        return fail(Error::fromErrno(EINVAL, "create folders " + path + " (not an absolute path)"));
    }
    if (isDirectory(target)) return {};
    std::string parent = deletingLastComponent(target);
    if (parent != target && !parent.empty()) {
        if (auto made = createDirectories(parent, mode); !made) return made;
    }
    auto made = mkdirAt(AT_FDCWD, target, mode);
    // Another process may have made it meanwhile; only a folder is acceptable there.
    if (!made && made.error().code == EEXIST && isDirectory(target)) return {};
    return made;
}

Result<void> removeTree(const std::string& path) {
    std::string target = trimmedTrailingSlashes(path);
    std::string parent = deletingLastComponent(target);
    std::string name = lastComponent(target);
    if (target.empty() || target.front() != '/' || name.empty() || name == "." || name == "..") {
        return fail(Error::fromErrno(EINVAL, "remove " + path + " (not an absolute item path)"));
    }
    auto dir = open(parent, O_RDONLY | O_DIRECTORY, 0, FinalLink::follow);
    if (!dir) return fail(dir.error());
    return removeEntry(dir->get(), name);
}

Result<void> copyFile(const std::string& source, const std::string& target, mode_t mode) {
    auto in = open(source, O_RDONLY, 0, FinalLink::follow);
    if (!in) return fail(in.error());
    auto status = fstat(in->get());
    if (!status) return fail(status.error());
    if (!status->isRegular()) {
        return fail(Error::fromErrno(EINVAL, "copy " + source + " (not a regular file)"));
    }
    auto bytes = readAll(in->get());
    if (!bytes) return fail(Error{bytes.error().code, source + ": " + bytes.error().message});
    auto out = open(target, O_WRONLY | O_CREAT | O_EXCL, mode & 07777);
    if (!out) return fail(out.error());
    Result<void> written = fchmod(out->get(), mode);
    if (written) written = writeAll(out->get(), *bytes);
    if (!written) {
        out->reset();
        (void)unlinkAt(AT_FDCWD, target);
        return fail(Error{written.error().code, target + ": " + written.error().message});
    }
    return {};
}

Result<void> moveItem(const std::string& source, const std::string& target) {
    auto moved = renameExclusive(AT_FDCWD, source, AT_FDCWD, target);
    if (moved || !isUnsupported(moved.error())) return moved;
    if (auto there = statAt(AT_FDCWD, target); there || there.error().code != ENOENT) {
        return fail(Error::fromErrno(EEXIST, "move " + source + " -> " + target));
    }
    return renameAt(AT_FDCWD, source, AT_FDCWD, target);
}

std::string lastComponent(const std::string& path) {
    std::string p = trimmedTrailingSlashes(path);
    if (p == "/") return "/";
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string deletingLastComponent(const std::string& path) {
    std::string p = trimmedTrailingSlashes(path);
    if (p == "/") return "/";
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

}  // namespace dudodozo::platform::fs
