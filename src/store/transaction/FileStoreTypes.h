// FileStoreTypes: the value types in which callers tell the deck store what they expect of a file
// and what they want done, and in which the store answers; the identities through which it
// reaches a deck folder; and the reserved names and limits of its own entries.
//
// Everything here is a plain value (copyable, compared member by member) except the two
// descriptor holders, MutationRootAuthority and MutationDirectorySession, which own open
// descriptors, close them when released and cannot be copied. None of the types synchronises
// itself: share a value between threads only under the store lock or by copying it.
//
// Identity conventions, binding throughout the store: a device is st_dev widened to 64 bits, an
// inode is st_ino; a digest is SHA-256 as 64 lower-case hexadecimal characters; permissions are
// the low nine mode bits (0 to 511), never the set-id or sticky bits.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"

namespace dudodozo::FileStore {

// ---- Reserved names and limits ------------------------------------------------------------

inline constexpr std::string_view journalName = ".dudodozo-journal";
inline constexpr std::string_view pendingHistoryDirectoryName = ".dudodozo-history-pending";
inline constexpr std::string_view exportPublicationLockName = ".dudodozo-publication.lock";
inline constexpr std::string_view tombstoneDirectoryName = ".dudodozo-tombstones";
inline constexpr std::string_view operationWALDirectoryName = ".dudodozo-operations";

inline constexpr std::int64_t maximumOperationWALBytes = 22'631'768;
inline constexpr std::int64_t maximumFeedbackBatchBytes = 64 * platform::kMiB;
// A snapshot and a journal are read whole up to this size and refused above it.
inline constexpr std::int64_t maximumSnapshotBytes = 16 * platform::kMiB;

// ---- What a write expects and does --------------------------------------------------------

// What a write expects at a path before it replaces or deletes what is there.
struct WritePrecondition {
    enum class Kind { exact, exactPermissions, absent, unconstrained };

    Kind kind = Kind::unconstrained;
    std::uint64_t device = 0;  // exact, exactPermissions
    std::uint64_t inode = 0;
    std::string sha256;
    std::uint16_t permissions = 0;  // exactPermissions only

    // The plain exact case.
    static WritePrecondition exact(std::uint64_t device, std::uint64_t inode, std::string sha256);
    // With permissions: always the exactPermissions case.
    static WritePrecondition exact(std::uint64_t device, std::uint64_t inode, std::string sha256,
                                   std::uint16_t permissions);
    static WritePrecondition absent() { return withKind(Kind::absent); }
    static WritePrecondition unconstrained() { return withKind(Kind::unconstrained); }

    // exact or exactPermissions.
    bool isExact() const { return kind == Kind::exact || kind == Kind::exactPermissions; }
    // Compares the case and the fields that case carries.
    bool operator==(const WritePrecondition& other) const;

  private:
    static WritePrecondition withKind(Kind kind) {
        WritePrecondition p;
        p.kind = kind;
        return p;
    }
};

enum class FileMutationAction { write, delete_ };

// One whole-file change: create or replace with bytes (optionally with exact permission
// bits), or delete.
struct FileMutation {
    enum class Kind { write, writeWithPermissions, delete_ };

    Kind kind = Kind::write;
    platform::Bytes bytes;
    std::uint16_t permissions = 0;  // writeWithPermissions only

    static FileMutation write(platform::Bytes bytes) { return {Kind::write, std::move(bytes), 0}; }
    static FileMutation write(platform::Bytes bytes, std::uint16_t permissions) {
        return {Kind::writeWithPermissions, std::move(bytes), permissions};
    }
    static FileMutation delete_() { return {Kind::delete_, {}, 0}; }

    FileMutationAction action() const {
        return kind == Kind::delete_ ? FileMutationAction::delete_ : FileMutationAction::write;
    }
    bool operator==(const FileMutation& other) const;
};

// The exact bytes of one file with the precondition naming them, or why there are none.
struct RegularFileSnapshot {
    enum class Kind { present, absent, unsafe };

    Kind kind = Kind::unsafe;
    platform::Bytes bytes;           // present only
    WritePrecondition precondition;  // present only: exact or exactPermissions

    static RegularFileSnapshot present(platform::Bytes bytes, WritePrecondition precondition) {
        return {Kind::present, std::move(bytes), std::move(precondition)};
    }
    static RegularFileSnapshot absent() { return {Kind::absent, {}, {}}; }
    static RegularFileSnapshot unsafe() { return {Kind::unsafe, {}, {}}; }
    bool operator==(const RegularFileSnapshot&) const = default;
};

// ---- What a write answers -----------------------------------------------------------------

enum class SourceState { refused, saved };
enum class HistoryState { recorded, pending, disabled, failed };
enum class PendingHistoryStatus { present, absent, unreadable };

struct HistoryFailure {
    std::string code;
    std::string message;
    std::optional<std::string> receiptID;
    std::optional<std::string> pendingLeafName;
    bool operator==(const HistoryFailure&) const = default;
};

// The answer of every store write.
struct Outcome {
    std::vector<std::string> wrote;  // the paths the write landed
    bool committed = false;          // the history step committed to git
    std::optional<std::string> error;
    SourceState source = SourceState::refused;
    HistoryState history = HistoryState::disabled;
    std::optional<std::string> historyReason;
    std::optional<HistoryFailure> historyFailure;
    std::optional<std::string> historyHead;
    bool operator==(const Outcome&) const = default;
};

// The deck root and the file name of the deck's selected source HTML when a write was
// planned.
struct SourceTopology {
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::string winner;
    bool operator==(const SourceTopology&) const = default;
};

// The answer of every recovery operation.
struct RecoveryOutcome {
    bool found = false;      // a journal or a pending web history transaction was found
    bool completed = false;  // nothing is left to recover; the caller may proceed
    std::vector<std::string> paths;
    std::optional<std::string> error;
    bool operator==(const RecoveryOutcome&) const = default;
};

// ---- Identities ---------------------------------------------------------------------------

// A folder, or a node whose content is not proven.
struct StableRootIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const StableRootIdentity&) const = default;
    auto operator<=>(const StableRootIdentity&) const = default;
};

// A regular file read exactly through a path.
struct StableRegularIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string sha256;
    bool operator==(const StableRegularIdentity&) const = default;
};

// A regular file as a transaction records it.
struct StableMutationRegularIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string sha256;
    std::uint16_t permissions = 0;
    std::int64_t byteCount = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const StableMutationRegularIdentity&) const = default;
};

enum class PreparedFileKind { missing, regular, other };

// One directory of a capture chain, opened relative to the previous one. The descriptor is
// borrowed: whoever built the chain closes it.
struct BoundCaptureDirectory {
    int descriptor = -1;
    std::optional<std::string> nameFromParent;  // none for the deck folder itself
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The deck folder bound once, as an open descriptor with a known identity, for one
// transaction or recovery run.
class MutationRootAuthority {
  public:
    // Binds deckPath: lstat shows a directory, it opens read-only, directory-only, no-follow
    // and close-on-exec, and fstat and a second lstat agree on its device and inode (equal to
    // expected when given). On failure (any of that) answers null and holds nothing.
    static std::shared_ptr<const MutationRootAuthority> bind(
        const std::string& deckPath, std::optional<StableRootIdentity> expected);

    MutationRootAuthority(std::string deckPath, StableRootIdentity root, int descriptor)
        : deckPath_(std::move(deckPath)), root_(root), descriptor_(descriptor) {}
    ~MutationRootAuthority();
    MutationRootAuthority(const MutationRootAuthority&) = delete;
    MutationRootAuthority& operator=(const MutationRootAuthority&) = delete;

    const std::string& deckPath() const { return deckPath_; }
    const StableRootIdentity& root() const { return root_; }
    // Read-only, directory-only, no-follow, close-on-exec; owned by the authority.
    int descriptor() const { return descriptor_; }

  private:
    std::string deckPath_;
    StableRootIdentity root_;
    int descriptor_;
};
using MutationRootAuthorityRef = std::shared_ptr<const MutationRootAuthority>;

// The deck folder and the claimed folders of a transaction, open by identity. The empty path
// is the deck folder. Releasing the session closes every distinct descriptor once.
class MutationDirectorySession {
  public:
    MutationDirectorySession() = default;
    ~MutationDirectorySession();
    MutationDirectorySession(const MutationDirectorySession&) = delete;
    MutationDirectorySession& operator=(const MutationDirectorySession&) = delete;

    StableRootIdentity root;
    std::map<std::string, StableRootIdentity> claims;
    std::map<std::string, int> descriptors;  // owned
    // History sessions only: the topmost folders of the paths that did not exist when the
    // session was opened (their descendants are not listed).
    std::set<std::string> missingDirectories;
};

// ---- Operation handoff values -------------------------------------------------------------
// A transaction that lands one phase of a coordinator operation carries the identity of the
// operation's log record, and later the identity of the certificate that says how the phase
// ended.

// The identity of a published operation log record.
struct OperationWALAuthority {
    std::string receiptID;
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::uint64_t directoryDevice = 0;
    std::uint64_t directoryInode = 0;
    std::uint64_t leafDevice = 0;
    std::uint64_t leafInode = 0;
    std::string sha256;
    bool operator==(const OperationWALAuthority&) const = default;
};

enum class OperationHandoffPhase { source, derived, residual };
enum class OperationHandoffAggregate { landed, contentChanged, superseded };
enum class OperationHandoffDisposition {
    landed,
    overtakenAfterMovement,
    supersededBeforeMovement,
    supersededAfterMovement,
    notMoved,
};

// The identity of a published handoff certificate.
struct OperationHandoffCertificateAuthority {
    OperationWALAuthority operation;
    OperationHandoffPhase phase = OperationHandoffPhase::source;
    std::string transactionID;
    std::string leafName;  // the receipt identifier, ".handoff-" and the phase
    std::uint64_t leafDevice = 0;
    std::uint64_t leafInode = 0;
    std::string sha256;
    bool operator==(const OperationHandoffCertificateAuthority&) const = default;
};

struct OperationHandoffRequest {
    OperationWALAuthority operation;
    OperationHandoffPhase phase = OperationHandoffPhase::source;
    // The certificate of the operation's source phase, which a derived phase builds on.
    std::optional<OperationHandoffCertificateAuthority> predecessorSourceCertificate;
    bool operator==(const OperationHandoffRequest&) const = default;
};

struct OperationHandoffFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string sha256;
    std::optional<std::uint16_t> permissions;
    bool operator==(const OperationHandoffFileIdentity&) const = default;
};

// What became of one target of a phase.
struct OperationHandoffTargetRecord {
    std::string path;
    FileMutationAction action = FileMutationAction::write;
    OperationHandoffDisposition disposition = OperationHandoffDisposition::landed;
    std::optional<OperationHandoffFileIdentity> candidateIdentity;             // a write
    std::optional<OperationHandoffFileIdentity> predecessorTombstoneIdentity;  // a delete
    bool expectedMissing = false;  // true exactly for a delete
    bool operator==(const OperationHandoffTargetRecord&) const = default;
};

// A certificate read back from the operation log.
struct OperationHandoffCertificateRecord {
    platform::Bytes data;
    OperationHandoffAggregate aggregate = OperationHandoffAggregate::landed;
    std::vector<OperationHandoffTargetRecord> targets;
    std::optional<OperationHandoffCertificateAuthority> predecessorSourceCertificate;
    OperationHandoffCertificateAuthority authority;
    bool operator==(const OperationHandoffCertificateRecord&) const = default;
};

// An operation log record read back.
struct OperationWALRecord {
    platform::Bytes data;
    OperationWALAuthority authority;
    std::vector<OperationHandoffCertificateRecord> certificates;
};

// ---- The mutation journal -----------------------------------------------------------------

using MutationAction = FileMutationAction;

// One target path of a transaction; its index in the journal's entries names its candidate
// and tombstone.
struct MutationEntry {
    std::string path;
    MutationAction action = MutationAction::write;
    WritePrecondition precondition;
    std::string expectedSHA256;  // the new bytes' digest; "missing" for a delete
    std::optional<std::uint16_t> targetPermissions;
    std::optional<std::string> candidatePath;  // writes only
    std::optional<StableRootIdentity> candidateUnprovenIdentity;
    std::optional<StableMutationRegularIdentity> candidateIdentity;
    std::optional<std::string> tombstonePath;  // deletes, and writes over an exact predecessor
    std::optional<StableMutationRegularIdentity> tombstoneIdentity;
    bool operator==(const MutationEntry&) const = default;
};

// The one durable record of a multi-file transaction, ".dudodozo-journal". A plain value:
// copies are independent except for the shared authority, which is never written.
struct MutationJournal {
    std::string transactionID;
    std::string stagingAttemptID;
    std::string phase;  // one of the seven phases (FileStoreJournal)
    StableRootIdentity root;
    std::map<std::string, StableRootIdentity> directories;
    std::string message;
    bool commit = true;
    std::optional<std::string> historyID;
    std::vector<MutationEntry> entries;
    std::map<std::string, WritePrecondition> preconditions;
    std::optional<SourceTopology> sourceTopology;
    std::optional<OperationHandoffRequest> operationHandoff;
    std::optional<std::vector<OperationHandoffTargetRecord>> completedTargets;
    std::optional<std::vector<OperationHandoffTargetRecord>> supersededTargets;
    std::optional<OperationHandoffCertificateAuthority> handoffCertificateAuthority;
    std::shared_ptr<const MutationRootAuthority> authority;  // in memory only
};

// The state of one journal entry on disk, judged through a directory session.
enum class MutationTopologyState {
    unconsumed,
    exactPredecessorDisplaced,
    consumed,
    overtakenAfterMovement,
    expectedAbsentOccupied,
    exactSupersededBeforeMovement,
    exactSupersededAfterMovement,
    invalid,
};

// The result of landing one entry.
struct MutationLandingResult {
    enum class Kind { landed, expectedAbsentOccupied, failed };
    Kind kind = Kind::failed;
    std::string failure;  // failed only
    static MutationLandingResult landed() { return {Kind::landed, {}}; }
    static MutationLandingResult occupied() { return {Kind::expectedAbsentOccupied, {}}; }
    static MutationLandingResult failedWith(std::string text) {
        return {Kind::failed, std::move(text)};
    }
    bool operator==(const MutationLandingResult&) const = default;
};

// What history publication did for one transaction.
struct HistoryAttempt {
    HistoryState state = HistoryState::disabled;
    bool committed = false;
    std::optional<std::string> reason;
    std::optional<HistoryFailure> failure;
    bool pendingPersisted = false;
    std::optional<std::string> recordedHead;
    bool operator==(const HistoryAttempt&) const = default;
    // True unless the attempt failed without persisting a pending record: only then does
    // the transaction's journal still have to remember the history owed.
    bool secured() const { return !(state == HistoryState::failed && !pendingPersisted); }
    // What a write that saved `wrote` and then made this attempt reports.
    Outcome savedOutcome(std::vector<std::string> wrote) const {
        return {std::move(wrote), committed, std::nullopt, SourceState::saved, state,
                reason,           failure,   recordedHead};
    }
};

// The journal probe's answer.
enum class AuthorityPresence { absent, present, unsafe };

// Tags that tell the two bounded reads apart.
struct MaximumCount {
    std::int64_t value;
};
struct ExactCount {
    std::int64_t value;
};

}  // namespace dudodozo::FileStore

namespace dudodozo {

std::string_view toString(FileStore::SourceState state);
std::string_view toString(FileStore::HistoryState state);
std::string_view toString(FileStore::PendingHistoryStatus status);
std::string_view toString(FileStore::FileMutationAction action);
std::optional<FileStore::FileMutationAction> parseFileMutationAction(std::string_view text);
std::string_view toString(FileStore::OperationHandoffPhase phase);
std::optional<FileStore::OperationHandoffPhase> parseOperationHandoffPhase(std::string_view text);
std::string_view toString(FileStore::OperationHandoffAggregate aggregate);
std::optional<FileStore::OperationHandoffAggregate> parseOperationHandoffAggregate(
    std::string_view text);
std::string_view toString(FileStore::OperationHandoffDisposition disposition);
std::optional<FileStore::OperationHandoffDisposition> parseOperationHandoffDisposition(
    std::string_view text);

}  // namespace dudodozo
