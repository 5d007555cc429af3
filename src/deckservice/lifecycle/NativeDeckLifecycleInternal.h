// The deck lifecycle's internal steps: the journal's file operations, the durable stage tree, the
// parent folder's authority and locks, the owned git runs of a new deck's first history, and the
// guarded recovery steps. The public operations (NativeDeckLifecycle.h) are built from these;
// tests reach them here.
//
// Every step is synchronous, keeps no state and runs on its caller's thread. Steps that touch a
// parent folder's journals, stages or destinations require the caller to hold the registry
// lifecycle lock and then that parent's lock, unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deckservice/lifecycle/NativeDeckLifecycleFailure.h"
#include "deckservice/lifecycle/NativeDeckLifecycleRecords.h"
#include "deckservice/refresh/NativeHelpDeckRestore.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/Fs.h"
#include "store/deck/NativeDeckRegistry.h"

namespace dudodozo::NativeDeckLifecycle {

// ---- Names ------------------------------------------------------------------------------------

// The help deck's leaf rule, which the lifecycle applies to every name it looks up in a parent.
using NativeHelpDeckRestore::safeLeaf;

// Non-empty, relative, without NUL or "\", and every "/"-separated piece non-empty and neither "."
// nor "..": the rule for every path inside a deck.
bool safeRelativePath(std::string_view path);

// True when one "/"-separated piece of the path is ".git".
bool hasGitComponent(std::string_view path);

// The order of paths wherever the lifecycle sorts or compares them: their UTF-8 bytes.
bool pathLess(const std::string& a, const std::string& b);

// The folded key under which two folder names count as the same folder: canonical
// decomposition, case- and width-insensitive folding, decomposition again.
std::string destinationKey(std::string_view name);

// "<parent path>/<leaf>".
std::string childPath(const std::string& parentPath, std::string_view leaf);

// ---- The publication journal ------------------------------------------------------------------

enum class JournalWriteOutcome { durable, parentSyncUncertain };

// The journal's stored bytes; publication failure when the record does not fit the byte
// contract.
NativeDeckLifecycleResult<platform::Bytes> encodedJournal(const Journal& journal);

// Replaces the journal at journalPath (a direct child of the parent open at parentFD) through an
// exclusively created candidate that is written, flushed and renamed over it, then flushes the
// parent. On failure the former journal is untouched and the candidate removed.
NativeDeckLifecycleResult<JournalWriteOutcome> writeJournal(const Journal& journal,
                                                            const std::string& journalPath,
                                                            int parentFD);

// Removes the journal (already gone counts as removed), then flushes the parent.
NativeDeckLifecycleResult<JournalWriteOutcome> retireJournal(const std::string& journalPath,
                                                             int parentFD);

struct JournalEvidence {
    Journal journal;
    NativeDeckRegistryFileIdentity identity;
};

// Reads the journal at journalPath in the opened parent: one private regular file of the
// effective user with one link, 1 byte to 16 MiB, unchanged while read; decoded, and naming this
// parent. Every refusal is the one recovery failure "corvantis couldn’t verify a pending setup
// record. …" (or the parent identity check's stage failure).
NativeDeckLifecycleResult<JournalEvidence> readJournalEvidence(const std::string& journalPath,
                                                               const OpenParent& parent);

// The structural rules of a journal against its parent and registry.
NativeDeckLifecycleResult<void> validatePublicationJournal(const Journal& journal,
                                                           const std::string& journalPath,
                                                           const RootIdentity& parent,
                                                           const std::string& registryPath);

// lstat of path (a final link is not followed) must show a directory with device and inode; else
// stage "the private deck root changed during initialization".
NativeDeckLifecycleResult<void> requireDirectoryIdentity(const std::string& path,
                                                         std::uint64_t device, std::uint64_t inode);

// The journal names in the parent ("…publication-<tx>.json"), in byte order; a listing failure
// is the system's error as a recovery failure.
NativeDeckLifecycleResult<std::vector<std::string>> journalNames(const OpenParent& parent);

// ---- The durable stage tree ---------------------------------------------------------------------

// A stage member's ownership, mode, kind or link topology changed: recovery reads this as
// changed content, not as a failure.
struct PublicationContentMismatch {
    bool operator==(const PublicationContentMismatch&) const = default;
};
using StageWalkError = std::variant<NativeDeckLifecycleFailure, PublicationContentMismatch>;

// The descriptor must be a directory with the device and inode, owned by the effective user,
// permission bits exactly 0700; else recovery "the journaled deck root lost its private identity".
NativeDeckLifecycleResult<void> validateDurableStageRoot(int descriptor, std::uint64_t device,
                                                         std::uint64_t inode);

// Opens the leaf in the parent as the journaled private root (validated, and still the folder
// the name gives).
NativeDeckLifecycleResult<platform::fs::UniqueFd> openDurableStageRoot(int parentFD,
                                                                       const std::string& leaf,
                                                                       std::uint64_t device,
                                                                       std::uint64_t inode);

// The member names of an open folder, sorted by bytes.
NativeDeckLifecycleResult<std::vector<std::string>> durableDirectoryNames(int descriptor);

struct StageFileDigest {
    std::string sha256;
    std::uint64_t size = 0;
};
NativeDeckLifecycleResult<StageFileDigest> hashDurableStageFile(int descriptor,
                                                                const std::string& path);

// Appends one entry per member below the open folder (relative path "relative"), in walk order:
// names ascending, a folder before its contents, the top-level ".git" recorded and not entered.
// With classifyMetadataChanges, unsafe ownership or mode, an unsafe link topology or a member of
// another kind is a PublicationContentMismatch instead of a stage failure.
std::expected<void, StageWalkError> walkDurableStageDirectory(
    int descriptor, const std::string& relative, std::uint64_t rootDevice, bool synchronizeFiles,
    std::vector<DurableStageEntry>& output, bool classifyMetadataChanges);

// The walk from the root, sorted by path.
std::expected<std::vector<DurableStageEntry>, StageWalkError> captureDurableStageTree(
    int rootDescriptor, std::uint64_t rootDevice, bool synchronizeFiles,
    bool classifyMetadataChanges);

// Each path safe and free of ".git" components (else failure(label + " returned unsafe path " +
// path)); sorted, without duplicates.
using FailureMaker = NativeDeckLifecycleFailure (*)(std::string);
NativeDeckLifecycleResult<std::vector<std::string>> normalizedPaths(
    const std::vector<std::string>& paths, const std::string& label, FailureMaker failure);
// Normalised, and each a regular file under root (else failure(label + " did not publish
// declared regular file " + path)).
NativeDeckLifecycleResult<std::vector<std::string>> requireExistingRegularPaths(
    const std::vector<std::string>& paths, const std::string& root, const std::string& label,
    FailureMaker failure);
// Normalised; missing paths left out; anything but a regular file refused (runtime failures).
NativeDeckLifecycleResult<std::vector<std::string>> existingRegularPaths(
    const std::vector<std::string>& paths, const std::string& root, const std::string& label,
    FailureMaker failure);

// The durability barrier: flushes every file and folder of the stage (deepest folder first, the
// root last), proves the tree unchanged across it and answers it as the manifest.
NativeDeckLifecycleResult<std::vector<DurableStageEntry>> synchronizeExactStage(
    int parentFD, const std::string& leaf, std::uint64_t device, std::uint64_t inode,
    const std::vector<std::string>& exactPaths);

// Recovery's check that the journaled folder still holds exactly its manifest.
NativeDeckLifecycleResult<void> requireDurableStageTree(
    int parentFD, const std::string& leaf, std::uint64_t device, std::uint64_t inode,
    const std::vector<std::string>& exactPaths, const std::vector<DurableStageEntry>& manifest);

// The directory a journaled leaf names in the parent, or nothing when there is none.
NativeDeckLifecycleResult<std::optional<RootIdentity>> optionalDirectDirectory(
    const OpenParent& parent, const std::string& leaf);

// The status of whatever the leaf names (not following a link), or nothing when there is none.
NativeDeckLifecycleResult<std::optional<platform::fs::FileStatus>> publicationEntry(
    int parentFD, const std::string& leaf);

// The same lookup with the journal path messages, for the conflict classification.
NativeDeckLifecycleResult<std::optional<platform::fs::FileStatus>> journaledEntry(
    int parentFD, const std::string& leaf);

// ---- Parent folders and locks -------------------------------------------------------------------

// The canonical path of an existing directory ("~" expanded, every link resolved); `failure` when
// there is none.
NativeDeckLifecycleResult<std::string> canonicalDirectory(
    const std::string& path, const NativeDeckLifecycleFailure& failure);

// Opens the parent of a new deck: canonical, read-only, not through a final link, a directory of
// the effective user that neither group nor others may write.
NativeDeckLifecycleResult<OpenParent> openParent(const std::string& path);

// The present remembered authorities, sorted by path; the same path with two identities fails.
NativeDeckLifecycleResult<std::vector<NativeDeckParentAuthority>>
validateRecoveryParentAvailability(std::vector<NativeDeckParentAuthority> authorities);

// At most one supplier may be given: bare parents become admissions whose reservations are
// unknown; admissions are taken as supplied.
using RecoveryParentsSupplier =
    std::function<NativeDeckLifecycleResult<std::vector<NativeDeckParentAuthority>>()>;
using RecoveryAdmissionsSupplier =
    std::function<NativeDeckLifecycleResult<std::vector<NativeDeckRecoveryParentAdmission>>()>;
NativeDeckLifecycleResult<std::vector<NativeDeckRecoveryParentAdmission>>
recoveryParentAdmissionSnapshot(const RecoveryParentsSupplier& parents,
                                const RecoveryAdmissionsSupplier& admissions);

// The registry-global publication lock: "<registry leaf>.native-publication.lock" beside the
// registry, exclusive and waited for. Taken before any parent lock.
NativeDeckLifecycleResult<platform::fs::FileLock> acquireRegistryLifecycleLock(
    const std::string& registryPath);

// The parent lock ".dudodozo-native-publication.lock" in the opened parent, exclusive and waited
// for. REQUIRES: the registry lifecycle lock is held.
NativeDeckLifecycleResult<platform::fs::FileLock> acquireParentLock(const OpenParent& parent);

inline constexpr std::string_view kParentLockLeaf = ".dudodozo-native-publication.lock";
inline constexpr std::string_view kRegistryLockSuffix = ".native-publication.lock";

// ---- Owned git runs and the first history ----------------------------------------------------

using Deadline = platform::Clock::MonotonicInstant;

// One finished git command: the exit status (128 + the signal number when a signal ended it, 127
// with empty outputs when it could not be started) and its outputs.
struct GitResult {
    std::int32_t status = 0;
    platform::Bytes standardOutput;
    platform::Bytes standardError;
};

// How an owned git run failed: a plain history failure before any child ran; a failure raised
// after the child and its whole process group were retired; or unsettled, when the group could
// not be confirmed gone (the setup must then be kept for recovery).
struct GitRunFailure {
    enum class Kind { failure, retired, unsettled };
    Kind kind = Kind::failure;
    NativeDeckLifecycleFailure failure;

    static GitRunFailure plain(NativeDeckLifecycleFailure failure) {
        return {Kind::failure, std::move(failure)};
    }
    static GitRunFailure retired(NativeDeckLifecycleFailure failure) {
        return {Kind::retired, std::move(failure)};
    }
    static GitRunFailure unsettled();
    bool operator==(const GitRunFailure&) const = default;
};
template <class T>
using GitRunResult = std::expected<T, GitRunFailure>;

inline constexpr std::size_t kMaximumGitOutputBytes = 536'870'912;
inline constexpr std::size_t kInitialHistoryOutputBytes = 16 * platform::kMiB;
inline constexpr std::size_t kGitStandardErrorBytes = 4'194'304;

// Runs git isolated from the user's configuration, hooks and prompts, in the deck root, in a
// process group of its own, with its output bounded and polled every millisecond until the
// deadline; returns only once the child is reaped and its whole group gone.
GitRunResult<GitResult> runOwnedGit(const std::vector<std::string>& arguments,
                                    const std::string& deckRoot, const std::string& executable,
                                    std::size_t maximumOutputBytes, Deadline deadline);

// The steps with which a git child's process group is settled, each answering 0 or an errno
// (waitLeader: the pid waitpid answered, or -1, and the errno).
struct GitSettlementSteps {
    std::function<int()> sendSignal;
    std::function<std::pair<int, int>()> waitLeader;
    std::function<int()> observeGroup;
    std::function<double()> now;
    std::function<void()> pause;
};

// Kills the child's whole group once and waits up to a quarter of a second for the child to be
// reaped and the group to be gone. True when both happened. Does nothing (false) for a child
// below 1, one no longer reserved (already reaped) or already attempted.
bool settleInitialHistoryGit(int child, bool& reserved, bool& attempted,
                             const GitSettlementSteps& steps);

// historyCommand with the message and, as private diagnostic, the stripped tail of git's
// standard error (of its standard output when that is empty), at most 1000 scalars.
NativeDeckLifecycleFailure historyCommandFailure(const GitResult& result, std::string message);

// Every regular file under the deck root except .git and the exact paths, by relative path.
NativeDeckLifecycleResult<std::map<std::string, platform::Bytes>> captureUnrelatedFiles(
    const std::string& deckRoot, const std::set<std::string>& exactPaths);

// True when HEAD holds, for every exact path, exactly the file's bytes.
GitRunResult<bool> gitHeadMatches(const std::string& deckRoot,
                                  const std::vector<std::string>& exactPaths,
                                  const std::string& executable, Deadline deadline);

// The first commit of exactly the exact paths, with a fixed committer, checked afterwards.
GitRunResult<void> attemptInitialHistory(const std::string& deckRoot,
                                         const std::vector<std::string>& exactPaths,
                                         const std::string& message, Deadline deadline,
                                         const std::string& executable);

struct InitialHistoryOutcome {
    NativeDeckInitialHistory initialHistory = NativeDeckInitialHistory::disabled;
    std::optional<std::string> privateDiagnostic;
    std::optional<std::vector<DurableStageEntry>> treeBeforeAttempt;
};

// Whether a new deck gets git history ("git"), none ("disabled": undo-only mode or no git), or
// goes out without it after a degradable failure ("unrecorded"). Failures come back plain or
// unsettled, never retired.
GitRunResult<InitialHistoryOutcome> recordInitialHistory(
    const std::string& deckRoot, const std::vector<std::string>& exactPaths,
    const std::string& message, Deadline deadline, int parentFD, const std::string& leaf,
    const RootIdentity& expected, bool allowDegradation);

// ---- Web-chat settlement ----------------------------------------------------------------------

// The settlement record of a deck created from a web chat: its binding, first commit, identity
// and the digests of its declared files, serialised with sorted keys and unescaped slashes.
NativeDeckLifecycleResult<platform::Bytes> webLLMSettlement(const Journal& journal);

// ---- Registry -----------------------------------------------------------------------------------

// A registry failure as the lifecycle reports it: registry "[" + code + "] " + description.
NativeDeckLifecycleFailure registryFailure(const NativeDeckRegistryFailure& failure);
// A fresh snapshot of the registry at registryPath.
NativeDeckLifecycleResult<NativeDeckRegistrySnapshot> registrySnapshot(
    const std::string& registryPath);
// The snapshot's entry for the slug names exactly this folder with this identity.
bool entryMatches(const NativeDeckRegistrySnapshot& snapshot, const std::string& slug,
                  const std::string& deckRoot, std::uint64_t device, std::uint64_t inode);

// ---- Recovery steps
// --------------------------------------------------------------------------------

// Removes the stage of a "preparing" journal that is exactly what it describes and retires the
// journal; refuses without touching anything otherwise.
NativeDeckLifecycleResult<void> abandonPreparation(const std::string& journalPath,
                                                   const Journal& journal, const OpenParent& parent,
                                                   const std::string& registryPath);

// After a failed publication (locks released): nothing when retained for recovery; a preparing
// journal is abandoned under freshly taken locks; else the bare stage is removed. Never fails.
void cleanupFailedPreparation(const std::optional<std::pair<std::string, Journal>>& pending,
                              const std::optional<std::string>& cleanupPath,
                              bool retainForRecovery);

// True only for a ready or renamed publication without history running or web-chat binding,
// unregistered, whose stage is gone and whose destination is its deck folder.
NativeDeckLifecycleResult<bool> canForgetRenamedPublication(
    const Journal& journal, int parentFD, const NativeDeckRegistrySnapshot& snapshot);

// Open Deck's guard: the folder must not be the destination of a pending publication in any
// available remembered parent (compared by folded key). Takes each parent's lock in turn.
NativeDeckLifecycleResult<void> refusePendingPublicationDestination(
    const std::string& deckPath, std::vector<NativeDeckRecoveryParentAdmission> admissions,
    const NativeDeckRegistrySnapshot& snapshot);

// Removes the parent's empty owner-only stages that no journal names; anything else there fails.
NativeDeckLifecycleResult<void> retireOrphanPrivateStages(const OpenParent& parent,
                                                          const std::set<std::string>& excluding);

// Removes journal candidates a crash left between their creation and their rename: under both
// locks no journal write is under way, so every candidate is stale. Files only of this user with
// one link; anything else is left alone.
NativeDeckLifecycleResult<void> retireStaleJournalCandidates(const OpenParent& parent);

// Where a ready or renamed publication stands: nothing when it may be converged, else why it
// needs the user.
NativeDeckLifecycleResult<std::optional<NativeDeckPublicationRecoveryIssue::Reason>>
publicationConflict(const Journal& journal, const OpenParent& parent,
                    const NativeDeckRegistrySnapshot& snapshot);

// Withdraws a publication whose destination turned out occupied: back to "preparing", stage
// removed, journal retired. REQUIRES: both locks held, by the publication itself.
NativeDeckLifecycleResult<void> abandonOccupiedPreparation(
    const std::string& journalPath, const Journal& expected, const OpenParent& parent,
    const std::vector<std::string>& exactPaths, const std::vector<DurableStageEntry>& manifest);

// ---- Convergence
// ---------------------------------------------------------------------------------

// Receives the published deck's path and the settlement bytes; an error keeps the journal.
using WebLLMSettlementWriter =
    std::function<std::expected<void, std::string>(const std::string&, const platform::Bytes&)>;
using AbandonAction = std::function<NativeDeckLifecycleResult<void>()>;

// Drives a ready or renamed journal to its end: exclusive rename onto the destination, "renamed",
// registration, the web-chat settlement, retirement. `loaded` follows the journal as written.
NativeDeckLifecycleResult<NativeDeckPublicationProof> converge(
    const std::string& journalPath, const std::string& registryPath, Journal& loaded,
    const OpenParent& parent, const WebLLMSettlementWriter& webLLMSettlementWriter,
    const AbandonAction& abandonOnDestinationOccupied);

// ---- Reservations
// ----------------------------------------------------------------------------------

// The slugs that unfinished publications reserve across the remembered parents; present ones are
// read under their own lock in turn. Parents whose reservations are unknown (missing without a
// complete list, or blocked) refuse unless allowUnknownMissingForRegisteredRead.
NativeDeckLifecycleResult<std::set<std::string>> registryPendingReservations(
    std::vector<NativeDeckRecoveryParentAdmission> admissions, const std::string& registryPath,
    bool allowUnknownMissingForRegisteredRead);

// The reservations of one parent's ready and renamed journals; a preparing journal refuses.
// REQUIRES: the parent's lock is held.
NativeDeckLifecycleResult<std::vector<NativeDeckPublicationReservation>> pendingReservations(
    const OpenParent& parent, const std::string& registryPath);

}  // namespace dudodozo::NativeDeckLifecycle
