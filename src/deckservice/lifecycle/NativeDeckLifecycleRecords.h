// The deck lifecycle's value records: the publication journal a new deck leaves in its parent
// folder (with its byte contract and durable tree manifest), the identities of parent folders,
// the reservations unfinished publications hold, what recovery knows of remembered parents, and
// the proofs and issues the lifecycle operations answer.
//
// Plain values, copied freely and compared field by field; safe to use from any thread (except
// OpenParent, which owns a descriptor and belongs to one operation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "platform/Json.h"
#include "store/deck/NativeDeckRegistry.h"

namespace dudodozo {

// A folder pinned by canonical path, device and inode.
struct NativeDeckParentAuthority {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // A non-empty absolute path of at most 4096 bytes without NUL, "/" itself or without empty,
    // "." or ".." components; device and inode non-zero.
    bool isWellFormed() const;
    platform::Json toJSON() const;
    // Nothing when a key is missing or of the wrong type.
    static std::optional<NativeDeckParentAuthority> fromJSON(const platform::Json& json);
    bool operator==(const NativeDeckParentAuthority&) const = default;
};

// What one unfinished publication claims: the registry it registers in, its slug, its transaction
// and the folder name it takes in its parent.
struct NativeDeckPublicationReservation {
    std::string registryPath;
    std::string slug;
    std::string transaction;
    std::string destinationLeaf;

    bool isValid() const;
    platform::Json toJSON() const;
    static std::optional<NativeDeckPublicationReservation> fromJSON(const platform::Json& json);
    bool operator==(const NativeDeckPublicationReservation&) const = default;
};

// A publication that will use this parent, recorded before anything is created.
struct NativeDeckPublicationParentIntent {
    NativeDeckParentAuthority authority;
    NativeDeckPublicationReservation reservation;
    bool operator==(const NativeDeckPublicationParentIntent&) const = default;
};

// A remembered parent as a new publication must respect it: the reservations remembered for it
// and whether it may hold reservations no record names.
struct NativeDeckRecoveryParentAdmission {
    NativeDeckParentAuthority authority;
    std::vector<NativeDeckPublicationReservation> knownMissingReservations;
    bool hasUnknownMissingReservations = false;

    // A present list is known and complete; an absent one means the reservations are unknown.
    static NativeDeckRecoveryParentAdmission make(
        NativeDeckParentAuthority authority,
        std::optional<std::vector<NativeDeckPublicationReservation>> missingReservations);
    bool operator==(const NativeDeckRecoveryParentAdmission&) const = default;
};

enum class NativeDeckParentBlockCause { unavailable, identityChanged };
std::string_view toString(NativeDeckParentBlockCause cause);
std::optional<NativeDeckParentBlockCause> parseParentBlockCause(std::string_view raw);

// What inspecting a remembered parent found.
struct NativeDeckParentInspection {
    enum class Kind { blocked, present, missing };
    Kind kind = Kind::present;
    NativeDeckParentBlockCause cause = NativeDeckParentBlockCause::unavailable;  // blocked only

    static NativeDeckParentInspection present() { return {Kind::present, {}}; }
    static NativeDeckParentInspection missing() { return {Kind::missing, {}}; }
    static NativeDeckParentInspection blocked(NativeDeckParentBlockCause cause) {
        return {Kind::blocked, cause};
    }
    bool operator==(const NativeDeckParentInspection& other) const {
        return kind == other.kind && (kind != Kind::blocked || cause == other.cause);
    }
};

enum class NativeDeckParentAvailability { present, missing };

struct NativeDeckBlockedRecoveryParent {
    NativeDeckParentAuthority authority;
    NativeDeckParentBlockCause cause = NativeDeckParentBlockCause::unavailable;
    bool operator==(const NativeDeckBlockedRecoveryParent&) const = default;
};

// The first git history of a new deck: made and verified, not kept for this deck, or attempted
// and failed in a way that leaves the deck usable.
enum class NativeDeckInitialHistory { git, disabled, unrecorded };
std::string_view toString(NativeDeckInitialHistory history);
std::optional<NativeDeckInitialHistory> parseInitialHistory(std::string_view raw);

struct NativeDeckPublicationProof {
    std::string transaction;
    std::string slug;
    std::string deckRoot;
    std::vector<std::string> exactPaths;
    NativeDeckInitialHistory history = NativeDeckInitialHistory::disabled;
    std::optional<std::string> historyDiagnostic;
    NativeDeckRegistrySnapshot snapshot;
    // Published and registered, but the journal is still on disk; the next recovery retires it.
    bool recoveryPending = false;

    // The notice the user sees when the first history entry could not be confirmed.
    std::optional<std::string> initialHistoryNotice() const;
    bool operator==(const NativeDeckPublicationProof&) const = default;
};

struct NativeDeckRegistrationProof {
    std::string slug;
    std::string deckRoot;
    bool inserted = false;
    NativeDeckRegistrySnapshot snapshot;
    bool operator==(const NativeDeckRegistrationProof&) const = default;
};

// The exact state a user was shown of a changed setup; forgetting proceeds only while all of it
// still holds.
struct NativeDeckPublicationForgetOffer {
    NativeDeckParentAuthority parent;
    NativeDeckRegistrySnapshot registry;
    std::string journalLeaf;
    NativeDeckRegistryFileIdentity journalIdentity;
    std::uint64_t deckDevice = 0;
    std::uint64_t deckInode = 0;
    bool operator==(const NativeDeckPublicationForgetOffer&) const = default;
};

struct NativeDeckPublicationRecoveryIssue {
    enum class Reason { moved, destinationOccupied, contentChanged, historyInterrupted };
    std::string slug;
    std::string expectedPath;
    Reason reason = Reason::moved;
    std::optional<NativeDeckPublicationForgetOffer> forgetOffer;
    bool operator==(const NativeDeckPublicationRecoveryIssue&) const = default;
};
std::string_view toString(NativeDeckPublicationRecoveryIssue::Reason reason);
std::optional<NativeDeckPublicationRecoveryIssue::Reason> parseRecoveryIssueReason(
    std::string_view raw);

namespace NativeDeckLifecycle {

// A folder's identity: canonical path, device, inode.
struct RootIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    NativeDeckParentAuthority authority() const { return {path, device, inode}; }
    bool operator==(const RootIdentity&) const = default;
};

// An opened parent folder, held for one operation: a read-only directory descriptor and the
// identity of the folder as opened. Move-only.
struct OpenParent {
    platform::fs::UniqueFd descriptor;
    RootIdentity identity;
    int fd() const { return descriptor.get(); }
};

inline constexpr std::string_view kEntryFile = "file";
inline constexpr std::string_view kEntryDirectory = "directory";
inline constexpr std::string_view kEntryGitDirectory = "git-directory";

// One member of a private stage's tree after its durability barrier.
struct DurableStageEntry {
    std::string path;                   // relative to the stage root, "/"-separated
    std::string kind;                   // kEntryFile, kEntryDirectory or kEntryGitDirectory
    std::uint32_t mode = 0;             // permission bits (mode & 07777)
    std::optional<std::uint64_t> size;  // files only
    std::optional<std::string> sha256;  // files only, 64 lowercase hexadecimal digits
    bool operator==(const DurableStageEntry&) const = default;
};

inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseRenamed = "renamed";

inline constexpr std::string_view kTransactionPrefix = "native-deck-";
inline constexpr std::string_view kStagePrefix = ".dudodozo-native-stage-";
inline constexpr std::string_view kJournalPrefix = ".dudodozo-native-publication-";
inline constexpr std::string_view kJournalSuffix = ".json";

// The publication journal: what one publication in a parent folder is, and how far it came.
struct Journal {
    std::int64_t schema = 2;
    std::string transaction;
    RootIdentity parent;
    std::string registryPath;
    std::string slug;
    std::string stageLeaf;
    std::string destinationLeaf;
    std::uint64_t deckDevice = 0;
    std::uint64_t deckInode = 0;
    std::vector<std::string> exactPaths;
    std::vector<DurableStageEntry> durableTree;
    NativeDeckInitialHistory history = NativeDeckInitialHistory::disabled;
    std::string phase{kPhasePreparing};
    std::optional<bool> historyMayBeRunning;
    std::optional<std::string> historyDiagnostic;
    std::optional<platform::Bytes> webLLMBinding;
    std::optional<std::string> webLLMCommit;
    std::optional<std::string> webLLMMessage;

    NativeDeckPublicationReservation reservation() const {
        return {registryPath, slug, transaction, destinationLeaf};
    }
    // Optional fields without a value are left out; the binding is Base64.
    platform::Json toJSON() const;
    // Nothing when a required key is missing or any key has the wrong type; unknown keys are
    // ignored.
    static std::optional<Journal> fromJSON(const platform::Json& json);
    bool operator==(const Journal&) const = default;
};

// "native-deck-" + a fresh lowercase UUID; nothing when the system's generator refuses.
std::optional<std::string> newTransaction();
std::string stageLeaf(std::string_view transaction);
std::string journalLeaf(std::string_view transaction);

// The stored form of a journal: its compact JSON and one line feed, 2 to 16 MiB in all.
namespace PublicationJournalByteContract {
inline constexpr std::int64_t maximumEncodedBytes = 16 * platform::kMiB;
bool acceptsStoredByteCount(std::int64_t count);
bool acceptsJSONByteCount(std::int64_t count);
// The JSON and a line feed, or nothing when its length is not accepted.
std::optional<platform::Bytes> frameJSON(platform::ByteView json);
}  // namespace PublicationJournalByteContract

}  // namespace NativeDeckLifecycle
}  // namespace dudodozo
