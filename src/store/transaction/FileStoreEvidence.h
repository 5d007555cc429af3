// FileStoreEvidence: removal of what a transaction leaves in the deck folder once it is settled:
// its tombstones and tombstone folders, and the journal itself. Nothing is removed that has not
// been proven to be exactly what the journal recorded; anything else stays and the answer is
// false, for the next recovery to look at again.
//
// Runs under the store lock held by the caller, through descriptors bound to the journal's root
// and claimed folders.
#pragma once

#include <string>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Proves that no candidate of the transaction is left, removes each tombstone that is still
// exactly its recorded predecessor, and removes the transaction's tombstone folders. With
// allowMissingTombstones, tombstones and their folders already gone are fine.
// True when the evidence is gone and the deck folder is still the journal's root.
bool cleanupMutationEvidence(const std::string& deckPath, const MutationJournal& journal,
                             bool allowMissingTombstones);

// Removes ".dudodozo-journal" only when its bytes are exactly the encoding of journal (the
// deck folder flushed before, so that whatever was removed before it stays removed, and, with
// flushAfter, after). True when it was that journal, is gone now, and the deck folder is still
// bound. Without the flush after, a power loss may bring the journal back; the next recovery
// then finishes it again, as it finishes every journal it finds.
bool removeExactMutationJournal(const std::string& deckPath, const MutationJournal& journal,
                                bool flushAfter = true);

}  // namespace dudodozo::FileStore
