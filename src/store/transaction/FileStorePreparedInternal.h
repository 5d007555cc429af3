// The steps of FileStorePrepared that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/transaction/FileStorePrepared.h"

namespace dudodozo::FileStore {

const std::set<std::string>& preparedBackupClaimKeys();

// Exactly "state", "name", "sha256", or those and all eight claim keys with a claim that
// parses.
bool validPreparedBackupRow(const platform::Json& row);

// Puts back what a stale version-3 export replaced: prior files from their backups,
// removal of files that did not exist before, removal of candidates; history records the
// rollback (" (stale export rolled back)") and the journal goes.
RecoveryOutcome rollbackPreparedTransaction(
    const std::string& deckPath, const std::vector<std::string>& files,
    const std::map<std::string, std::string>& candidateNames,
    const std::map<std::string, std::string>& expectedSHA256,
    const std::map<std::string, platform::Json>& prior, const std::string& message, bool commit,
    const std::optional<std::string>& historyID, const platform::Bytes& journalBytes,
    const MutationRootAuthority& authority);

// Whether the deck's durable pending history already records this completed movement: the
// record names it (landed or restored) and HEAD covers it or it is ready for its proofs
// with the same disposition.
bool durableHistoryOwnsCompletedPreparedMovement(
    const std::string& deckPath, const std::string& receiptID, const std::vector<std::string>& rels,
    const std::map<std::string, std::string>& candidateNames,
    const std::map<std::string, std::string>& targetSHA256,
    const std::map<std::string, platform::Json>& prior);

}  // namespace dudodozo::FileStore
