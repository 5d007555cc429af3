// CoordinatorRuntime: the deck's own page runtime turned into a JavaScript context the coordinator
// can trust, and the two primitives every reader of deck files uses.
//
// - rawFileState: an exact, race-checked read of one file (never through a final symbolic link).
// - loadRawContext / loadContext: only the runtime's pure block is evaluated, in a fresh context,
//   with the host's SHA-1 offered to it; loadContext also checks the declared coordinator ABI.
// - pureRuntimeContext: the same through a per-thread cache of contexts, when the calling thread
//   has installed one (ThreadRuntimeContextCache).
// - safeRelativePath and readSourceSidecar: the one test of a deck-relative path and the reader
//   of the deck's text sidecars.
//
// CoordinatorCore is a namespace, not a struct: the coordinator's static interface is written by
// several subsystems, each in its own files.
//
// Thread safety: the functions keep no shared state. A context belongs to the thread that made it
// (platform::JsContext); a cache lives on the thread that installed it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/JsContext.h"

namespace dudodozo::CoordinatorCore {

// The result of an exact read of one file.
struct RawFileState {
    enum class Kind { regular, nonregular, uncertain, missing };
    Kind kind = Kind::missing;
    // regular: every byte of the file.
    platform::Bytes bytes;
    // nonregular: the octal file-type bits ("120000" for a link); uncertain: the message.
    std::string text;

    static RawFileState regular(platform::Bytes bytes) {
        return {Kind::regular, std::move(bytes), {}};
    }
    static RawFileState nonregular(std::string bits) {
        return {Kind::nonregular, {}, std::move(bits)};
    }
    static RawFileState uncertain(std::string message) {
        return {Kind::uncertain, {}, std::move(message)};
    }
    static RawFileState missing() { return {Kind::missing, {}, {}}; }
    bool operator==(const RawFileState&) const = default;
};

// Reads path exactly: lstat, a no-follow open bound to that lstat, a whole read, and a second fstat
// and lstat that must show the very same unchanged file. Never fails: a file that could not be
// read with certainty is `uncertain` with the message saying why.
RawFileState rawFileState(const std::string& path);

// A usable runtime: its context (pure block evaluated, host SHA-1 offered), the runtime file's
// path and its whole decoded text.
struct LoadedRuntime {
    std::shared_ptr<platform::JsContext> context;
    std::string path;
    std::string source;
};

// Function name to declared parameter count, checked under a manifest name.
using AbiTable = std::map<std::string, int>;

// The 15 functions of manifest "coordinatorABI" and the 2 of "exportABI".
const AbiTable& requiredABI();
const AbiTable& requiredExportABI();

// On success the runtime whose pure block (from the first "/* DUDODOZO-PURE-BEGIN" up to the first
// "/* DUDODOZO-PURE-END */") was evaluated alone in a new context. On failure the failure text:
// "cannot read <path>: runtime is not UTF-8", "pure block missing", "runtime eval: <exception>".
std::expected<LoadedRuntime, std::string> loadRawContext(platform::ByteView runtimeData,
                                                         const std::string& path);

// Sets Dudodozo.__hostSHA1Hex: one string argument to the 40 lowercase hexadecimal digits of the
// SHA-1 of its UTF-8 bytes. Nothing else is added. REQUIRES: the context defines Dudodozo.
void offerPlatformSHA1(platform::JsContext& context);

// Checks the runtime's declared ABI `Dudodozo[manifest]` against functions. Leaves the globals
// __EXPECTED_ABI__ and __EXPECTED_ABI_NAME__ set. Answers nothing when it matches, else
// "ABI encoding failed", "ABI evaluation failed" or "ABI mismatch <reason>".
std::optional<std::string> validateABI(platform::JsContext& context, const std::string& manifest,
                                       int version, const AbiTable& functions);

// loadRawContext, then validateABI with "coordinatorABI" and requiredABI(). On success only the
// context; on failure the failure text.
std::expected<std::shared_ptr<platform::JsContext>, std::string> loadContext(
    platform::ByteView runtimeData, const std::string& path);

// The runtime file a deck uses and its exact read: "<deck>/deck-runtime.js", or only when that is
// missing the toolkit's "<kitRoot>/template/deck-runtime.js". A deck copy that exists but cannot
// be read is reported as it is, never replaced by the template.
struct RawRuntimeMaterial {
    std::string path;
    RawFileState state;
    bool operator==(const RawRuntimeMaterial&) const = default;
};
RawRuntimeMaterial selectedRawRuntime(const std::string& deckPath, const std::string& kitRoot);

// The selected runtime loaded. On failure "cannot read <path>: missing" (the template's path),
// "cannot read <path>: runtime is not a regular file", an uncertain read's message, or a failure
// of loadRawContext.
std::expected<LoadedRuntime, std::string> loadRawContext(const std::string& deckPath,
                                                         const std::string& kitRoot);

// loadRawContext(deckPath, kitRoot), then the "coordinatorABI" check.
std::expected<std::shared_ptr<platform::JsContext>, std::string> loadContext(
    const std::string& deckPath, const std::string& kitRoot);

// loadRawContext(deckPath, kitRoot), then the "exportABI" check and Dudodozo.buildPresented of 2
// parameters ("export dependency buildPresented/2 is unavailable").
std::expected<std::shared_ptr<platform::JsContext>, std::string> loadExportContext(
    const std::string& deckPath, const std::string& kitRoot);

// While an object of this type lives, pureRuntimeContext on the thread that made it reuses
// contexts keyed by runtime path and content digest. Install one on a thread that runs many deck
// operations (the coordinator's queue). Non-copyable; must be destroyed on its own thread.
// REQUIRES: no other cache is installed on the thread.
class ThreadRuntimeContextCache {
  public:
    ThreadRuntimeContextCache();
    ~ThreadRuntimeContextCache();
    ThreadRuntimeContextCache(const ThreadRuntimeContextCache&) = delete;
    ThreadRuntimeContextCache& operator=(const ThreadRuntimeContextCache&) = delete;

    std::size_t size() const { return contexts_.size(); }

  private:
    friend std::expected<std::shared_ptr<platform::JsContext>, std::string> pureRuntimeContext(
        const std::string& deckPath, const std::string& kitRoot);
    std::map<std::string, std::shared_ptr<platform::JsContext>> contexts_;
};

// With a cache on this thread: the selected runtime read exactly, keyed by "<path>\0<sha256>"; a
// cached context is handed back after every global added since loading was deleted and its
// pending exception cleared, otherwise loadContext(runtimeData:path:) makes one and the cache
// keeps it. Without a cache, or when the runtime is not a regular readable file,
// loadContext(deckPath, kitRoot).
std::expected<std::shared_ptr<platform::JsContext>, std::string> pureRuntimeContext(
    const std::string& deckPath, const std::string& kitRoot);

// True only for a non-empty path without a leading "/" or a NUL whose pieces (backslashes read as
// slashes, empty pieces kept) are none of "", "." and "..".
bool safeRelativePath(std::string_view path);

// Why a sidecar could not be read; message() is shown to the user.
struct SourceSidecarReadFailure {
    enum class Kind { unreadable, encoding };
    Kind kind = Kind::unreadable;
    std::string name;

    std::string message() const;
    bool operator==(const SourceSidecarReadFailure&) const = default;
};

// On success the sidecar's text, or nothing when it does not exist. On failure: `unreadable` for
// an unsafe name, a link or anything not regular, a failed read; `encoding` for text that is not
// UTF-8.
std::expected<std::optional<std::string>, SourceSidecarReadFailure> readSourceSidecar(
    const std::string& root, const std::string& name);

}  // namespace dudodozo::CoordinatorCore
