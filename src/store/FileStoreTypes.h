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
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"

namespace dudodozo {

// Reached as FileStore::X; see FileStore.h for how the store's definition is split.
struct FileStoreTypes {
    // ---- Reserved names and limits ------------------------------------------------------------

    static constexpr std::string_view journalName = ".dudodozo-journal";
    static constexpr std::string_view pendingHistoryDirectoryName = ".dudodozo-history-pending";
    static constexpr std::string_view exportPublicationLockName = ".dudodozo-publication.lock";
    static constexpr std::string_view tombstoneDirectoryName = ".dudodozo-tombstones";
    static constexpr std::string_view operationWALDirectoryName = ".dudodozo-operations";

    static constexpr std::int64_t maximumOperationWALBytes = 22'631'768;
    static constexpr std::int64_t maximumFeedbackBatchBytes = 67'108'864;
    // A snapshot and a journal are read whole up to this size and refused above it.
    static constexpr std::int64_t maximumSnapshotBytes = 16'777'216;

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
        static WritePrecondition exact(std::uint64_t device, std::uint64_t inode,
                                       std::string sha256);
        // With permissions: always the exactPermissions case.
        static WritePrecondition exact(std::uint64_t device, std::uint64_t inode,
                                       std::string sha256, std::uint16_t permissions);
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

        static FileMutation write(platform::Bytes bytes) {
            return {Kind::write, std::move(bytes), 0};
        }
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
    };

    // Tags that tell the two bounded reads apart.
    struct MaximumCount {
        std::int64_t value;
    };
    struct ExactCount {
        std::int64_t value;
    };
};

std::string_view toString(FileStoreTypes::SourceState state);
std::string_view toString(FileStoreTypes::HistoryState state);
std::string_view toString(FileStoreTypes::PendingHistoryStatus status);
std::string_view toString(FileStoreTypes::FileMutationAction action);
std::optional<FileStoreTypes::FileMutationAction> parseFileMutationAction(std::string_view text);

}  // namespace dudodozo
