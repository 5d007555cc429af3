#include "platform/Defaults.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "platform/Fs.h"
#include "platform/Paths.h"

namespace dudodozo::platform {
namespace {

using nlohmann::json;

constexpr std::int64_t kVersion = 1;
constexpr std::size_t kMaxFileBytes = 32 << 20;

// The lock that serialises writers of one suite across threads and processes. Each holder opens
// the lock file itself: a descriptor inherited over fork would share the lock with the parent.
Result<fs::FileLock> lockWriters(const std::string& path) {
    auto fd = fs::open(path, O_RDWR | O_CREAT, 0600);
    if (!fd) return fail(fd.error());
    return fs::FileLock::acquire(std::move(*fd), fs::LockMode::exclusive, fs::LockWait::block);
}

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

std::atomic<unsigned> temporaryCounter{0};

}  // namespace

UserDefaults::UserDefaults(std::string folder, std::string fileName,
                           std::optional<Error> folderError)
    : folder_(std::move(folder)),
      fileName_(std::move(fileName)),
      filePath_(folder_ + "/" + fileName_),
      folderError_(std::move(folderError)) {}

UserDefaults::~UserDefaults() = default;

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
    heldFd_.reset();
    held_ = {};
    values_ = json::object();
    newerVersion_ = false;
}

UserDefaults::Identity UserDefaults::Identity::of(const fs::FileStatus& st) {
    return Identity{st.device, st.inode, st.size, st.modified};
}

bool UserDefaults::Identity::matches(const fs::FileStatus& st) const {
    return device == st.device && inode == st.inode && size == st.size && modified == st.modified;
}

Result<UserDefaults::Load> UserDefaults::loadLocked() const {
    if (folderError_) {
        forgetFileLocked();
        return Load::kCurrent;
    }
    auto named = fs::statAt(AT_FDCWD, filePath_);
    if (!named) {
        if (named.error().code != ENOENT) return fail(named.error());
        forgetFileLocked();
        return Load::kCurrent;
    }
    if (heldFd_ && held_.matches(*named)) return Load::kCurrent;

    auto fd = fs::open(filePath_, O_RDONLY);
    if (!fd) {
        if (fd.error().code != ENOENT) return fail(fd.error());
        forgetFileLocked();
        return Load::kCurrent;
    }
    auto st = fs::fstat(fd->get());
    if (!st) return fail(st.error());
    if (!st->isRegular()) return fail(Error::other(filePath_ + " is not a regular file"));
    auto unreadable = [&] {
        forgetFileLocked();
        return Load::kUnreadable;
    };
    auto bytes = fs::readAll(fd->get(), kMaxFileBytes);
    if (!bytes) {
        if (bytes.error().code == EFBIG) return unreadable();
        return fail(bytes.error());
    }
    std::string text = toString(*bytes);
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
    heldFd_ = std::move(*fd);
    held_ = Identity::of(*st);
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
        auto renamed = fs::renameExclusive(AT_FDCWD, filePath_, AT_FDCWD, target);
        if (renamed) return moved(target);
        if (renamed.error().code == EEXIST) continue;
        if (fs::isUnsupported(renamed.error())) {
            // A file system without exclusive renames: writers hold the lock, so test and move.
            if (fs::statAt(AT_FDCWD, target)) continue;
            if (fs::renameAt(AT_FDCWD, filePath_, AT_FDCWD, target)) return moved(target);
        }
        return fail(Error::other("move the unreadable " + filePath_ +
                                 " aside: " + renamed.error().message));
    }
    return fail(Error::other("move the unreadable " + filePath_ + " aside: no free name"));
}

void UserDefaults::refreshLocked() const {
    // A file that cannot be read at all leaves the cache as it was.
    auto outcome = loadLocked();
    if (!outcome || *outcome != Load::kUnreadable) return;
    // Judge again under the writers' lock: a writer may have replaced the file meanwhile.
    auto lock = lockWriters(filePath_ + ".lock");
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
    if (auto made = fs::mkdirAt(AT_FDCWD, folder_, 0700); !made && made.error().code != EEXIST) {
        return fail(made.error());
    }
    auto lock = lockWriters(filePath_ + ".lock");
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
    auto fd = fs::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fail(fd.error());
    auto discard = [&](Error error) {
        (void)fs::unlinkAt(AT_FDCWD, temporary);
        return fail(std::move(error));
    };
    if (auto ok = fs::fchmod(fd->get(), 0600); !ok) return discard(ok.error());
    if (auto ok = fs::writeAll(fd->get(), asBytes(text)); !ok) return discard(ok.error());
    if (auto ok = fs::fullSync(fd->get()); !ok) return discard(ok.error());
    if (auto ok = fs::renameAt(AT_FDCWD, temporary, AT_FDCWD, filePath_); !ok) {
        return discard(ok.error());
    }
    // From here the new file is in place; only its durability is left to confirm.
    auto st = fs::fstat(fd->get());
    forgetFileLocked();
    if (st) {
        heldFd_ = std::move(*fd);
        held_ = Identity::of(*st);
        values_ = std::move(values);
    }

    auto folderFd = fs::open(folder_, O_RDONLY | O_DIRECTORY);
    if (!folderFd) return fail(folderFd.error());
    if (auto ok = fs::syncDirectory(folderFd->get()); !ok) {
        return fail(Error::other(ok.error().message + " (the new value is in place)"));
    }
    return {};
}

}  // namespace dudodozo::platform
