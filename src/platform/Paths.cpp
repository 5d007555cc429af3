#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "platform/PathText.h"

namespace dudodozo::platform::paths {
namespace {

std::string dropTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The password entry's home folder of a user, by name or, without one, of the real user.
std::optional<std::string> passwordHome(const std::string* name) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc = name ? ::getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found)
                      : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return std::nullopt;
        }
        return dropTrailingSlashes(found->pw_dir);
    }
}

// Creates the folder and its missing parents, each 0700 whatever the umask.
Result<> ensureFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(Error::fromErrno(ENOTDIR, "create folder " + path));
    }
    std::string prefix;
    for (const std::string& part : pathComponents(path)) {
        prefix += "/" + part;
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return fail(Error::fromErrno(ENOTDIR, "create folder " + prefix));
            }
            continue;
        }
        if (errno != ENOENT) return fail(Error::fromErrno("create folder " + prefix));
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            if (errno != EEXIST) return fail(Error::fromErrno("create folder " + prefix));
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return fail(Error::fromErrno(ENOTDIR, "create folder " + prefix));
            }
            continue;
        }
        if (::chmod(prefix.c_str(), 0700) != 0) {
            return fail(Error::fromErrno("set the mode of folder " + prefix));
        }
    }
    return {};
}

std::string join(const std::string& folder, const char* below) {
    return folder.back() == '/' ? folder + below : folder + "/" + below;
}

// The variable's value when it is an absolute path; other values are ignored per the XDG rules.
// Only trailing slashes are dropped: folding ".." without the file system could change the folder.
std::optional<std::string> xdgVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return dropTrailingSlashes(value);
}

Result<std::string> xdgFolder(const char* variable, const char* fallbackBelowHome,
                              const char* below = nullptr) {
    std::string base;
    if (auto value = xdgVariable(variable)) {
        base = *value;
    } else {
        auto homeDir = home();
        if (!homeDir) return fail(homeDir.error());
        base = join(*homeDir, fallbackBelowHome);
    }
    std::string folder = below ? join(base, below) : base;
    if (auto made = ensureFolder(folder); !made) return fail(made.error());
    return folder;
}

}  // namespace

Result<std::string> home() {
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
        return dropTrailingSlashes(value);
    }
    if (auto entry = passwordHome(nullptr)) return *entry;
    return fail(
        Error::other("the home folder is unknown: HOME is not an absolute path and the "
                     "user has no password entry"));
}

Result<std::string> applicationSupport() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

Result<std::string> logs() {
    return xdgFolder("XDG_STATE_HOME", ".local/state", "corvantis/logs");
}

Result<std::string> caches() {
    return xdgFolder("XDG_CACHE_HOME", ".cache");
}

Result<std::string> applications() {
    auto homeDir = home();
    if (!homeDir) return fail(homeDir.error());
    std::string folder = join(*homeDir, "Applications");
    if (auto made = ensureFolder(folder); !made) return fail(made.error());
    return folder;
}

Result<std::string> config() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

Result<std::string> runtime() {
    auto folder = xdgVariable("XDG_RUNTIME_DIR");
    if (!folder) return fail(Error::other("XDG_RUNTIME_DIR is not set to an absolute path"));
    if (auto made = ensureFolder(*folder); !made) return fail(made.error());
    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0) return fail(Error::fromErrno("examine " + *folder));
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return fail(
            Error::other("the runtime folder " + *folder + " does not belong to this user alone"));
    }
    return *folder;
}

std::string abbreviateWithTilde(std::string_view path, std::string_view homeFolder) {
    if (homeFolder.empty() || homeFolder == "/") return std::string(path);
    if (path == homeFolder) return "~";
    if (path.starts_with(homeFolder) && path.size() > homeFolder.size() &&
        path[homeFolder.size()] == '/') {
        return "~" + std::string(path.substr(homeFolder.size()));
    }
    return std::string(path);
}

std::string temporary() {
    if (auto folder = xdgVariable("TMPDIR")) return *folder;
    return "/tmp";
}

std::string expandTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    std::size_t slash = path.find('/');
    std::string user(
        path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    std::optional<std::string> homeDir;
    if (user.empty()) {
        if (auto own = home()) homeDir = *own;
    } else {
        homeDir = passwordHome(&user);
    }
    if (!homeDir) return std::string(path);
    std::string rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash));
    if (*homeDir == "/") homeDir->clear();
    std::string result = *homeDir + rest;
    if (result.empty()) return "/";
    return dropTrailingSlashes(result);
}

std::string standardize(std::string_view path) {
    if (path.empty()) return "";
    bool absolute = path.front() == '/';
    std::vector<std::string> kept;
    for (std::string& part : pathComponents(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(part);
            }
            continue;
        }
        kept.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    if (out.empty()) return ".";
    return out;
}

namespace {

// The path taken against the current folder when it is relative; unchanged when the current
// folder cannot be read.
std::string againstCurrentFolder(std::string input) {
    if (input.empty() || input.front() == '/') return input;
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE || cwd.size() > (1u << 20)) return input;
        cwd.resize(cwd.size() * 2);
    }
    return std::string(cwd.data()) + "/" + input;
}

}  // namespace

std::string absoluteStandardized(std::string_view path) {
    if (path.empty()) return "";
    return standardize(againstCurrentFolder(std::string(path)));
}

std::string resolveSymlinks(std::string_view path) {
    if (path.empty()) return "";
    std::string input = againstCurrentFolder(std::string(path));
    if (input.front() != '/') return standardize(input);

    std::deque<std::string> pending;
    for (std::string& part : pathComponents(input))
        pending.push_back(std::move(part));
    // Holds no links while every component so far existed; "" stands for the root.
    std::string resolved;
    int linksFollowed = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
            continue;
        }
        std::string candidate = resolved + "/" + part;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || linksFollowed >= 40) {
            resolved = std::move(candidate);
            continue;
        }
        std::vector<char> target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256);
        ssize_t n;
        for (;;) {
            n = ::readlink(candidate.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) < target.size()) break;
            target.resize(target.size() * 2);
        }
        if (n <= 0) {
            resolved = std::move(candidate);
            continue;
        }
        ++linksFollowed;
        std::string_view link(target.data(), static_cast<std::size_t>(n));
        std::vector<std::string> parts = pathComponents(link);
        pending.insert(pending.begin(), parts.begin(), parts.end());
        if (link.front() == '/') resolved.clear();
    }
    return resolved.empty() ? "/" : resolved;
}

}  // namespace dudodozo::platform::paths
