// FileStorePrepared: recovery of an interrupted prepared export (journal versions 2 and 3): the
// movement is completed forward for its publisher (or for any caller of a version-2 journal),
// cleaned up when durable history already owns it, or rolled back when the caller is not the
// publisher of a version-3 journal. Also the backup claim: the eight keys that prove a backup on
// disk is still the file the publisher created.
//
// Runs inside recoverTransactionLocked under the store lock. Nothing is cached between steps; a
// refusal leaves candidates, backups, destinations and the journal in place.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

struct PreparedBackupClaim {
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::uint64_t parentDevice = 0;
    std::uint64_t parentInode = 0;
    std::uint64_t backupDevice = 0;
    std::uint64_t backupInode = 0;
    std::uint32_t backupMode = 0;
    std::uint32_t backupUID = 0;
};

// The claim of a prior row: every key a decimal unsigned integer, inodes non-zero, the
// owner the running user, the mode 0600 (384). Device numbers are 64-bit here and not
// bounded further.
std::optional<PreparedBackupClaim> preparedBackupClaim(const platform::Json& row);

// Settles a prepared export journal. journalBytes are its exact bytes on disk; session is
// the recovery's root session. REQUIRES: the store lock is held.
RecoveryOutcome recoverPreparedJournal(
    const std::string& deckPath, const platform::Json& journal, const platform::Bytes& journalBytes,
    const std::vector<std::string>& files, const std::string& message, bool commit,
    const std::optional<std::string>& historyID, int version,
    const std::optional<std::string>& preparedRecoveryPrecondition,
    const std::shared_ptr<const MutationRootAuthority>& authority,
    const MutationDirectorySession& session);

}  // namespace dudodozo::FileStore
