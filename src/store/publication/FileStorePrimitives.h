// FileStorePrimitives: the descriptor primitives every store step is built from: the path rules
// for leaf names and mutation targets, the binding checks of the deck folder and of a captured
// chain of folders, folder listings and revisions, the exact read of a regular file, the kind and
// streaming digest of a path, the store's named durability barriers, the staged publication of
// one record, the operations folder handle. (The locked entry into crash recovery,
// recoverTransaction, is FileStoreRecovery's.)
//
// No primitive keeps state or takes a lock. Each answers a value (none, false, a result); none
// reports to the user or the log. Every descriptor a primitive opens is closed before it answers,
// except a handle it returns, which the caller closes. Calls that take a folder descriptor work
// relative to it and never follow a symbolic link in the last component.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// The store's named durability barriers. Five make one file durable with a full sync; the
// rest flush a descriptor (for a folder: its entries).
enum class OperationWALCheckpoint {
    rootNamespace,
    stageFile,
    stageCleanup,
    canonicalPublication,
    abandonedStageRetirement,
    canonicalRetirement,
    sharedNamespaceRetirement,
    mutationPayloadFile,
    mutationPayloadNamespace,
    mutationJournalFile,
    mutationJournalNamespace,
    mutationMovementNamespace,
    mutationJournalRetirement,
    handoffCertificateFile,
    handoffCertificatePublication,
    handoffCertificateRetirement,
    handoffRetirementMarkerFile,
    handoffRetirementMarkerPublication,
    handoffRetirementMarkerRetirement,
};
// The stable name of a checkpoint ("mutation-movement-namespace").
std::string_view checkpointName(OperationWALCheckpoint checkpoint);
// True for the five checkpoints that make a single file durable.
bool checkpointIsFileBarrier(OperationWALCheckpoint checkpoint);

struct OperationWALRegularRecord {
    platform::Bytes data;
    StableRegularIdentity identity;
};

// An open, bound ".dudodozo-operations"; the caller owns and closes the descriptor.
struct OperationWALDirectoryHandle {
    platform::fs::UniqueFd descriptor;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Modification and status-change times of an open folder; a listing is trusted only when
// the revision before it equals the revision after it.
struct PendingHistoryDirectoryRevision {
    platform::fs::Timestamp modified;
    platform::fs::Timestamp changed;
    bool operator==(const PendingHistoryDirectoryRevision&) const = default;
};

struct AuthoredRenderCaptureTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const AuthoredRenderCaptureTime&) const = default;
};
struct AuthoredRenderFileMetadata {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t linkCount = 0;
    std::int64_t size = 0;
    AuthoredRenderCaptureTime modified;
    AuthoredRenderCaptureTime changed;
    bool operator==(const AuthoredRenderFileMetadata&) const = default;
    // The claimed fields of a status, copied as they are.
    static AuthoredRenderFileMetadata of(const platform::fs::FileStatus& status);
};
struct AuthoredRenderDirectoryClaim {
    std::string relativePath;  // empty for the deck folder
    AuthoredRenderFileMetadata metadata;
    bool operator==(const AuthoredRenderDirectoryClaim&) const = default;
};

// ---- Path rules ---------------------------------------------------------------------------

// Non-empty, not "." or "..", no "/" and no NUL.
bool isSafeLeafName(std::string_view name);
// A safe relative path whose first component does not begin with ".dudodozo-".
bool isSafeMutationTarget(std::string_view path);

// ---- Binding checks -----------------------------------------------------------------------

// True when fstat of descriptor and lstat of deckPath (a link there fails) are both
// directories with exactly the expected device and inode.
bool pendingHistoryRootStillBound(const std::string& deckPath, int descriptor,
                                  const StableRootIdentity& expected);
// True when the chain is not empty, its first element is the deck folder still bound for
// root, and every later element is still the folder of its name in the previous one (fstat
// and fstatat both directories with the recorded device and inode).
bool capturedDirectoryChainStillBound(const std::string& deckPath, const StableRootIdentity& root,
                                      const std::vector<BoundCaptureDirectory>& chain);
// The claims of a capture chain of 1 to 32 folders, each proven unchanged by name and by
// descriptor in every status field; none on any mismatch.
std::optional<std::vector<AuthoredRenderDirectoryClaim>> authoredRenderDirectoryClaims(
    const std::string& deckPath, const std::vector<BoundCaptureDirectory>& chain);

// True when the second status is a regular file and device, inode, size, modification and
// status-change times equal the first's.
bool sameStableRegularStat(const platform::fs::FileStatus& first,
                           const platform::fs::FileStatus& second);

// ---- Folders ------------------------------------------------------------------------------

// The names in the folder open on descriptor (read from a rewound duplicate), without "."
// and ".."; none on any failure.
std::optional<std::vector<std::string>> pendingHistoryDirectoryNames(int descriptor);
std::optional<PendingHistoryDirectoryRevision> pendingHistoryDirectoryRevision(int descriptor);

// ---- Files --------------------------------------------------------------------------------

// The whole of a regular file of at most maximumCount bytes, read from one unchanged file
// (device, inode, size and both times re-checked after the read), with its identity.
std::optional<OperationWALRegularRecord> operationWALRegularRecord(int folder,
                                                                   const std::string& leaf,
                                                                   std::int64_t maximumCount);
// True when read holds a record of exactly this device, inode and digest.
bool operationWALRecordIs(const std::optional<OperationWALRegularRecord>& read,
                          std::uint64_t device, std::uint64_t inode, std::string_view sha256);
// lstat of an absolute path: missing for "no such file", regular, or other (also for any
// other error).
PreparedFileKind preparedFileKind(const std::string& path);
// Lower-case hex SHA-256 of a regular file opened without following a final link and read
// in 1 MiB chunks; none when it cannot be opened, is not regular or a read fails.
std::optional<std::string> streamingSHA256(const std::string& path);

// ---- Barriers -----------------------------------------------------------------------------

// A full sync (DeckDurableSync::fullSync) for the file checkpoints, fsync for the others.
// receiptID names the operation the barrier belongs to; it does not change what it does.
bool operationWALBarrier(int descriptor, OperationWALCheckpoint checkpoint,
                         std::string_view receiptID);

// Publishes one record under leaf in the folder open on folder: a new ".stage-<uuid>" (0600)
// receives bytesFor(the stage's own device and inode), is synced at fileCheckpoint, read back
// (at most maximumCount bytes), renamed exclusively to leaf, and the folder is synced at
// publicationCheckpoint. On success the identity written, now under leaf. On failure none: a
// stage that provably holds the written bytes is removed (then a stageCleanup barrier); when
// bytesFor answers none the empty stage is left for the abandoned-stage retirement.
std::optional<StableRegularIdentity> publishOperationWALStage(
    int folder, const std::string& leaf, std::string_view receiptID, std::int64_t maximumCount,
    OperationWALCheckpoint fileCheckpoint, OperationWALCheckpoint publicationCheckpoint,
    const std::function<std::optional<platform::Bytes>(const StableRootIdentity&)>& bytesFor);

// ---- The operations folder ----------------------------------------------------------------

// Opens ".dudodozo-operations" in the authority's folder, creating it (0700) when create is
// true; creating, or using an existing folder for creation, needs a receipt identifier and
// flushes the deck folder first. On failure none.
std::optional<OperationWALDirectoryHandle> openOperationWALDirectory(
    const MutationRootAuthority& authority, bool create,
    const std::optional<std::string>& receiptID);
bool operationWALDirectoryStillBound(const std::string& deckPath,
                                     const MutationRootAuthority& authority,
                                     const OperationWALDirectoryHandle& directory);

}  // namespace dudodozo::FileStore
