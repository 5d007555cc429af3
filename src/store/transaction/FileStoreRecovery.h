// FileStoreRecovery: settles an interrupted transaction before anything else may write the deck.
// The journal ".dudodozo-journal" comes in four forms: the mutation journal (version 5), settled
// phase by phase; the prepared export journal (versions 2 and 3, FileStorePrepared); and two
// older write forms that stage each file as "<path>.tmp-write" (guarded, version 4, and plain,
// without a version), which this system never writes but still settles.
//
// A recovery finishes forward only what it can prove is the transaction's own, secures and
// cleans up cancelled or superseded ones, retries pending history, and otherwise refuses, leaving
// everything in place for the next attempt. recover, recoverTransaction and mutationJournalStatus
// take the store lock; everything else requires the caller to hold it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Recovery without a prepared-export precondition. False when the deck's volume cannot save
// or the deck folder cannot be bound; otherwise whether a journal (or a pending web history
// transaction) was found.
bool recover(const std::string& deckPath);

// The coordinator's recovery entry: completed without looking when the volume cannot save;
// refused when the deck folder is not the expected one ("mutation root authority changed");
// otherwise recoverTransactionLocked's answer.
RecoveryOutcome recoverTransaction(const std::string& deckPath,
                                   const std::optional<std::string>& preparedRecoveryPrecondition,
                                   std::optional<StableRootIdentity> expectedRoot);

// The whole recovery. REQUIRES: the store lock is held.
RecoveryOutcome recoverTransactionLocked(
    const std::string& deckPath, const std::optional<std::string>& preparedRecoveryPrecondition,
    const std::shared_ptr<const MutationRootAuthority>& mutationAuthority);

// Whether a journal is present, without recovering: unsafe when the deck folder is not the
// expected one or the name does not hold a stable regular file.
AuthorityPresence mutationJournalStatus(const std::string& deckPath,
                                        std::optional<StableRootIdentity> expectedRoot);

// Closes a write or prepared transaction that recovery carried to its end: history for the
// files that exist now, with message + " (recovered transaction)"; then the journal file is
// removed and, once it is gone, the prepared backups retired (backup path -> prior row).
// REQUIRES: the store lock is held.
RecoveryOutcome finishRecoveredTransaction(const std::string& deckPath,
                                           const std::vector<std::string>& files,
                                           const std::string& message, bool commit,
                                           const std::optional<std::string>& historyID,
                                           const std::map<std::string, std::string>& expectedSHA256,
                                           const std::map<std::string, platform::Json>& backupRows);
// Settles the history the deck's journal owes for files under historyID (none is owed
// without one: that journal was published with history disabled), then removes the journal
// once the history is secured. True when no journal remains.
// REQUIRES: the store lock is held.
bool settleJournalHistory(const std::string& deckPath, const std::vector<std::string>& files,
                          const std::string& message, bool commit,
                          const std::optional<std::string>& historyID,
                          const std::map<std::string, std::string>& expectedSHA256);

}  // namespace dudodozo::FileStore
