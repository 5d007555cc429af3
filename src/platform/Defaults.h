// UserDefaults: the user's small settings, one suite per JSON file.
//
// A suite lives in $XDG_CONFIG_HOME/corvantis/ (see paths::config): the standard suite in
// "defaults.json", a named suite such as "eu.tovrik.deck" in "<name>.json". The file holds
// {"version": 1, "values": {key: value, ...}}; values are strings, booleans, integers, floating
// numbers, arrays and objects. The folder is created 0700 at the first write, the file is 0600.
//
// Reading: every read checks whether the file was replaced or changed since it was last read and
// reads it again if so, so that changes made by another process (or another instance of the same
// suite) become visible at the next read. A read answers the stored value, else the value of the
// registration domain, else nothing.
//
// Writing: each set or remove takes an advisory lock on "<file>.lock" beside the file, reads the
// current file, applies the one change and replaces the file atomically (temporary file, fsync,
// rename, fsync of the folder), so that concurrent writers in several processes lose no update
// and a crash leaves the old or the new file. A file written by a newer version is never
// overwritten: writes to it fail. A file that cannot be read as a suite (not JSON, not an object
// of the right shape, larger than 32 MiB) is moved aside, under its name followed by
// ".unreadable-" and a UTC time stamp ("defaults.json.unreadable-20240131-120000"), and the suite
// starts empty; it is never overwritten in place.
//
// The registration domain holds defaults the program registers at launch; it is not persisted
// and any stored value wins over it.
//
// Thread safety: every member function may be called from any thread. Instances are not copied.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"
#include "platform/Fs.h"

namespace dudodozo::platform {

class UserDefaults {
  public:
    // The standard suite, one instance per process. When the configuration folder cannot be
    // found, reads answer only registered values and writes fail.
    static UserDefaults& standard();

    // The named suite in the configuration folder, one instance per name and process.
    // On success the suite. On failure (invalid name, see isValidSuiteName; no configuration
    // folder) an error.
    static Result<std::shared_ptr<UserDefaults>> suite(std::string_view name);

    // A suite in the given folder, for tests and tools; an empty name is the standard suite's
    // file. Every call makes a new instance.
    // On success the suite. On failure (invalid name) an error.
    static Result<std::unique_ptr<UserDefaults>> inFolder(std::string folder,
                                                          std::string_view name);

    // True for 1 to 200 characters of letters, digits, ".", "-" and "_" that do not begin with
    // "." and are not "defaults" (the standard suite's file): such a name cannot leave the folder.
    static bool isValidSuiteName(std::string_view name);

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;
    ~UserDefaults();

    // Typed reads: the value when present with that type, else nullopt. getInt64 answers
    // integers that fit in 64 signed bits; getDouble answers any number; getJson answers any
    // value (arrays and objects included).
    std::optional<std::string> getString(const std::string& key) const;
    std::optional<bool> getBool(const std::string& key) const;
    std::optional<std::int64_t> getInt64(const std::string& key) const;
    std::optional<double> getDouble(const std::string& key) const;
    std::optional<nlohmann::json> getJson(const std::string& key) const;

    // True when the key has a stored or a registered value.
    bool has(const std::string& key) const;

    // Every key with its value: the registered values overlaid by the stored ones.
    nlohmann::json::object_t dictionaryRepresentation() const;

    // Typed writes. On success the value is stored and visible to every reader. On failure
    // (the value cannot be stored: a string that is not UTF-8, a number that is not finite, a
    // null or binary value anywhere in a Json value; the file is from a newer version; the file
    // system refused) nothing was changed and the error says why.
    Result<> setString(const std::string& key, const std::string& value);
    Result<> setBool(const std::string& key, bool value);
    Result<> setInt64(const std::string& key, std::int64_t value);
    Result<> setDouble(const std::string& key, double value);
    Result<> setJson(const std::string& key, const nlohmann::json& value);

    // Removes the stored value (a registered one stays visible). Removing an absent key succeeds
    // without writing. On failure as for the writes.
    Result<> remove(const std::string& key);

    // Adds the values to the registration domain; a key registered again takes the new value.
    void registerDefaults(const nlohmann::json::object_t& values);

    // The suite's file.
    const std::string& filePath() const { return filePath_; }

  private:
    // What identifies the file last read: its descriptor is held open, so that a later file
    // cannot be given the same device and inode while we compare against them.
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        fs::Timestamp modified;
        static Identity of(const fs::FileStatus& st);
        bool matches(const fs::FileStatus& st) const;
    };
    enum class Load { kCurrent, kUnreadable };

    // folderError: why there is no folder (standard suite without a configuration folder).
    UserDefaults(std::string folder, std::string fileName, std::optional<Error> folderError);

    // REQUIRES: mutex_ held. Brings the cache up to date with the file; an unreadable file is
    // moved aside under the writers' lock.
    void refreshLocked() const;
    // REQUIRES: mutex_ held. Reads the file again unless it is the one last read.
    // On success kCurrent (the cache matches the file, or no file) or kUnreadable (the cache is
    // emptied). On failure (the file exists but cannot be opened or read) an error.
    Result<Load> loadLocked() const;
    // REQUIRES: mutex_ and the writers' lock held.
    Result<> moveAsideLocked() const;
    void forgetFileLocked() const;
    std::optional<nlohmann::json> lookup(const std::string& key) const;
    Result<> write(const std::string& key, std::optional<nlohmann::json> value);

    const std::string folder_;
    const std::string fileName_;
    const std::string filePath_;
    const std::optional<Error> folderError_;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    mutable nlohmann::json values_ = nlohmann::json::object();
    mutable fs::UniqueFd heldFd_;
    mutable Identity held_;
    mutable bool newerVersion_ = false;
    nlohmann::json::object_t registered_;
};

}  // namespace dudodozo::platform
