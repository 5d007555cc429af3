// FileStoreHistoryFinish: how every store transaction settles the deck's git history for exactly
// the paths it wrote, and two public ways to record exact paths outside a content transaction.
//
// finishHistory checks the paths in at once when it can, leaves a durable pending record for a
// later retry when it cannot (the record is always written before the check-in, so a crash
// between the two leaves history owed rather than lost), reports history disabled with its
// reason, or reports a failure with a code. A receipt identifier is named in a failure only when
// a record for it is durably on disk. A deck root that is no longer bound at any step turns the
// answer into "root-authority-changed", keeping the report of a record already written.
//
// finishHistory runs with the store lock held by the caller; record takes it itself. The
// predicates take no lock. Nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Settles history for paths. expectedSHA256 names each path's expected digest ("missing"
// when absent); empty means "what is there now". commit false disables history with
// historyDisabledReason's reason; forceContentChanged treats the content as changed.
HistoryAttempt finishHistory(const std::string& deckPath, const std::vector<std::string>& paths,
                             const std::string& message, bool commit,
                             const std::optional<std::string>& id,
                             const std::map<std::string, std::string>& expectedSHA256,
                             const MutationRootAuthority* authority,
                             const std::map<std::string, StableRootIdentity>* directories,
                             bool forceContentChanged);

// Records paths as they are now, after recovering any interrupted transaction.
Outcome record(const std::string& deckPath, const std::vector<std::string>& paths,
               const std::string& message, bool commit, const std::string& receiptID);
// The same for the given digests, in the deck folder of the expected identity.
Outcome record(const std::string& deckPath, const std::vector<std::string>& paths,
               const std::string& message, bool commit, const std::string& receiptID,
               const std::map<std::string, std::string>& expectedSHA256,
               std::uint64_t expectedRootDevice, std::uint64_t expectedRootInode);

// Whether a web-chat send depends on the deck file at relativePath.
bool isWebLLMSendDependency(std::string_view relativePath);

}  // namespace dudodozo::FileStore
