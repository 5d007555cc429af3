// The steps of FileStoreSecured that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <string>

#include "store/transaction/FileStoreSecured.h"

namespace dudodozo::FileStore {

bool cleanupZeroMovementSupersession(const std::string& deckPath, const MutationJournal& journal);

bool cleanupMovedSupersession(const std::string& deckPath, const MutationJournal& journal);

}  // namespace dudodozo::FileStore
