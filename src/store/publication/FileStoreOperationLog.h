// FileStoreOperationLog: the deck's operation write-ahead log in ".dudodozo-operations".
//
// Before the store lands a coordinated write, the coordinator publishes one durable record of the
// whole operation under its receipt identifier. Each phase the store lands leaves a handoff
// certificate beside it; once the operation's receipt is final, record and certificates retire
// together under a retirement marker ("<receiptID>.handoff-retiring"), which lets a retirement
// interrupted by a crash be completed later and keeps new certificates out meanwhile.
//
// The record bytes are opaque here: they are bounded, stored, read back byte for byte and proven
// by device, inode and SHA-256. Every name is published through a private stage file created
// exclusively with mode 0600, fully synced, read back and moved into place by an exclusive
// rename, followed by a flush of the folder. Nothing is ever removed that was not just proven to
// be the expected file.
//
// Every operation here takes the store lock (FileStore::storeLock) for its whole run; the
// "Locked" and marker routines of FileStoreOperationLogInternal.h expect the caller to hold it.
// Nothing throws or reports to the user: failures are result values, and every descriptor is closed
// on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "store/publication/FileStoreHandoffCertificates.h"
#include "store/publication/FileStorePrimitives.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// The answer of a publication: published with the record's proven identity; refused
// (nothing durable was left under the receipt identifier); or pending (the record may exist
// but its durability or identity was not proven: only recovery may decide).
struct OperationWALPublication {
    enum class Kind { published, refused, pending };
    Kind kind = Kind::refused;
    OperationWALAuthority authority;  // published only
    bool operator==(const OperationWALPublication&) const = default;
};

struct OperationWALSnapshot {
    enum class Kind { records, unsafe };
    Kind kind = Kind::unsafe;
    std::vector<OperationWALRecord> records;  // ascending by receipt identifier
    bool operator==(const OperationWALSnapshot&) const = default;
};

// Publishes data as the operation record of receiptID, exclusively and durably, in the deck
// folder of the expected identity. The cap is maximumOperationWALBytes, or 116,042,412 bytes
// for a feedback batch; an empty record is accepted. A receipt identifier that the snapshot
// would read as a certificate or a marker (one containing ".handoff-") is refused.
OperationWALPublication publishOperationWAL(
    const std::string& deckPath, const std::string& receiptID, const platform::Bytes& data,
    std::uint64_t expectedRootDevice, std::uint64_t expectedRootInode, bool feedbackBatch = false);

// Whether anything at all lies in the operations folder (records, certificates, markers or
// stage files), without reading or judging it; unsafe when that cannot be told for certain.
AuthorityPresence operationWALReadStatus(const std::string& deckPath);

// Every record with its certificates, validated against each other; abandoned stage files
// are removed on a volume that can save. Unsafe when any entry is unreadable, unexpected or
// inconsistent (a retirement marker included).
OperationWALSnapshot operationWALSnapshot(const std::string& deckPath);

// Retires a record whose receipt is final, with exactly the given certificates (possibly
// none). True when the record is retired and the deck folder is still the expected one;
// false whenever anything is not exactly as expected, leaving everything in place.
bool retireOperationWAL(const std::string& deckPath, const OperationWALAuthority& authority,
                        const std::vector<OperationHandoffCertificateAuthority>& certificates);
// The same from a final receipt, tolerating certificates and the record being gone while a
// retirement marker proves an earlier retirement was under way. False for no certificates.
bool retireOperationWALFromTerminalReceipt(
    const std::string& deckPath, const OperationWALAuthority& recipe,
    const std::vector<OperationHandoffCertificateAuthority>& expectedCertificates);

// ---- Certificate bytes --------------------------------------------------------------------

// The compact, key-sorted JSON of a certificate for a structurally valid request, its leaf and
// its own node, with targets non-empty and strictly ascending by path; none otherwise.
std::optional<platform::Bytes> operationHandoffCertificateData(
    const OperationHandoffRequest& request, const std::string& transactionID,
    const std::string& certificateLeaf, const StableRootIdentity& certificateNode,
    OperationHandoffAggregate aggregate, const std::vector<OperationHandoffTargetRecord>& targets);

}  // namespace dudodozo::FileStore
