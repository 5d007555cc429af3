// FileStoreEndings: the three early endings of a transaction that cannot land as asked. Each
// first secures its decision by publishing the journal in a phase of its own, so that a crash in
// the middle is finished the same way by recovery, and then cleans up:
// - the staging abort takes back a transaction that never reached "prepared" ("staging-aborted");
// - the cancellation ends a prepared transaction of which nothing landed because a target that
//   had to be absent now exists ("cancel-secured");
// - the supersession ends a prepared transaction whose exact predecessors were replaced by
//   someone else, before ("superseded-secured") or after ("moved-superseded-secured") part of
//   it moved.
// A journal already in the function's own secured phase goes straight to the clean-up, so a
// second call after a crash finishes the first. No ending ever removes or overwrites a file that
// is not exactly the transaction's own.
//
// Run under the store lock held by the caller. Each answers true when the ending is complete
// (clean-up finished, journal gone) and false when something is left for recovery.
#pragma once

#include <string>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

bool secureStagingAbort(const std::string& deckPath, const MutationJournal& journal);
bool secureCanceledMutation(const std::string& deckPath, const MutationJournal& journal);
bool secureSupersededMutation(const std::string& deckPath, const MutationJournal& journal);

}  // namespace dudodozo::FileStore
