// FileStoreSecured: the clean-up of a transaction whose journal records a secured early ending
// ("cancel-secured", "superseded-secured", "moved-superseded-secured"), and the restore of
// tombstones that turn out not to be the journaled predecessors. Every removal is exact: a file
// goes only when it still is, by device, inode and content, the file the journal recorded.
//
// Runs under the store lock held by the caller. Each clean-up is repeatable: what an earlier run
// already removed is skipped.
#pragma once

#include <string>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Removes the candidates, the tombstone folders and the journal of a "cancel-secured"
// journal. True when the journal was removed.
bool cleanupSecuredCanceledMutation(const std::string& deckPath, const MutationJournal& journal);
// Dispatches on the phase: the zero-movement clean-up for "superseded-secured", the moved
// clean-up (after making the moved supersession's handoff durable) for
// "moved-superseded-secured". True when the journal was removed.
bool cleanupSecuredSupersededMutation(const std::string& deckPath, const MutationJournal& journal);

// Best effort: a tombstone that is not its journaled predecessor is moved back to its
// empty destination (never over an existing file). The journal is untouched.
void restoreUnexpectedMutationTombstones(const std::string& deckPath,
                                         const MutationJournal& journal);

}  // namespace dudodozo::FileStore
