// FileStoreHandoffRecords: the records that tie an operation's phases to its write-ahead record.
//
// An operation lands its files in phases (source, derived, residual), each as its own store
// transaction; each phase leaves a handoff certificate beside the operation record in
// ".dudodozo-operations": a small JSON file that says, path by path, what became of that phase's
// targets, bound to the operation record by identity and to itself by its own device and inode.
// This concern holds the record types, the strict decoders and the encoders of the certificate
// and of its sub-records (reused by the mutation journal and the retirement marker), the
// leaf-name grammar, and the rules that tie a certificate to its operation and to a handoff
// request.
//
// Everything here runs under the store lock held by the caller; nothing keeps state. Decoders
// answer none on the first deviation (malformed JSON, a missing or extra key, a wrong type, an
// unknown enumeration value, a number that does not parse, a digest that is not 64 lower-case
// hexadecimal digits, an identity that differs from the expected one); nothing is repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/FileStoreTypes.h"

namespace dudodozo {

// Shared by the concerns built on it: they derive from it virtually, as FileStore does.
struct FileStoreHandoffRecords : virtual FileStoreTypes {
    enum class OperationHandoffPhase { source, derived, residual };
    enum class OperationHandoffAggregate { landed, contentChanged, superseded };
    enum class OperationHandoffDisposition {
        landed,
        overtakenAfterMovement,
        supersededBeforeMovement,
        supersededAfterMovement,
        notMoved,
    };
    // The terminal point a mutation reached: landed with its history secured, or superseded after
    // at least one target moved.
    enum class OperationHandoffTerminal { completion, movedSupersession };

    // The proven identity of one published operation record.
    struct OperationWALAuthority {
        std::string receiptID;  // the record's leaf name in .dudodozo-operations
        std::uint64_t rootDevice = 0;
        std::uint64_t rootInode = 0;
        std::uint64_t directoryDevice = 0;
        std::uint64_t directoryInode = 0;
        std::uint64_t leafDevice = 0;
        std::uint64_t leafInode = 0;
        std::string sha256;
        bool operator==(const OperationWALAuthority&) const = default;
    };

    // One file named in a certificate target.
    struct OperationHandoffFileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::string sha256;
        std::optional<std::uint16_t> permissions;  // at most 511
        bool operator==(const OperationHandoffFileIdentity&) const = default;
    };

    // One target path of a phase. Well-formed only as a write (candidate identity, no tombstone,
    // not expected missing) or a delete (tombstone identity, no candidate, expected missing).
    struct OperationHandoffTargetRecord {
        std::string path;
        FileMutationAction action = FileMutationAction::write;
        OperationHandoffDisposition disposition = OperationHandoffDisposition::landed;
        std::optional<OperationHandoffFileIdentity> candidateIdentity;
        std::optional<OperationHandoffFileIdentity> predecessorTombstoneIdentity;
        bool expectedMissing = false;
        bool operator==(const OperationHandoffTargetRecord&) const = default;
    };

    // The proven identity of one certificate file.
    struct OperationHandoffCertificateAuthority {
        OperationWALAuthority operation;
        OperationHandoffPhase phase = OperationHandoffPhase::source;
        std::string transactionID;  // always operation.receiptID
        std::string leafName;
        std::uint64_t leafDevice = 0;
        std::uint64_t leafInode = 0;
        std::string sha256;
        bool operator==(const OperationHandoffCertificateAuthority&) const = default;
    };

    // Carried by a mutation journal that lands a phase of an operation.
    struct OperationHandoffRequest {
        OperationWALAuthority operation;
        OperationHandoffPhase phase = OperationHandoffPhase::source;
        // Present exactly for the derived phase.
        std::optional<OperationHandoffCertificateAuthority> predecessorSourceCertificate;
        bool operator==(const OperationHandoffRequest&) const = default;
    };

    // A certificate as read and proven: decoded from exactly the bytes whose device, inode and
    // digest its authority reports.
    struct OperationHandoffCertificateRecord {
        platform::Bytes data;
        OperationHandoffAggregate aggregate = OperationHandoffAggregate::landed;
        std::vector<OperationHandoffTargetRecord> targets;  // ascending by path
        std::optional<OperationHandoffCertificateAuthority> predecessorSourceCertificate;
        OperationHandoffCertificateAuthority authority;
        bool operator==(const OperationHandoffCertificateRecord&) const = default;
    };

    static constexpr std::string_view handoffLeafInfix = ".handoff-";
    static constexpr std::string_view handoffRetiringSuffix = ".handoff-retiring";
    static constexpr std::string_view handoffCertificateKind = "dudodozo-operation-handoff";
    // Certificates and retirement markers are read back at most this large.
    static constexpr std::int64_t maximumHandoffRecordBytes = 16'777'216;
    // The read cap of every record, stage file and snapshot entry of the operations folder.
    static constexpr std::int64_t maximumOperationWALReadBytes = 116'042'412;

    // ---- Names --------------------------------------------------------------------------------

    static std::string_view operationHandoffPhaseName(OperationHandoffPhase phase);
    static std::optional<OperationHandoffPhase> parseOperationHandoffPhase(std::string_view text);
    static std::string_view operationHandoffAggregateName(OperationHandoffAggregate aggregate);
    static std::optional<OperationHandoffAggregate> parseOperationHandoffAggregate(
        std::string_view text);
    static std::string_view operationHandoffDispositionName(
        OperationHandoffDisposition disposition);
    static std::optional<OperationHandoffDisposition> parseOperationHandoffDisposition(
        std::string_view text);

    // receiptID + ".handoff-" + phase.
    static std::string operationHandoffCertificateLeaf(std::string_view receiptID,
                                                       OperationHandoffPhase phase);
    // (receipt identifier, phase) when leaf is exactly such a name of a valid receipt identifier.
    static std::optional<std::pair<std::string, OperationHandoffPhase>>
    parseOperationHandoffCertificateLeaf(std::string_view leaf);
    // A UUID in canonical lower-case text.
    static bool isCanonicalLowercaseUUID(std::string_view text);

    // ---- Codecs -------------------------------------------------------------------------------

    // An object of exactly the eight keys, identity numbers as decimal strings. Never fails.
    static platform::Json encodeOperationWALAuthority(const OperationWALAuthority& authority);
    static std::optional<OperationWALAuthority> decodeOperationWALAuthority(
        const platform::Json& object);
    static platform::Json encodeOperationHandoffFileIdentity(
        const OperationHandoffFileIdentity& identity);
    static std::optional<OperationHandoffFileIdentity> decodeOperationHandoffFileIdentity(
        const platform::Json& object);
    // The row only; the caller keys it by the target's path.
    static platform::Json encodeOperationHandoffTarget(const OperationHandoffTargetRecord& target);
    static std::optional<OperationHandoffTargetRecord> decodeOperationHandoffTarget(
        const std::string& path, const platform::Json& row);
    static platform::Json encodeOperationHandoffCertificateAuthority(
        const OperationHandoffCertificateAuthority& authority);
    static std::optional<OperationHandoffCertificateAuthority>
    decodeOperationHandoffCertificateAuthority(const platform::Json& object);

    // A certificate file read with actualIdentity (device, inode and digest of exactly these
    // bytes), which must belong to expectedOperation and carry expectedLeaf.
    static std::optional<OperationHandoffCertificateRecord> decodeOperationHandoffCertificate(
        const platform::Bytes& data, const StableRegularIdentity& actualIdentity,
        const OperationWALAuthority& expectedOperation, const std::string& expectedLeaf);

    // ---- Rules --------------------------------------------------------------------------------

    // landed: every target landed (none qualifies); contentChanged: at least one overtaken and
    // the rest landed; superseded: not empty, at least one superseded and at least one moved.
    static bool operationHandoffAggregateMatchesTargets(
        OperationHandoffAggregate aggregate,
        const std::vector<OperationHandoffTargetRecord>& targets);

    // An absent request is valid; otherwise it belongs to transactionID and root, and names a
    // source predecessor exactly for the derived phase.
    static bool operationHandoffRequestIsStructurallyValid(
        const std::optional<OperationHandoffRequest>& request, std::string_view transactionID,
        const StableRootIdentity& root);

    // Over the names listed in the operations folder: no retirement marker, and exactly the
    // certificates the request's phase may find (its own only when requestedCertificateMayExist).
    static bool operationHandoffReservedLeafInventoryIsExact(const std::vector<std::string>& names,
                                                             const OperationHandoffRequest& request,
                                                             bool requestedCertificateMayExist);

    // Whether a mutation may land the requested phase now: the operation record is there with
    // the request's identity, the inventory is exact, the requested certificate does not exist,
    // and a derived phase's source certificate is proven. True without a request.
    static bool operationHandoffIsAuthorized(const std::optional<OperationHandoffRequest>& request,
                                             const std::string& deckPath,
                                             const MutationRootAuthority& authority);

    // The certificate an authority names, read from the operations folder open on
    // directoryDescriptor and proven to be exactly that certificate; none otherwise.
    static std::optional<OperationHandoffCertificateRecord> operationHandoffCertificateRecord(
        int directoryDescriptor, const OperationHandoffCertificateAuthority& authority);
};

}  // namespace dudodozo
