// NativeDeckGitService: everything the application does with git for one deck, as operations of a
// small object that knows only the deck's canonical root.
//
// - The frame: pinning the deck folder's identity (device and inode) before an operation and
//   checking it around every git run and before the answer, the service's failure type, the
//   deck-config guard before every git command that reads the deck's own settings, and the
//   mapping of failures to the problems Past Versions reports.
// - The service's git runner: the isolated runner of DudodozoGitIsolation under the pinned root,
//   a 30-second deadline with cool-down, fixed output limits and fixed failure words; the strict
//   decoders of git's machine output; the index read and the working-tree mode check.
// - Reads: the git state shown on the page, the facts for Save a Copy, the verified content
//   commit of an AI turn, Past Versions pages, a slide's history, the historical selected source,
//   the content of a version, the changes since a checkpoint.
// - Writes, each through the deck store under the deck's publication fence: check-in, the
//   record of the application's own files, the deck's git settings, the whole-deck revert and
//   the whole-deck Undo/Redo step built on it; feedback copies kept under a private ref with
//   git's plumbing (the working tree, index, branches and HEAD are never touched).
//
// Operations that answer the page return a CoordinatorResponse and never fail; the others answer
// std::expected with a Failure. A root that is not already canonical fails every pin.
//
// Thread safety: the service holds no mutable state and takes no lock of its own; one object may
// be used from any thread. Every operation blocks its calling thread while git runs (at most the
// 30-second deadline plus the collector's grace per command). Callers run deck work on the
// document coordinator's serial queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/service/NativeDeckCopyHistoryObservation.h"
#include "store/git/service/NativeDeckGitObservation.h"
#include "store/git/service/NativeDeckHistoryReadIssue.h"
#include "store/git/service/NativeDeckHistoryWalk.h"
#include "store/source/CoordinatorResponse.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

// The selected source file of a deck exactly as a past commit holds it.
struct NativeDeckGitHistoricalSource {
    std::string relativePath;
    platform::Bytes bytes;
    bool operator==(const NativeDeckGitHistoricalSource&) const = default;
};

// Either the source or a ready refusal for the page.
struct NativeDeckGitHistoricalSourceResult {
    std::optional<NativeDeckGitHistoricalSource> source;
    std::optional<CoordinatorResponse> refusal;
    bool operator==(const NativeDeckGitHistoricalSourceResult&) const = default;
};

// The restorable content of one version: the source, hidden-slides.js and the notes files where
// the version has them, and every picture under "assets/" the source refers to.
struct NativeDeckGitVersion {
    std::string head;
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::map<std::string, platform::Bytes> files;
    std::vector<std::string> missing;  // ascending
    bool operator==(const NativeDeckGitVersion&) const = default;
};

class NativeDeckGitService {
  public:
    // ---- Values ---------------------------------------------------------------------------------

    // The deck folder's identity as lstat reports it.
    struct RootIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const RootIdentity&) const = default;
    };

    // The service's failure. The four text kinds carry the words of the failing step; other
    // carries the description of an error that is not the service's own (a fence, a source
    // snapshot, a JSON parser).
    struct Failure {
        enum class Kind {
            gitUnavailable,
            gitFailed,
            invalidOutput,
            unsafeTree,
            configRefused,
            rootChanged,
            historyChanged,
            sourceChanged,
            outputTooLarge,
            timedOut,
            other,
        };
        Kind kind = Kind::gitFailed;
        std::string text;  // gitUnavailable, gitFailed, invalidOutput, unsafeTree, other
        DudodozoGitIsolation::Refusal refusal = DudodozoGitIsolation::Refusal::settings;

        static Failure gitUnavailable(std::string text) {
            return {Kind::gitUnavailable, std::move(text)};
        }
        static Failure gitFailed(std::string text) { return {Kind::gitFailed, std::move(text)}; }
        static Failure invalidOutput(std::string text) {
            return {Kind::invalidOutput, std::move(text)};
        }
        static Failure unsafeTree(std::string text) { return {Kind::unsafeTree, std::move(text)}; }
        static Failure configRefused(DudodozoGitIsolation::Refusal refusal) {
            return {Kind::configRefused, {}, refusal};
        }
        static Failure other(std::string text) { return {Kind::other, std::move(text)}; }
        static Failure of(Kind kind) { return {kind, {}}; }

        // The user-facing text (the same as the plain description).
        std::string description() const;
        bool operator==(const Failure& other) const;
    };
    template <class T = void>
    using Result = std::expected<T, Failure>;

    // One git run. status is the exit code of a git that exited; a git ended by a signal has
    // status -1 and the signal's number in signal, so that it never reads as an exit code.
    struct GitResult {
        std::int32_t status = -1;
        std::optional<int> signal;
        platform::Bytes standardOutput;
        platform::Bytes standardError;
        bool succeeded() const { return !signal && status == 0; }
        bool exited(std::int32_t code) const { return !signal && status == code; }
        bool operator==(const GitResult&) const = default;
    };

    // One regular file of a tree or index listing.
    struct TreeEntry {
        std::string mode;    // "100644" or "100755"
        std::string object;  // the blob's full object name
        std::string path;
        bool operator==(const TreeEntry&) const = default;
    };
    using Tree = std::map<std::string, TreeEntry>;

    // One row of "git log --format=%H%x00%ct%x00%s%x00".
    struct LogRow {
        std::string commit;
        std::int64_t ts = 0;
        std::string subject;
        platform::Json json() const;
        bool operator==(const LogRow&) const = default;
    };

    // What the application itself placed in a deck, with the exact content.
    struct DudodozoFileProvenance {
        std::optional<std::string> runtimeVersion;
        std::map<std::string, std::string> runtimeFiles;  // path -> SHA-256
        std::map<std::string, std::int64_t> runtimeModes;
        std::map<std::string, std::string> derived;  // path -> SHA-256
        static DudodozoFileProvenance none() { return {}; }
        bool operator==(const DudodozoFileProvenance&) const = default;
    };
    // Gives the provenance for a list of candidate paths; empty means none.
    using ProvenanceSource =
        std::function<DudodozoFileProvenance(const std::vector<std::string>& candidates)>;

    // The paths one check-in records, and what it left out.
    struct ExactHistorySelection {
        std::vector<std::string> paths;  // ascending, at most 256
        std::int64_t excludedUntracked = 0;
        std::int64_t excludedSymlinks = 0;
        bool operator==(const ExactHistorySelection&) const = default;
    };

    // What a settled AI turn claims the deck holds: per path a SHA-256 or "missing".
    struct ContentClaim {
        std::string message;
        std::map<std::string, std::string> expectedSHA256;
        std::uint64_t rootDevice = 0;
        std::uint64_t rootInode = 0;
        std::optional<std::string> commitHint;
        bool requireInitial = false;
    };

    struct VersionSummary {
        std::string text;
        bool small = false;
        bool operator==(const VersionSummary&) const = default;
    };

    struct FeedbackBackup {
        std::string commit;
        std::int64_t time = 0;  // seconds since 1970
        std::map<std::string, platform::Bytes> files;
        bool operator==(const FeedbackBackup&) const = default;
    };
    struct FeedbackBackupListing {
        std::string commit;
        std::int64_t time = 0;
        std::int64_t files = 0;
        bool operator==(const FeedbackBackupListing&) const = default;
    };
    struct FeedbackBackupResult {
        enum class Kind { unchanged, recorded };
        Kind kind = Kind::unchanged;
        std::string commit;
        bool operator==(const FeedbackBackupResult&) const = default;
    };
    struct FeedbackRefOnDisk {
        enum class Kind { commit, absent, unreadable };
        Kind kind = Kind::absent;
        std::string commit;  // commit only
        bool operator==(const FeedbackRefOnDisk&) const = default;
    };

    // ---- Constants ------------------------------------------------------------------------------

    static constexpr double kTimeoutSeconds = 30;
    static constexpr std::size_t kOutputLimit = 268'435'456;
    static constexpr std::size_t kErrorLimit = 4'194'304;
    static constexpr std::string_view kSettingsUnreadable =
        "corvantis couldn't read this deck's Git settings. Try again.";
    static constexpr std::string_view feedbackBackupRef = "refs/dudodozo/feedback";
    static constexpr std::string_view feedbackSetAsidePrefix = "refs/dudodozo/feedback-set-aside/";

    // ---- The frame ------------------------------------------------------------------------------

    explicit NativeDeckGitService(std::string canonicalRoot)
        : canonicalRoot_(std::move(canonicalRoot)) {}
    const std::string& canonicalRoot() const { return canonicalRoot_; }

    // The root's identity; rootChanged when it does not resolve to itself or is not a folder.
    Result<RootIdentity> captureRoot() const;
    // rootChanged unless the root still has exactly that identity.
    Result<> validateRoot(const RootIdentity& identity) const;

    // A prompt-free git executable exists.
    static bool isInstalledWithoutPrompt();
    // Non-empty, relative, no NUL, every "/"-separated component named (not "", ".", "..").
    static bool safeRelativePath(std::string_view path);
    static NativeDeckHistoryReadIssue historyReadIssue(const Failure& failure,
                                                       NativeDeckHistoryReadIssue fallback);

    // ---- Runner and decoders --------------------------------------------------------------------

    // Runs git with the words in the canonical root under the pinned identity: local undo only,
    // a changed root, a cool-down, no git, a start failure, the deadline, too much output and an
    // unread result are failures; a non-zero status is not.
    Result<GitResult> spawnGit(
        const std::vector<std::string>& arguments, const RootIdentity& root,
        const std::optional<DudodozoGitIsolation::Environment>& environment = std::nullopt,
        const std::optional<platform::Bytes>& input = std::nullopt) const;
    // spawnGit after the deck-config guard.
    Result<GitResult> guardedGit(
        const std::vector<std::string>& arguments, const RootIdentity& root,
        const std::optional<DudodozoGitIsolation::Environment>& environment = std::nullopt,
        const std::optional<platform::Bytes>& input = std::nullopt) const;
    // The deck-config guard alone: configRefused, or gitFailed with the settings text.
    Result<> guardDeckConfig(
        const std::vector<std::string>& arguments, const RootIdentity& root,
        const std::optional<DudodozoGitIsolation::Environment>& environment) const;
    // The stage-0 entries of the git index.
    Result<Tree> index(const RootIdentity& root) const;
    // unsafeTree when any working file's mode differs from the index (a deleted file does not).
    Result<> requireStableWorkingModes(const RootIdentity& root) const;
    // Whether the walk from the root to a deck-relative path meets a symbolic link.
    Result<bool> containsSymlinkComponent(const std::string& path) const;
    // The exact commit identity of HEAD.
    Result<std::string> exactHead(const RootIdentity& root) const;

    static Result<std::vector<std::string>> utf8NULFields(platform::ByteView bytes);
    static Result<std::vector<std::string>> gitLogFields(platform::ByteView bytes,
                                                         bool preserveEmptySubject);
    static Result<std::vector<LogRow>> decodeLog(platform::ByteView bytes);
    static Result<Tree> decodeTree(platform::ByteView bytes, bool indexRows,
                                   const std::optional<std::set<std::string>>& selectedPaths);
    static std::string diagnostic(const GitResult& result, std::string_view fallback);
    static std::string sha256(platform::ByteView bytes);
    static Result<std::vector<std::string>> untrackedPaths(platform::ByteView bytes);
    // The six-key refusal body; the detail cut to its last 2000 characters.
    static CoordinatorResponse refusal(std::string_view code, std::string_view detail, int status);
    // The refusal of local-undo-only mode (409).
    static CoordinatorResponse undoOnlyRefusal();

    // Replaces the 30-second deadline and cool-down until called with nullopt; for tests.
    static void overrideTimeoutForTesting(std::optional<double> seconds);

    // ---- State and check-in ---------------------------------------------------------------------

    CoordinatorResponse state(const ProvenanceSource& dudodozoFiles = {}) const;
    // timedOut is the only failure; every other problem answers false.
    Result<bool> gitIsAvailable(const RootIdentity& root, std::optional<bool> detected) const;
    bool gitRepositoryExists(const RootIdentity& root) const;
    bool gitAuto() const;
    // The untracked paths that are the application's own files, with their SHA-256.
    std::map<std::string, std::string> untrackedDudodozoFiles(
        const std::vector<std::string>& paths, const RootIdentity& root,
        const ProvenanceSource& provenance) const;
    Result<ExactHistorySelection> exactHistoryPaths(
        platform::ByteView status, const std::string& selectedSource, const RootIdentity& root,
        const ProvenanceSource& dudodozoFiles = {}) const;

    CoordinatorResponse commit(const std::string& message,
                               const ProvenanceSource& dudodozoFiles = {}) const;
    CoordinatorResponse recordDudodozoFiles(const ProvenanceSource& dudodozoFiles = {}) const;
    CoordinatorResponse setUse(bool enabled,
                               const NativeDeckGitObservationSink* observation = nullptr) const;
    CoordinatorResponse setAuto(bool enabled,
                                const NativeDeckGitObservationSink* observation = nullptr) const;
    CoordinatorResponse setPreference(const std::string& key, bool enabled,
                                      const NativeDeckGitObservationSink* observation) const;
    static CoordinatorResponse storeResponse(
        const FileStore::Outcome& outcome, const platform::Json& fields = platform::Json::object());
    static std::optional<CoordinatorResponse> finishObservation(
        const NativeDeckGitObservationSink* sink, const std::string& transactionID,
        const FileStore::Outcome& stored);

    // ---- History reads --------------------------------------------------------------------------

    Result<NativeDeckCopyHistoryObservation> copyHistoryObservation() const;
    // The one commit that provably records the claim under its message, or none.
    Result<std::optional<std::string>> verifiedContentCommit(const ContentClaim& claim) const;
    Result<Tree> tree(
        const std::string& commit, const RootIdentity& root,
        const std::optional<std::set<std::string>>& selectedPaths = std::nullopt) const;
    CoordinatorResponse versions(std::int64_t offset,
                                 const std::optional<std::string>& expectedHead) const;
    static VersionSummary versionSummary(const std::string& before, const std::string& after,
                                         const std::vector<std::string>& paths,
                                         const std::string& subject);
    CoordinatorResponse history(const std::string& slideID) const;
    NativeDeckGitHistoricalSourceResult historicalSelectedSource(const std::string& commit) const;
    Result<NativeDeckGitVersion> contentVersion(const std::string& commit,
                                                const std::string& sourcePath,
                                                const std::vector<std::string>& notePaths) const;
    Result<std::vector<std::string>> workingTreeChanges(const std::string& since) const;

    // ---- Whole-deck revert, Undo and Redo -------------------------------------------------------

    CoordinatorResponse revertWholeDeck(
        const std::string& commit, const NativeDeckGitObservationSink* observation = nullptr) const;
    NativeDeckHistoryExecution executeWholeDeckHistoryTransition(
        NativeDeckHistoryDirection direction, const NativeDeckHistoryWalk& walk,
        const NativeDeckGitObservationSink* observation = nullptr) const;

    // ---- Feedback copies ------------------------------------------------------------------------

    // The ten "-c" words put before every command of the feedback copies.
    static const std::vector<std::string>& feedbackBackupIsolation();
    // The isolation environment, with the copies' own user name and address.
    static DudodozoGitIsolation::Environment feedbackBackupEnvironment();
    // A prompt-free git exists and "<root>/.git" is a folder of the effective user.
    static bool feedbackCopiesCanExist(const std::string& deckRoot);
    // Reads the copies' ref from disk without starting git.
    static FeedbackRefOnDisk feedbackBackupRefOnDisk(const std::string& deckRoot);
    // The Refusal a configRefused failure carries, else none.
    static std::optional<DudodozoGitIsolation::Refusal> configRefusal(const Failure& failure);

    Result<std::optional<std::string>> latestFeedbackBackup() const;
    Result<FeedbackBackupResult> recordFeedbackBackup(
        const std::map<std::string, platform::Bytes>& files, const std::string& message) const;
    Result<std::vector<FeedbackBackupListing>> listFeedbackBackups(std::int64_t limit) const;
    Result<FeedbackBackup> readFeedbackBackup(const std::string& commit) const;
    Result<bool> feedbackBackupIsListed(const std::string& commit) const;
    Result<bool> feedbackBackupIsSetAside(const std::string& commit) const;
    Result<std::optional<std::string>> setFeedbackBackupsAside(const std::string& stamp) const;

  private:
    std::string canonicalRoot_;
};

}  // namespace dudodozo
