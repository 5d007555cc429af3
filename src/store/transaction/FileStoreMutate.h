// FileStoreMutate: the deck store's write transaction. A set of whole-file writes and deletes for
// one deck is checked against exact preconditions and landed as one transaction that survives a
// crash at any point: the journal is published before anything is staged, every new file is
// first created beside its target as a candidate, every replaced or deleted file is first moved
// into the transaction's tombstone folder, and recovery can finish or undo whatever a crash
// interrupted. After landing, history is recorded for exactly the written paths and the journal
// retires.
//
// Thread safety: both operations take the store lock for the whole call (recovery of an earlier
// transaction, staging, landing, history, retirement); they may be called from any thread. They
// never throw and always answer an Outcome; Outcome.error is a short lowercase phrase (see the
// refusal texts below and FileStoreCore's predicates).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

inline constexpr std::string_view volumeRefusal = "this drive can't save deck changes";
inline constexpr std::string_view privateFeedbackExclusionRefusal =
    "private feedback Git exclusion admission failed; no private bytes moved";

// Lands mutations (target path -> write or delete) in deckPath as one transaction.
// preconditions: what each path must be now (targets without one are unconstrained; a delete
// needs an exact one); it may name further paths that must stay as described.
// sourceTopology: the deck root and selected source the write was computed from.
// expectedRootDevice/Inode: the deck root the caller bound itself to (both or neither).
// transactionID: a canonical lower-case UUID, or none for a new one.
// establishingParents: parent folders of new files that this write may create.
// On success: source saved, wrote every target in ascending order, the history fields from
// the history step. On failure: source refused with the error text; history disabled with
// "source-refused" when nothing reached the deck (or it was undone), or pending with
// "transaction-recovery" when files may have landed and recovery will finish them.
Outcome mutate(const std::string& deckPath, const std::map<std::string, FileMutation>& mutations,
               const std::string& message, bool commit,
               const std::map<std::string, WritePrecondition>& preconditions = {},
               const std::optional<SourceTopology>& sourceTopology = std::nullopt,
               std::optional<std::uint64_t> expectedRootDevice = std::nullopt,
               std::optional<std::uint64_t> expectedRootInode = std::nullopt,
               const std::optional<std::string>& transactionID = std::nullopt,
               const std::optional<OperationHandoffRequest>& operationHandoff = std::nullopt,
               const std::set<std::string>& establishingParents = {});

// mutate with every text written as its UTF-8 bytes.
Outcome apply(const std::string& deckPath, const std::map<std::string, std::string>& files,
              const std::string& message, bool commit,
              const std::map<std::string, WritePrecondition>& preconditions = {},
              const std::optional<SourceTopology>& sourceTopology = std::nullopt);

// Why history is not recorded for a write to the deck ("undo-only", "manual",
// "git-policy-unavailable", "git-off", "no-git", "git-unavailable", "git-config-refused"),
// or none when it is.
std::optional<std::string> historyDisabledReason(const std::string& deckPath, bool commit,
                                                 const MutationRootAuthority* authority);
// True when writing the private paths cannot put private feedback into the deck's git.
bool privateFeedbackStaysOutOfGit(const std::string& deckPath,
                                  const std::vector<std::string>& privatePaths,
                                  const MutationRootAuthority* authority);

}  // namespace dudodozo::FileStore
