// DeckContentOperationWALV3: the closed write-ahead record of one content operation of a deck,
// published in ".dudodozo-operations" before anything lands and read back by crash recovery. It
// names the deck root, the selected source's authority, every source and derived mutation with
// the exact predecessor it replaces, the history edge it settles, the commit message, and
// optionally the derived-output failure and the AI web-chat turn it carries out.
//
// Closed: every object has a fixed key set, every value a fixed form and every limit a fixed
// number. The same rules run when a record is made (make), encoded and decoded, so an invalid
// record can neither be written nor read; a record that breaks a rule is refused whole with one
// DeckContentOperationWALV3Failure.
//
// All types are immutable values; safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"

namespace dudodozo {

enum class DeckContentOperationWALV3Failure {
    oversizedRecord,
    malformedJSON,
    unknownKey,
    invalidVersion,
    invalidReceiptID,
    invalidRootIdentity,
    invalidSourceAuthority,
    invalidPath,
    invalidDigest,
    invalidPermissions,
    invalidPredecessor,
    invalidMutation,
    duplicateMutation,
    ambiguousOverlap,
    invalidHistorySettlement,
    invalidMessage,
    invalidDerivedFailure,
};

// "content-operation WAL exceeds its closed bounds" and the like.
std::string description(DeckContentOperationWALV3Failure failure);

template <class T>
using WALResult = std::expected<T, DeckContentOperationWALV3Failure>;

enum class DeckContentWALPhase { prepared, sourceSaved, derivedSaved };
// "prepared", "source-saved", "derived-saved".
std::string toString(DeckContentWALPhase phase);
std::optional<DeckContentWALPhase> parseDeckContentWALPhase(std::string_view word);

struct DeckContentWALRootIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Refuses a zero device or inode (invalidRootIdentity).
    static WALResult<DeckContentWALRootIdentity> make(std::uint64_t device, std::uint64_t inode);
    bool operator==(const DeckContentWALRootIdentity&) const = default;
};

struct DeckContentWALSelectedSourceAuthority {
    std::string relativePath;
    std::uint64_t rootDevice = 0, rootInode = 0;
    std::uint64_t device = 0, inode = 0;
    std::string sha256;
    std::uint16_t permissions = 0;
    std::string savedTargetSHA256;
    // Refuses an unsafe path, a zero number, a malformed digest or permissions above 511
    // (invalidSourceAuthority).
    static WALResult<DeckContentWALSelectedSourceAuthority> make(
        std::string relativePath, std::uint64_t rootDevice, std::uint64_t rootInode,
        std::uint64_t device, std::uint64_t inode, std::string sha256, std::uint16_t permissions,
        std::string savedTargetSHA256);
    bool operator==(const DeckContentWALSelectedSourceAuthority&) const = default;
};

struct DeckContentWALExactFileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::string sha256;
    std::uint16_t permissions = 0;
    // Refuses a zero number, a malformed digest or permissions above 511 (invalidPredecessor).
    static WALResult<DeckContentWALExactFileIdentity> make(std::uint64_t device,
                                                           std::uint64_t inode, std::string sha256,
                                                           std::uint16_t permissions);
    bool operator==(const DeckContentWALExactFileIdentity&) const = default;
};

// What stands at a path before the mutation: nothing (in this parent folder), exactly this file,
// or what the source mutation of the same path writes (derived mutations only).
struct DeckContentWALPredecessor {
    enum class Kind { absent, exact, sourceTarget };
    Kind kind = Kind::absent;
    std::uint64_t parentDevice = 0, parentInode = 0;  // absent
    DeckContentWALExactFileIdentity exact;            // exact
    std::string sha256;                               // source-target
    std::uint16_t permissions = 0;                    // source-target

    static DeckContentWALPredecessor absent(std::uint64_t parentDevice, std::uint64_t parentInode);
    static DeckContentWALPredecessor exactly(DeckContentWALExactFileIdentity identity);
    static DeckContentWALPredecessor sourceTarget(std::string sha256, std::uint16_t permissions);
    bool operator==(const DeckContentWALPredecessor&) const = default;
};

struct DeckContentWALWriteTarget {
    platform::Bytes bytes;
    std::string sha256;
    std::uint16_t permissions = 0;
    // Refuses more than 16777216 bytes (oversizedRecord), a digest other than the bytes' own
    // (invalidDigest; without one the computed digest is used), permissions 512 or more
    // (invalidPermissions).
    static WALResult<DeckContentWALWriteTarget> make(platform::Bytes bytes,
                                                     std::optional<std::string> sha256,
                                                     std::uint16_t permissions);
    bool operator==(const DeckContentWALWriteTarget&) const = default;
};

struct DeckContentWALMutationAction {
    enum class Kind { write, remove };  // JSON "write", "delete"
    Kind kind = Kind::remove;
    std::optional<DeckContentWALWriteTarget> target;  // write only

    static DeckContentWALMutationAction write(DeckContentWALWriteTarget target);
    static DeckContentWALMutationAction remove();
    bool operator==(const DeckContentWALMutationAction&) const = default;
};

struct DeckContentWALMutation {
    std::string relativePath;
    DeckContentWALPredecessor predecessor;
    DeckContentWALMutationAction action;
    // Refuses an unsafe path (invalidPath), a predecessor that breaks its rule
    // (invalidPredecessor), a wrong mode for the editable feedback file (invalidPermissions).
    static WALResult<DeckContentWALMutation> make(std::string relativePath,
                                                  DeckContentWALPredecessor predecessor,
                                                  DeckContentWALMutationAction action);
    bool operator==(const DeckContentWALMutation&) const = default;
};

struct DeckContentWALHistorySettlement {
    std::string intentID;
    std::string sourceManifestID;
    std::string targetManifestID;
    // Refuses an intent that is not a lowercase UUID, a manifest that is not a digest, or equal
    // manifests (invalidHistorySettlement).
    static WALResult<DeckContentWALHistorySettlement> make(std::string intentID,
                                                           std::string sourceManifestID,
                                                           std::string targetManifestID);
    bool operator==(const DeckContentWALHistorySettlement&) const = default;
};

enum class DeckContentWALDerivedFailureCode {
    derivationFailed,
    conformanceFailed,
    persistenceFailed
};
// "derivation-failed", "conformance-failed", "persistence-failed".
std::string toString(DeckContentWALDerivedFailureCode code);

struct DeckContentWALDerivedFailure {
    DeckContentWALDerivedFailureCode code = DeckContentWALDerivedFailureCode::derivationFailed;
    std::string detail;
    // Refuses a detail that is empty, longer than 4096 bytes or holds U+0000
    // (invalidDerivedFailure).
    static WALResult<DeckContentWALDerivedFailure> make(DeckContentWALDerivedFailureCode code,
                                                        std::string detail);
    bool operator==(const DeckContentWALDerivedFailure&) const = default;
};

// The AI web-chat turn an operation carries out. Every rule failure is invalidHistorySettlement,
// except a native attempt on another deck root (invalidRootIdentity).
struct DeckContentWALTurnBinding {
    struct NativeAttempt {
        // Canonical decimal texts, not JSON numbers.
        std::string rootDevice, rootInode;
        std::string rootEpoch;  // lowercase UUID
        std::string generation;
        std::string attemptID;  // lowercase UUID
        WALResult<void> validate() const;
        bool operator==(const NativeAttempt&) const = default;
    };

    std::string sessionID, turnID;
    std::string deckID;
    std::string proposalSHA256;
    std::map<std::string, std::string> assetSHA256;
    std::optional<NativeAttempt> nativeAttempt;

    WALResult<void> validate() const;
    WALResult<void> validateRoot(const DeckContentWALRootIdentity& root) const;
    // The closed shape of a binding object (key sets, string members); unknownKey otherwise.
    static WALResult<void> validateClosedJSON(const platform::Json& object);

    platform::Json toJSON() const;
    // Decodes an object that passed validateClosedJSON; no rules are checked here.
    static std::optional<DeckContentWALTurnBinding> fromJSON(const platform::Json& object);
    bool operator==(const DeckContentWALTurnBinding&) const = default;
};

// The sizes of a plan against the record's limits (never encoded).
struct DeckContentWALCapacity {
    std::uint64_t requiredTargetBytes = 0, targetByteLimit = 0;
    std::uint64_t mutationCount = 0, mutationLimit = 0;
    std::uint64_t longestPathBytes = 0, pathByteLimit = 0;

    bool admitted() const;
    // The user text of a refusal.
    std::string detail() const;
};

struct DeckContentOperationWALV3 {
    static constexpr int schemaVersion = 3;
    static constexpr std::size_t maximumEncodedBytes = 22631768;
    static constexpr std::size_t maximumTargetBytes = 16 * platform::kMiB;
    static constexpr std::size_t maximumEmbeddedTargetBytes = 16 * platform::kMiB;
    static constexpr std::size_t maximumTotalTargetBytes = 16 * platform::kMiB;
    static constexpr std::size_t maximumMutationCount = 1024;
    static constexpr std::size_t maximumPathBytes = 1024;
    static constexpr std::size_t maximumMessageBytes = 4096;
    static constexpr std::size_t maximumFailureDetailBytes = 4096;

    int version = schemaVersion;
    std::string receiptID;
    DeckContentWALPhase phase = DeckContentWALPhase::prepared;
    DeckContentWALRootIdentity root;
    DeckContentWALSelectedSourceAuthority selectedSource;
    std::vector<DeckContentWALMutation> sourceMutations;
    std::vector<DeckContentWALMutation> derivedMutations;
    DeckContentWALHistorySettlement historySettlement;
    std::string message;
    bool commit = false;
    std::optional<DeckContentWALDerivedFailure> derivedFailure;
    std::optional<DeckContentWALTurnBinding> turnBinding;

    // A record of version 3 from its parts, validated.
    static WALResult<DeckContentOperationWALV3> make(
        std::string receiptID, DeckContentWALPhase phase, DeckContentWALRootIdentity root,
        DeckContentWALSelectedSourceAuthority selectedSource,
        std::vector<DeckContentWALMutation> sourceMutations,
        std::vector<DeckContentWALMutation> derivedMutations,
        DeckContentWALHistorySettlement historySettlement, std::string message, bool commit,
        std::optional<DeckContentWALDerivedFailure> derivedFailure,
        std::optional<DeckContentWALTurnBinding> turnBinding);

    WALResult<void> validate() const;
    // Validates, then the canonical JSON bytes: compact, keys ascending at every level, "/" not
    // escaped, target bytes in padded Base64; oversizedRecord beyond maximumEncodedBytes.
    WALResult<std::string> encoded() const;
    // The closed decoding of encoded bytes; the first failure wins.
    static WALResult<DeckContentOperationWALV3> decode(platform::ByteView bytes);

    static DeckContentWALCapacity capacity(const std::vector<DeckContentWALMutation>& source,
                                           const std::vector<DeckContentWALMutation>& derived);

    static bool validRelativePath(std::string_view path);
    static bool validLowercaseUUID(std::string_view text);
    static bool validPermissions(std::uint32_t permissions) { return permissions < 512; }
    // The predecessor rule alone (invalidPredecessor).
    static WALResult<void> validate(const DeckContentWALPredecessor& predecessor);
    // ".dudodozo/feedback-editable.json" keeps mode 0600 (invalidPermissions).
    static WALResult<void> validateFeedbackMode(std::string_view path,
                                                const DeckContentWALPredecessor& predecessor,
                                                const DeckContentWALMutationAction& action);

    bool operator==(const DeckContentOperationWALV3&) const = default;
};

// Value forms shared with the web-turn settlement record.
namespace DeckContentWALForms {
// 64 characters of 0-9 a-f.
bool validDigest(std::string_view text);
// Not empty, at most maximumBytes UTF-8 bytes, no U+0000.
bool boundedText(std::string_view text, std::size_t maximumBytes);
// Not empty, plain decimal digits without a leading zero, not zero, at most maximum.
bool canonicalDecimal(std::string_view text, std::uint64_t maximum);
// The whole text matches [a-z0-9][a-z0-9-]{0,95}.
bool turnIdentifier(std::string_view text);
// The whole text matches [a-z0-9][a-z0-9-]{0,90}\.(png|jpg|jpeg|gif).
bool assetName(std::string_view text);
}  // namespace DeckContentWALForms

}  // namespace dudodozo
