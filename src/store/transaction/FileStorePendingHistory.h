// FileStorePendingHistory: the retry of history that could not be recorded when its transaction
// landed (pending-history records in ".dudodozo-history-pending"), and three small queries used
// around history: the digests of deck paths, whether a deck holds expected digests, and the
// number of pending records.
//
// retryPendingHistoryLocked requires the store lock; retryPendingHistory and
// pendingHistoryCount take it themselves (it is recursive). Nothing here throws: a record that
// cannot be settled yields a HistoryFailure and stays in place.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Retries every pending record in the inventory's order; answers the failures of the ones
// that could not be settled (and those the inventory reported). Stops early, changing
// nothing, when the inventory is unsafe, history is undo-only, git use is off or unreadable
// for the deck, or no prompt-free git exists.
std::vector<HistoryFailure> retryPendingHistoryLocked(const std::string& deckPath,
                                                      const MutationRootAuthority* authority,
                                                      bool explicitRetry);
std::vector<HistoryFailure> retryPendingHistory(const std::string& deckPath, bool explicitRetry);
// The number of pending records; none when the inventory cannot be read or holds a
// malformed record.
std::optional<std::size_t> pendingHistoryCount(const std::string& deckPath);

// For each distinct path, the digest of its current bytes, or "missing" when nothing is
// there. When any path cannot be read safely (another kind of node, unreadable, a folder
// that cannot be proven) the answer is the empty map: for a non-empty list of paths an empty
// map means the question cannot be answered, never that the files match.
std::map<std::string, std::string> expectedHashes(
    const std::string& deckPath, const std::vector<std::string>& paths,
    const MutationRootAuthority* authority,
    const std::map<std::string, StableRootIdentity>* directories);
// True when the deck holds exactly these digests ("missing": nothing at the path). An
// unreadable path is a mismatch.
bool pathsMatch(const std::string& deckPath,
                const std::map<std::string, std::string>& expectedSHA256);

}  // namespace dudodozo::FileStore
