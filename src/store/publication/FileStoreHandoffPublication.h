// FileStoreHandoffPublication: the terminal handoff of a store transaction that lands a phase of
// a coordinator operation.
//
// When such a mutation reaches a terminal point (its history secured after landing, or a
// supersession secured after some targets moved), the store makes everything the mutation left
// durable, publishes one certificate "<receiptID>.handoff-<phase>" beside the operation record
// stating target by target what became of the phase, and writes the certificate's authority back
// into the journal; only then may the journal retire. A certificate is published through an
// exclusive stage and an exclusive rename and never replaced; an existing certificate that
// matches the journal is reused, one that does not makes the handoff fail.
//
// Runs with the store lock held by the caller; nothing throws, every failure is none or false.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/publication/FileStoreHistory.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// The journal with its certificate authority set (unchanged without a handoff request), once
// the certificate is published or found and confirmed; none when the handoff cannot be made
// safe.
std::optional<MutationJournal> ensureTerminalOperationHandoff(const std::string& deckPath,
                                                              const MutationJournal& journal,
                                                              OperationHandoffTerminal terminal);

}  // namespace dudodozo::FileStore
