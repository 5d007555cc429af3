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

// What one write transaction is asked to do. Name the fields you need and leave the rest (every
// field has a default, so leaving one out is not a missing initializer):
//     FileStore::mutate({.deckPath = deck, .mutations = {{"deck.html", write}}, .message = m})
struct MutationRequest {
    std::string deckPath{};
    // Target path -> write or delete.
    std::map<std::string, FileMutation> mutations{};
    // The history message, and whether history may commit it to git.
    std::string message{};
    bool commit = true;
    // What each path must be now (targets without one are unconstrained; a delete needs an exact
    // one); it may name further paths that must stay as described.
    std::map<std::string, WritePrecondition> preconditions{};
    // The deck root and selected source the write was computed from.
    std::optional<SourceTopology> sourceTopology{};
    // The deck root the caller bound itself to.
    std::optional<StableRootIdentity> expectedRoot{};
    // A canonical lower-case UUID, or none for a new one.
    std::optional<std::string> transactionID{};
    // The phase of a coordinator operation this write lands.
    std::optional<OperationHandoffRequest> operationHandoff{};
    // Parent folders of new files that this write may create.
    std::set<std::string> establishingParents{};
};

// Lands the request's mutations in its deck folder as one transaction.
// On success: source saved, wrote every target in ascending order, the history fields from
// the history step. On failure: source refused with the error text; history disabled with
// "source-refused" when nothing reached the deck (or it was undone), or pending with
// "transaction-recovery" when files may have landed and recovery will finish them.
Outcome mutate(const MutationRequest& request);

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
