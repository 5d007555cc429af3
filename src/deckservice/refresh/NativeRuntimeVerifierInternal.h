// The steps of NativeRuntimeVerifier, for its own files and its tests. Each step that can fail
// answers a VerificationFailure whose detail is a fixed message or a label and a fixed suffix.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "deckservice/refresh/NativeRuntimeVerifier.h"
#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "platform/Json.h"

namespace dudodozo::NativeRuntimeVerifier {

struct VerificationFailure {
    std::string detail;
    bool operator==(const VerificationFailure&) const = default;
};

template <class T = void>
using Verified = std::expected<T, VerificationFailure>;

// A folder as opened: its real path, device, inode and both times. Equal only when all seven
// fields are.
struct RootIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t statusSeconds = 0;
    std::int64_t statusNanoseconds = 0;
    bool operator==(const RootIdentity&) const = default;
};

// An opened root: owns its descriptor.
struct OpenRoot {
    platform::fs::UniqueFd descriptor;
    RootIdentity identity;
    int fd() const { return descriptor.get(); }
};

struct RegularFile {
    platform::Bytes bytes;
    int mode = 0;  // 420 or 493
};

struct CanonicalRuntime {
    std::string version;
    std::map<std::string, std::string> files;
    std::map<std::string, int> modes;
    std::string manifestSHA256;
    std::string evidenceSHA256;
    bool operator==(const CanonicalRuntime&) const = default;
};

// The tilde expanded, made absolute, "." and ".." removed, every link resolved; then opened
// without following a link, as a directory. Failures: "<label> cannot be resolved", "<label>
// cannot be opened exactly", "<label> is not a stable directory".
Verified<OpenRoot> openCanonicalRoot(const std::string& path, const std::string& label);

bool safeRelativePath(std::string_view path);

// The exact bytes and reduced mode of the regular file at relativePath below rootFD, no link
// followed anywhere, its status unchanged across the read.
Verified<RegularFile> readRegular(int rootFD, const std::string& relativePath,
                                  const std::string& label);

// The release entry (may be nullptr) must be an object whose "sha256" equals expectedSHA256 and
// whose "mode" is a number (not a boolean) with the integer value expectedMode.
Verified<> validateReleaseRecord(const platform::Json* entry, const std::string& expectedSHA256,
                                 int expectedMode, const std::string& label);

std::string digestMap(const std::map<std::string, std::string>& map);

Verified<CanonicalRuntime> captureCanonicalRuntime(
    int rootFD, const std::string& expectedReleaseManifestSHA256);

// The deck's ownership digest against the canonical runtime.
Verified<std::string> captureDeckRuntime(int rootFD, const CanonicalRuntime& canonical);

// The stamp tables; none when one entry breaks the rules.
std::optional<std::map<std::string, std::string>> stringMap(const platform::Json& object);
std::optional<std::map<std::string, int>> modeMap(const platform::Json& object);

}  // namespace dudodozo::NativeRuntimeVerifier
