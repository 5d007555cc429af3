// The steps of FileStoreTopology that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "store/transaction/FileStoreTopology.h"

namespace dudodozo::FileStore {

// sourceTopologyMatches, also allowing a winner that is missing only because this
// transaction is halfway through replacing it.
bool mutationSourceTopologyMatches(const std::string& deckPath, const MutationJournal& journal,
                                   const MutationDirectorySession& session);

}  // namespace dudodozo::FileStore
