// Bundle: an application bundle on disk and its info dictionary.
//
// The application is laid out as on macOS: X.app/Contents/MacOS/<executable>,
// X.app/Contents/Info.plist (an XML property list holding the info dictionary) and
// X.app/Contents/Resources/. A folder without Contents/ stands in as a flat bundle: its
// Info.plist, if any, and its resources lie in the folder itself.
//
// The info dictionary is given as nlohmann::json. Property-list types map as: dict -> object,
// array -> array, string -> string, integer -> integer, real -> floating number, true/false ->
// boolean, data -> binary (json::binary, the decoded bytes), date -> string holding the date as
// written ("2024-01-31T12:00:00Z"). Because a date reads as a string there, string() is the one
// accessor that tells a string from a date; installation settings read through it.
//
// A Bundle is an immutable value: safe to read from any thread, cheap to share by pointer.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

namespace dudodozo::platform {

class Bundle {
  public:
    // The bundle of the running executable (/proc/self/exe): <bundle> when the executable lies
    // in <bundle>/Contents/MacOS/, else the executable's own folder. Loaded once per process;
    // an override (below) takes its place while set.
    // On success the bundle. On failure (the executable cannot be found, its Info.plist cannot be
    // read or is not a property list holding a dictionary) the error, the same at every call.
    static Result<std::shared_ptr<const Bundle>> main();

    // Replaces what main() answers in this process, so that a test can supply its own bundle;
    // nullopt restores the bundle of the running executable. Thread-safe; callers that already
    // hold the previous bundle keep it.
    static void setMainOverride(std::optional<Bundle> bundle);

    // The bundle rooted at path (relative to the current folder when not absolute). A missing
    // Info.plist gives an empty info dictionary.
    // On success the bundle. On failure (path is not a folder, Info.plist unreadable, larger than
    // 8 MiB, not a property list, or its top value not a dictionary) an error.
    static Result<Bundle> atPath(std::string_view path);

    // Parses an XML property list (at most 8 MiB). External entities and the network are never
    // used; a document that declares or references entities (other than the five predefined ones
    // and character references) is refused, as is nesting deeper than 128 levels. On success the
    // top value, mapped as above. On failure an error that says what is wrong.
    static Result<nlohmann::json> parsePropertyList(std::string_view xml);

    // The bundle folder, absolute and standardised.
    const std::string& bundlePath() const { return bundlePath_; }
    // <bundle>/Contents/Resources, or the folder itself for a flat bundle; it may not exist.
    const std::string& resourcePath() const { return resourcePath_; }
    // The running executable for main(); for atPath() the file named by CFBundleExecutable in
    // Contents/MacOS (or in a flat bundle's folder), nullopt when the key is not a usable name.
    const std::optional<std::string>& executablePath() const { return executablePath_; }
    // The info dictionary: always an object.
    const nlohmann::json& infoDictionary() const { return info_; }

    // The value of key in the info dictionary when it is a string of at least one character,
    // exactly as stored. Any other type (boolean, number, date, data, array, dictionary), an
    // empty string and an absent key all answer nullopt.
    std::optional<std::string> string(std::string_view key) const;

    // CFBundleIdentifier, by string().
    std::optional<std::string> identifier() const { return string("CFBundleIdentifier"); }

  private:
    Bundle() = default;

    std::string bundlePath_;
    std::string resourcePath_;
    std::optional<std::string> executablePath_;
    nlohmann::json info_ = nlohmann::json::object();
    // Top-level keys whose value is a date; info_ holds them as strings.
    std::set<std::string, std::less<>> dateKeys_;
};

}  // namespace dudodozo::platform
