// What binds a content receipt to the on-disk evidence of its operation: the handoff claim (the
// certificates that proved the operation's phases, the phases expected and, for an operation that
// ended without landing, its terminal disposition), the binding of the two private receipt keys
// "_operationWALAuthority" and "_operationHandoffClaim", their readers, and the exact identities
// a certificate promises for the files it landed.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"
#include "store/FileStore.h"

namespace dudodozo::CoordinatorCore {

using OperationHandoffPhase = FileStore::OperationHandoffPhase;

// A claim read back from a receipt.
struct ReceiptOperationHandoffClaim {
    std::vector<OperationHandoffPhase> phases;
    std::vector<OperationHandoffPhase> expectedPhases;
    std::vector<FileStore::OperationHandoffCertificateAuthority> certificates;
    std::optional<std::string> terminalPhase;  // a phase word or "prepared"
    std::optional<std::string> terminalDisposition;
    bool operator==(const ReceiptOperationHandoffClaim&) const = default;
};

// "content-changed", "superseded", "post-certificate-superseded", "pre-certificate-superseded".
bool validTerminalDisposition(std::string_view disposition);

// The claim object of certificates (already in phase order, distinct phases, a prefix of the
// expected phases: ["source"], ["source", "derived"] or ["residual"]) with an optional terminal
// disposition. Without a disposition the certificate list must not be empty. None when a rule
// fails; a list out of order is refused, never reordered.
std::optional<platform::Json> encodeOperationHandoffClaim(
    const std::vector<FileStore::OperationHandoffCertificateRecord>& certificates,
    const std::vector<OperationHandoffPhase>& expectedPhases,
    const std::optional<std::string>& terminalDisposition);

// body with "_operationWALAuthority" (the operation's authority object) and
// "_operationHandoffClaim"; none when the claim cannot be encoded. The given body is not changed.
std::optional<platform::Json> bindOperationReceiptAuthority(
    platform::Json body, const FileStore::OperationWALAuthority& operation,
    const std::vector<FileStore::OperationHandoffCertificateRecord>& certificates,
    const std::vector<OperationHandoffPhase>& expectedPhases,
    const std::optional<std::string>& terminalDisposition = std::nullopt);

// The claim of a receipt read back, its certificates bound to operation; none when the object
// is not a valid claim.
std::optional<ReceiptOperationHandoffClaim> decodeOperationHandoffClaim(
    const platform::Json& claim, const FileStore::OperationWALAuthority& operation);

// Whether the receipt's "_operationWALAuthority" is the given authority.
bool receiptClaimsOperationWAL(const platform::Json& receipt,
                               const FileStore::OperationWALAuthority& authority);

// The exact identities a landed certificate of the phase promises, by path: none unless the
// certificate is of that phase (never residual) and of receiptID, its target paths (in order) are
// the expected paths in ascending order, and every write target's candidate has the expected
// digest. A delete target (expected digest "missing") promises an absent path.
std::optional<std::map<std::string, FileStore::WritePrecondition>>
contentHandoffCandidatePreconditions(const FileStore::OperationHandoffCertificateRecord& record,
                                     const std::string& receiptID,
                                     const std::map<std::string, std::string>& expected,
                                     OperationHandoffPhase phase);

// Strict decimal text of an unsigned 64-bit number: digits only, no sign, no leading zero.
std::optional<std::uint64_t> decodeDecimal64(const platform::Json& value);

}  // namespace dudodozo::CoordinatorCore
