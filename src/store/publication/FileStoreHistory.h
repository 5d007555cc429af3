// FileStoreHistory: what the store transactions need of the operation log and history
// publication: history finishing and retirement of a landed journal, operation handoff
// certificates, the pending-history records and their git proofs, and the prepared-export
// backups.
//
// Everything runs under the store lock held by the caller.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

enum class OperationHandoffTerminal { completion, movedSupersession };

// One pending-history record, ".dudodozo-history-pending/<id>.json".
struct PendingHistory {
    int version = 1;
    std::string id;
    std::string message;
    std::vector<std::string> paths;
    std::map<std::string, std::string> expectedSHA256;  // "missing" for a deleted path
    std::optional<std::vector<std::string>> excludedPaths;
    std::optional<bool> movementComplete;
    std::string createdAt;
    std::string state;
    std::optional<std::string> failureCode;
    std::optional<std::string> failureMessage;
    bool operator==(const PendingHistory&) const = default;
};

struct PendingHistoryInventory {
    bool unsafe = false;
    std::vector<PendingHistory> records;   // ascending by leaf name
    std::vector<HistoryFailure> failures;  // one per malformed leaf, or the one unsafe failure
};

struct HistoryCommitResult {
    bool ok = false;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> head;  // when ok: the HEAD the proof read, if it read one
};

struct ReadyForProofs {
    std::optional<PendingHistory> record;
    std::optional<HistoryFailure> failure;
};

// ---- Handoff certificates -----------------------------------------------------------------

// A "moved-superseded-secured" journal whose superseded targets fit its entries goes
// on to ensureTerminalOperationHandoff (unchanged without a request); anything else none.
std::optional<MutationJournal> ensureMovedSupersessionOperationHandoff(
    const std::string& deckPath, const MutationJournal& journal);
// The journal on disk is exactly this one and fully synced, every node holding an
// entry's bytes (the landed candidate, the candidate, the tombstone or the untouched
// target) is fully synced, and every claimed folder flushed, before and after.
bool makeMutationHandoffDurable(const std::string& deckPath, const MutationJournal& journal);

// ---- Journal retirement -------------------------------------------------------------------

// True when ".dudodozo-journal" is missing in the journal's still-bound root.
bool mutationJournalIsMissing(const std::string& deckPath, const MutationJournal& journal);
// True while a web whole-deck history transaction of the deck server awaits recovery (or
// cannot be ruled out): ".dudodozo-history-transaction.json" exists, a 32-hex turn folder of
// ".dudodozo-history-exchange" holds "wal-000000.json", or either cannot be examined.
bool pendingWebHistoryTransaction(const std::string& deckPath);

// Unless history failed without a pending record, republishes the journal in
// "history-secured" (with the frozen completion targets when it carries a handoff request),
// ensures the terminal handoff, removes the landing evidence and then the exact journal.
// The caller checks whether the journal is gone.
void retireMutationIfHistorySecured(const std::string& deckPath, const MutationJournal& journal,
                                    const HistoryAttempt& history);

// ---- Pending history ----------------------------------------------------------------------

// One log line per failure.
void reportPendingHistoryFailures(const std::vector<HistoryFailure>& failures);
// The record's paths without its excluded paths, in order.
std::vector<std::string> historyEligiblePaths(const PendingHistory& record);
// One of the prepared export messages, alone or with a recovery suffix.
bool isPreparedExportHistoryMessage(std::string_view message);
// Opens, by identity and bound to the authority's root, every ancestor folder of the paths
// (with the identity directories claims for it, when it claims one), noting the topmost
// missing ones; none when a folder cannot be proven or a claimed one is gone.
std::unique_ptr<MutationDirectorySession> openHistoryDirectorySession(
    const std::string& deckPath, const std::vector<std::string>& paths,
    const MutationRootAuthority& authority,
    const std::map<std::string, StableRootIdentity>* directories);
bool historyDirectorySessionStillBound(const std::string& deckPath,
                                       const MutationDirectorySession& session);
PreparedFileKind historyFileKind(std::string_view path, const MutationDirectorySession& session);

// ---- Prepared export backups --------------------------------------------------------------

// The directory, standardised with links resolved, is the deck root or below it.
bool directoryIsInsideDeck(const std::string& directory, const std::string& deckRoot);
// A claimed backup still is the claimed file (root, parent, leaf identity, mode 0600,
// owner).
bool claimedPreparedBackupIsBound(const std::string& deckPath, const std::string& backup,
                                  const platform::Json& row);
// Unlinks a claimed backup that still is the claimed file, and flushes its folder.
bool removeClaimedPreparedBackup(const std::string& deckPath, const std::string& backup,
                                 const platform::Json& row);
// Every destination, candidate and backup is still in a state the movement (or the
// rollback) allows, with the journaled digests and claims.
bool preparedMovementStillAuthorized(const std::string& deckPath,
                                     const std::vector<std::string>& rels,
                                     const std::map<std::string, std::string>& candidateNames,
                                     const std::map<std::string, std::string>& hashes,
                                     const std::map<std::string, platform::Json>& prior,
                                     bool rollback);
// Lands the candidate, which must lie in the destination's folder, by one rename within that
// folder (reached from the deck folder without following links); it replaces an existing
// destination. Answers none or the failure's text.
std::optional<std::string> landPrepared(const std::string& deckPath, const std::string& target,
                                        const std::string& candidate);
// Removes each listed backup that is still the one its row describes.
void retirePreparedBackups(const std::string& deckPath,
                           const std::map<std::string, platform::Json>& rows);

}  // namespace dudodozo::FileStore
