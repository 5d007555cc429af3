// FileStoreHandoffCertificates: reading and admitting the handoff certificates that an
// operation's phases leave beside its write-ahead record in ".dudodozo-operations".
//
// The record types and their sub-record codecs are FileStoreTypes' and FileStoreHandoff's; this
// concern adds the leaf-name grammar of certificates and retirement markers, the strict decoder
// of a certificate file (bound to the operation record by identity and to itself by its own
// device and inode), the reserved-leaf inventory of one operation, the authorisation of a
// handoff request before a mutation, and the proven read of a certificate through its authority.
//
// Everything here runs under the store lock held by the caller; nothing keeps state. The decoder
// answers none on the first deviation (malformed JSON, a missing or extra key, a wrong type, an
// unknown enumeration value, an identity that differs from the expected one); nothing is
// repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

inline constexpr std::string_view handoffLeafInfix = ".handoff-";
inline constexpr std::string_view handoffRetiringSuffix = ".handoff-retiring";
inline constexpr std::string_view handoffCertificateKind = "dudodozo-operation-handoff";
// Certificates and retirement markers are read back at most this large.
inline constexpr std::int64_t maximumHandoffRecordBytes = 16 * platform::kMiB;
// The read cap of every record, stage file and snapshot entry of the operations folder, and
// the largest record a feedback-batch publication accepts.
inline constexpr std::int64_t maximumOperationWALReadBytes = 116'042'412;

// receiptID + ".handoff-" + phase.
std::string operationHandoffCertificateLeaf(std::string_view receiptID,
                                            OperationHandoffPhase phase);
// (receipt identifier, phase) when leaf is exactly such a name of a valid receipt identifier.
std::optional<std::pair<std::string, OperationHandoffPhase>> parseOperationHandoffCertificateLeaf(
    std::string_view leaf);

// A certificate file read with actualIdentity (device, inode and digest of exactly these
// bytes), which must belong to expectedOperation and carry expectedLeaf.
std::optional<OperationHandoffCertificateRecord> decodeOperationHandoffCertificate(
    const platform::Bytes& data, const StableRegularIdentity& actualIdentity,
    const OperationWALAuthority& expectedOperation, const std::string& expectedLeaf);

// Over the names listed in the operations folder: no retirement marker, and exactly the
// certificates the request's phase may find (its own only when requestedCertificateMayExist).
bool operationHandoffReservedLeafInventoryIsExact(const std::vector<std::string>& names,
                                                  const OperationHandoffRequest& request,
                                                  bool requestedCertificateMayExist);

// Whether a mutation may land the requested phase now: the operation record is there with
// the request's identity, the inventory is exact, the requested certificate does not exist,
// and a derived phase's source certificate is proven. True without a request.
bool operationHandoffIsAuthorized(const std::optional<OperationHandoffRequest>& request,
                                  const std::string& deckPath,
                                  const MutationRootAuthority& authority);

// The certificate an authority names, read from the operations folder open on
// directoryDescriptor and proven to be exactly that certificate; none otherwise.
std::optional<OperationHandoffCertificateRecord> operationHandoffCertificateRecord(
    int directoryDescriptor, const OperationHandoffCertificateAuthority& authority);

}  // namespace dudodozo::FileStore
