#include "platform/Defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "platform/Paths.h"

namespace dudodozo::platform {
namespace {

using nlohmann::json;

constexpr std::int64_t kVersion = 1;
constexpr off_t kMaxFileBytes = 32 << 20;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The lock that serialises writers of one suite across threads and processes. Each holder opens
// the lock file itself: a descriptor inherited over fork would share the lock with the parent.
class WritersLock {
  public:
    static Result<WritersLock> acquire(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(Error::fromErrno("open " + path));
        WritersLock lock(fd);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return fail(Error::fromErrno("lock " + path));
        }
        return lock;
    }
    WritersLock(WritersLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    WritersLock& operator=(WritersLock&&) = delete;
    ~WritersLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
    }

  private:
    explicit WritersLock(int fd) : fd_(fd) {}
    int fd_;
};

bool storable(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded:
            return false;
        case json::value_t::number_float:
            return std::isfinite(value.get<double>());
        case json::value_t::array:
        case json::value_t::object:
            for (const auto& item : value) {
                if (!storable(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

Result<> writeAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno("write " + path));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::atomic<unsigned> temporaryCounter{0};

}  // namespace

UserDefaults::UserDefaults(std::string folder, std::string fileName,
                           std::optional<Error> folderError)
    : folder_(std::move(folder)),
      fileName_(std::move(fileName)),
      filePath_(folder_ + "/" + fileName_),
      folderError_(std::move(folderError)) {}

UserDefaults::~UserDefaults() {
    if (heldFd_ >= 0) ::close(heldFd_);
}

bool UserDefaults::isValidSuiteName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.' || name == "defaults") {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

// The configuration folder of the suites, or why there is none.
Result<std::string> suitesFolder() {
    auto base = paths::config();
    if (!base) return fail(base.error());
    return *base + "/corvantis";
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // Never destroyed, so that it may be used until the process ends.
    static UserDefaults* instance = [] {
        auto folder = suitesFolder();
        if (!folder) return new UserDefaults("", "defaults.json", folder.error());
        return new UserDefaults(*folder, "defaults.json", std::nullopt);
    }();
    return *instance;
}

Result<std::shared_ptr<UserDefaults>> UserDefaults::suite(std::string_view name) {
    if (!isValidSuiteName(name)) {
        return fail(
            Error::other("\"" + std::string(name) + "\" is not a valid defaults suite name"));
    }
    static std::mutex mutex;
    static auto* suites = new std::map<std::string, std::shared_ptr<UserDefaults>, std::less<>>;
    std::lock_guard lock(mutex);
    if (auto it = suites->find(name); it != suites->end()) return it->second;
    auto folder = suitesFolder();
    if (!folder) return fail(folder.error());
    std::shared_ptr<UserDefaults> instance(
        new UserDefaults(*folder, std::string(name) + ".json", std::nullopt));
    suites->emplace(std::string(name), instance);
    return instance;
}

Result<std::unique_ptr<UserDefaults>> UserDefaults::inFolder(std::string folder,
                                                             std::string_view name) {
    if (!name.empty() && !isValidSuiteName(name)) {
        return fail(
            Error::other("\"" + std::string(name) + "\" is not a valid defaults suite name"));
    }
    std::string fileName = name.empty() ? "defaults.json" : std::string(name) + ".json";
    return std::unique_ptr<UserDefaults>(
        new UserDefaults(std::move(folder), std::move(fileName), std::nullopt));
}

void UserDefaults::forgetFileLocked() const {
    if (heldFd_ >= 0) ::close(heldFd_);
    heldFd_ = -1;
    held_ = {};
    values_ = json::object();
    newerVersion_ = false;
}

UserDefaults::Identity UserDefaults::Identity::of(const struct stat& st) {
    return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool UserDefaults::Identity::matches(const struct stat& st) const {
    return device == st.st_dev && inode == st.st_ino && size == st.st_size &&
           modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec;
}

Result<UserDefaults::Load> UserDefaults::loadLocked() const {
    if (folderError_) {
        forgetFileLocked();
        return Load::kCurrent;
    }
    struct stat st {};
    if (::stat(filePath_.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(Error::fromErrno("examine " + filePath_));
        forgetFileLocked();
        return Load::kCurrent;
    }
    if (heldFd_ >= 0 && held_.matches(st)) return Load::kCurrent;

    Fd fd(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno != ENOENT) return fail(Error::fromErrno("open " + filePath_));
        forgetFileLocked();
        return Load::kCurrent;
    }
    if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("examine " + filePath_));
    if (!S_ISREG(st.st_mode)) return fail(Error::other(filePath_ + " is not a regular file"));
    auto unreadable = [&] {
        forgetFileLocked();
        return Load::kUnreadable;
    };
    if (st.st_size > kMaxFileBytes) return unreadable();
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno("read " + filePath_));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxFileBytes)) return unreadable();
    }
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return unreadable();
    auto version = document.find("version");
    auto values = document.find("values");
    if (version == document.end() || !version->is_number_integer() || *version < kVersion) {
        return unreadable();
    }
    bool newer = *version > kVersion;
    if (!newer && (values == document.end() || !values->is_object())) return unreadable();

    forgetFileLocked();
    heldFd_ = fd.release();
    held_ = Identity::of(st);
    newerVersion_ = newer;
    // A newer file is read as far as its values look like ours, and never written.
    if (values != document.end() && values->is_object()) values_ = std::move(*values);
    return Load::kCurrent;
}

Result<> UserDefaults::moveAsideLocked() const {
    std::string stamp = utcStamp();
    auto moved = [&](const std::string& target) {
        // The leaf name only: the folder names the user.
        std::string leaf = target.substr(target.rfind('/') + 1);
        std::fprintf(stderr,
                     "corvantis diagnostic: [defaults-file-unreadable] phase=move-aside file=%s\n",
                     leaf.c_str());
        forgetFileLocked();
        return Result<>();
    };
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string target = filePath_ + ".unreadable-" + stamp;
        if (attempt > 1) target += "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, filePath_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
            0) {
            return moved(target);
        }
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without exclusive renames: writers hold the lock, so test and move.
            struct stat st {};
            if (::lstat(target.c_str(), &st) == 0) continue;
            if (::rename(filePath_.c_str(), target.c_str()) == 0) return moved(target);
        }
        return fail(Error::fromErrno("move the unreadable " + filePath_ + " aside"));
    }
    return fail(Error::other("move the unreadable " + filePath_ + " aside: no free name"));
}

void UserDefaults::refreshLocked() const {
    // A file that cannot be read at all leaves the cache as it was.
    auto outcome = loadLocked();
    if (!outcome || *outcome != Load::kUnreadable) return;
    // Judge again under the writers' lock: a writer may have replaced the file meanwhile.
    auto lock = WritersLock::acquire(filePath_ + ".lock");
    if (!lock) return;
    outcome = loadLocked();
    if (outcome && *outcome == Load::kUnreadable) (void)moveAsideLocked();
}

std::optional<json> UserDefaults::lookup(const std::string& key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (auto it = values_.find(key); it != values_.end()) return *it;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::getString(const std::string& key) const {
    auto value = lookup(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> UserDefaults::getBool(const std::string& key) const {
    auto value = lookup(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> UserDefaults::getInt64(const std::string& key) const {
    auto value = lookup(key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (!value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
}

std::optional<double> UserDefaults::getDouble(const std::string& key) const {
    auto value = lookup(key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<json> UserDefaults::getJson(const std::string& key) const {
    return lookup(key);
}

bool UserDefaults::has(const std::string& key) const {
    return lookup(key).has_value();
}

json::object_t UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    json::object_t out = registered_;
    for (const auto& [key, value] : values_.items())
        out[key] = value;
    return out;
}

Result<> UserDefaults::setString(const std::string& key, const std::string& value) {
    return write(key, json(value));
}
Result<> UserDefaults::setBool(const std::string& key, bool value) {
    return write(key, json(value));
}
Result<> UserDefaults::setInt64(const std::string& key, std::int64_t value) {
    return write(key, json(value));
}
Result<> UserDefaults::setDouble(const std::string& key, double value) {
    return write(key, json(value));
}
Result<> UserDefaults::setJson(const std::string& key, const json& value) {
    return write(key, value);
}
Result<> UserDefaults::remove(const std::string& key) {
    return write(key, std::nullopt);
}

void UserDefaults::registerDefaults(const json::object_t& values) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : values)
        registered_[key] = value;
}

Result<> UserDefaults::write(const std::string& key, std::optional<json> value) {
    if (value && !storable(*value)) {
        return fail(Error::other("the value for \"" + key +
                                 "\" cannot be stored: null, binary or not a finite number"));
    }
    std::lock_guard guard(mutex_);
    if (folderError_) return fail(*folderError_);
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(Error::fromErrno("create folder " + folder_));
    }
    auto lock = WritersLock::acquire(filePath_ + ".lock");
    if (!lock) return fail(lock.error());

    auto outcome = loadLocked();
    if (!outcome) return fail(outcome.error());
    if (*outcome == Load::kUnreadable) {
        if (auto moved = moveAsideLocked(); !moved) return moved;
    }
    if (newerVersion_) {
        return fail(Error::other(filePath_ + " was written by a newer version; it is left as is"));
    }

    json values = values_;
    if (value) {
        values[key] = std::move(*value);
    } else if (values.erase(key) == 0) {
        return {};
    }
    std::string text;
    try {
        text = json{{"version", kVersion}, {"values", values}}.dump(2) + "\n";
    } catch (const json::exception&) {
        return fail(Error::other("the value for \"" + key + "\" cannot be stored: not UTF-8"));
    }

    std::string temporary = folder_ + "/." + fileName_ + ".tmp-" + std::to_string(::getpid()) +
                            "-" + std::to_string(temporaryCounter.fetch_add(1));
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(Error::fromErrno("create " + temporary));
    auto discard = [&](Error error) {
        ::unlink(temporary.c_str());
        return fail(std::move(error));
    };
    if (::fchmod(fd.get(), 0600) != 0)
        return discard(Error::fromErrno("set the mode of " + temporary));
    if (auto ok = writeAll(fd.get(), text, temporary); !ok) return discard(ok.error());
    if (::fsync(fd.get()) != 0) return discard(Error::fromErrno("flush " + temporary));
    if (::rename(temporary.c_str(), filePath_.c_str()) != 0) {
        return discard(Error::fromErrno("replace " + filePath_));
    }
    // From here the new file is in place; only its durability is left to confirm.
    struct stat st {};
    ::fstat(fd.get(), &st);
    forgetFileLocked();
    heldFd_ = fd.release();
    held_ = Identity::of(st);
    values_ = std::move(values);

    Fd folderFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0 || ::fsync(folderFd.get()) != 0) {
        return fail(Error::fromErrno("flush folder " + folder_ + " (the new value is in place)"));
    }
    return {};
}

}  // namespace dudodozo::platform
