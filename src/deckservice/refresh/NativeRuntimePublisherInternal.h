// The steps of NativeRuntimePublisher, for its own files and its tests: the file primitives, the
// canonical runtime and the stamp, the journal with its control folder and deck marker, the
// landing, the Git history records, the recovery and the refresh's classification and staging.
//
// Every step that can fail answers a RefreshFailure whose detail is the whole message; the
// refresh turns it into its refusal. None of them keeps state or takes a lock; they run inside a
// refresh, which holds the kit publication lock and the deck's refresh lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deckservice/refresh/NativeRuntimePublisher.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/Fs.h"
#include "platform/Json.h"

namespace dudodozo::NativeRuntimePublisher {

struct RefreshFailure {
    std::string detail;
    bool operator==(const RefreshFailure&) const = default;
};

template <class T = void>
using Refreshed = std::expected<T, RefreshFailure>;

inline std::unexpected<RefreshFailure> refreshFailure(std::string detail) {
    return std::unexpected(RefreshFailure{std::move(detail)});
}

inline constexpr const char* kStamp = ".dudodozo.json";
inline constexpr const char* kLegacyStamp = ".deck-kit.json";
inline constexpr const char* kMarker = ".dudodozo-runtime-syncing";
inline constexpr const char* kLanguageTable = "deck-langs.json";
inline constexpr const char* kPageRuntime = "deck-runtime.js";
inline constexpr const char* kJournalName = "journal.json";
inline constexpr const char* kLockName = "native-runtime-refresh.lock";

// ---- File primitives ------------------------------------------------------------------------

// A folder as opened: its resolved path, device and inode. Equal when all three are.
struct RootIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const RootIdentity&) const = default;
};

// An opened root; owns its descriptor.
struct OpenRoot {
    platform::fs::UniqueFd descriptor;
    RootIdentity identity;
    int fd() const { return descriptor.get(); }
};

// Bytes with the reduced mode: 493 when any execute bit is set, else 420.
struct RegularFile {
    platform::Bytes bytes;
    int mode = 0;
    bool operator==(const RegularFile&) const = default;
};

// Opened once by its resolved path. "<label> cannot be resolved", "<label> cannot be opened
// exactly", "<label> is not a stable directory".
Refreshed<OpenRoot> openCanonicalRoot(const std::string& path, const std::string& label);

// lstat shows a directory (a link to one is not).
bool isPlainDirectory(const std::string& path);

// The folder and its missing parents, new ones 0700; then it must be a plain directory.
Refreshed<> createPrivateDirectory(const std::string& path);

bool safeRelativePath(std::string_view path);

struct OpenedParent {
    platform::fs::UniqueFd folder;
    std::string leaf;
};

// The open parent folder of relativePath below rootFD and the leaf name. With create, missing
// folders are made 0755. None when a folder is missing and create is not set.
Refreshed<std::optional<OpenedParent>> openParent(int rootFD, const std::string& relativePath,
                                                  bool create);

Refreshed<platform::Bytes> readAll(int fd, const std::string& label);
Refreshed<> writeAll(int fd, platform::ByteView data, const std::string& label);

// The regular file at relativePath below rootFD, none when it (or a parent folder) is missing.
Refreshed<std::optional<RegularFile>> readOptionalRegular(int rootFD,
                                                          const std::string& relativePath);

// A private state file by its full path.
Refreshed<RegularFile> readOwnedStage(const std::string& path, const std::string& label);

// A staged copy below a transaction stage folder; "staged <label> is missing" when absent.
Refreshed<RegularFile> readStage(const std::string& stage, const std::string& relativePath,
                                 const std::string& label);

Refreshed<> syncDirectory(const std::string& path);

// Through a temporary in the same folder (parents made 0700), flushed and renamed; the folder is
// flushed after. A failure before the rename leaves the target unchanged.
Refreshed<> durableWrite(const std::string& path, platform::ByteView data, int mode);

// ---- Canonical runtime and stamp --------------------------------------------------------------

struct CanonicalRuntime {
    std::string version;
    std::map<std::string, std::string> files;
    std::map<std::string, int> modes;
    std::string releaseSHA256;
    std::string fingerprint;
    bool operator==(const CanonicalRuntime&) const = default;
};

Refreshed<CanonicalRuntime> captureCanonicalRuntime(
    int rootFD, const std::string& expectedReleaseManifestSHA256);
Refreshed<> validateReleaseRecord(const platform::Json* entry, const std::string& expectedSHA256,
                                  int expectedMode, const std::string& label);
std::optional<std::int64_t> integer(const platform::Json* value);
std::optional<std::map<std::string, std::string>> stringMap(const platform::Json& object);
std::optional<std::map<std::string, int>> modeMap(const platform::Json& object);
std::string fingerprint(const std::string& version, const std::map<std::string, std::string>& files,
                        const std::map<std::string, int>& modes);
platform::Bytes stampBytes(const CanonicalRuntime& canon);

// ---- Journal, control folder and marker --------------------------------------------------------

namespace Phase {
inline constexpr std::string_view prepared = "prepared";
inline constexpr std::string_view prehistory = "prehistory";
inline constexpr std::string_view landing = "landing";
inline constexpr std::string_view landed = "landed";
inline constexpr std::string_view posthistory = "posthistory";
}  // namespace Phase

namespace History {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view disabled = "disabled";
inline constexpr std::string_view git = "git";
}  // namespace History

// One deck-relative path in one state.
struct Endpoint {
    std::string path;
    bool exists = false;
    std::optional<std::string> sha256;
    std::optional<int> mode;
    std::optional<std::string> source;  // "targets/" or "preimages/" + path, once staged
    bool operator==(const Endpoint&) const = default;
};

struct Journal {
    int schema = 2;
    std::string transaction;
    RootIdentity kit;
    RootIdentity deck;
    std::string releaseSHA256;
    std::string phase;
    std::string history;
    std::vector<std::string> exactPaths;
    std::vector<Endpoint> forward;
    std::vector<Endpoint> rollback;
    bool operator==(const Journal&) const = default;
};

platform::Json toJSON(const Journal& journal);
// Missing keys or wrong types: "native runtime journal is unreadable".
Refreshed<Journal> decodeJournal(platform::ByteView bytes);

// The transaction's stage folder in the control folder.
std::string stageFolder(const std::string& control, const std::string& transaction);

// The control folder of the deck (found through its marker when the deck moved since a refresh
// began), created 0700.
Refreshed<std::string> controlDirectory(const std::optional<std::string>& stateRoot,
                                        const OpenRoot& deck);

// The exclusive, blocking flock of the lock file (created 0600).
Refreshed<platform::fs::FileLock> acquireExclusiveLock(const std::string& lockPath);

Refreshed<> writeJournal(const Journal& journal, const std::string& control);
Refreshed<Journal> loadJournal(const std::string& control);
Refreshed<> validateJournal(const Journal& journal, const std::string& control);

std::string markerBytes(const std::string& transaction);
Refreshed<> writeMarker(int rootFD, const std::string& transaction);
Refreshed<> removeMarker(int rootFD, const std::string& transaction);

std::vector<std::string> orderedExactPaths(const std::set<std::string>& current,
                                           const std::set<std::string>& retired, bool seedLanguage);

// ---- Landing -------------------------------------------------------------------------------

// Whether the deck holds the endpoint: nothing for an absent one; a regular file with its digest
// and mode for an existing one (which never matches without both).
Refreshed<bool> endpointMatches(int rootFD, const Endpoint& endpoint);
Refreshed<bool> endpointsMatch(int rootFD, const std::vector<Endpoint>& endpoints);

Refreshed<Journal> landForward(const std::string& control, const OpenRoot& deck, Journal journal);
Refreshed<> land(const std::vector<Endpoint>& endpoints, const std::vector<Endpoint>& opposite,
                 const std::string& control, int rootFD, const std::string& transaction);
Refreshed<> publish(const Endpoint& endpoint, const std::string& control, int rootFD,
                    const std::string& transaction);
Refreshed<> cleanup(const std::string& control, const std::string& transaction);
Refreshed<bool> entryExists(int rootFD, const std::string& relativePath);

// ---- Git history ----------------------------------------------------------------------------

using GitDeadline = platform::Clock::MonotonicInstant;

struct GitResult {
    std::int32_t status = 127;
    platform::Bytes out;
    platform::Bytes err;
};

inline constexpr std::size_t kGitOutputLimit = 16 * platform::kMiB;

Refreshed<Journal> recordHistory(const std::string& control, const OpenRoot& deck, Journal journal,
                                 const std::vector<Endpoint>& endpoints, std::string_view intent);
Refreshed<GitResult> spawnGit(const std::vector<std::string>& arguments, const OpenRoot& deck,
                              GitDeadline deadline, const std::optional<platform::Bytes>& input);
Refreshed<std::map<std::string, std::vector<std::string>>> gitIndex(const OpenRoot& deck,
                                                                    GitDeadline deadline);
struct GitIndexSnapshot {
    std::string path;
    platform::Bytes bytes;
    int permissions = 0;
};
Refreshed<GitIndexSnapshot> gitIndexSnapshot(const OpenRoot& deck, GitDeadline deadline);
Refreshed<bool> gitTreeMatches(const OpenRoot& deck, const std::vector<Endpoint>& endpoints,
                               GitDeadline deadline);
enum class TreeAnswer { yes, no, undecided };
Refreshed<TreeAnswer> gitTreeMatchesBatch(const OpenRoot& deck,
                                          const std::vector<Endpoint>& endpoints,
                                          const std::string& commit, GitDeadline deadline);
Refreshed<bool> gitTreeMatchesIndividually(const OpenRoot& deck,
                                           const std::vector<Endpoint>& endpoints,
                                           const std::string& commit, GitDeadline deadline);
std::string gitDiagnostic(const GitResult& result, const std::string& fallback);
bool isGitObjectID(std::string_view text);

// ---- Recovery -------------------------------------------------------------------------------

Refreshed<bool> recoverIfNeeded(const std::string& control, const OpenRoot& kit,
                                const OpenRoot& deck);
Refreshed<Journal> relandForward(const std::string& control, const OpenRoot& deck, Journal journal);
Refreshed<bool> membersMatchEitherEndpoint(int rootFD, const Journal& journal);

// ---- Classification and staging ---------------------------------------------------------------

// What a deck path held when classification proved it safe to replace.
struct ApprovedPreimage {
    bool regular = false;  // false: absent
    std::string hash;
    int mode = 0;
    static ApprovedPreimage absent() { return {}; }
    static ApprovedPreimage of(std::string hash, int mode) { return {true, std::move(hash), mode}; }
    bool operator==(const ApprovedPreimage&) const = default;
};

struct Classification {
    bool isCurrent = false;
    std::set<std::string> retired;
    std::vector<std::string> exactPaths;
    bool seedLanguage = false;
    std::map<std::string, ApprovedPreimage> approvedPreimages;
};

Refreshed<Classification> classify(int deckFD, const CanonicalRuntime& canon,
                                   bool allowExplicitAdoption);
std::vector<Endpoint> desiredEndpoints(const CanonicalRuntime& canon,
                                       const std::set<std::string>& retired, bool seedLanguage);
Refreshed<Journal> stage(const std::string& control, const OpenRoot& kit, const OpenRoot& deck,
                         const CanonicalRuntime& canon, const std::set<std::string>& retired,
                         bool seedLanguage,
                         const std::map<std::string, ApprovedPreimage>& approvedPreimages,
                         const std::string& expectedReleaseManifestSHA256);

}  // namespace dudodozo::NativeRuntimePublisher
