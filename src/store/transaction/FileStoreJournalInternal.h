// The steps of FileStoreJournal that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/transaction/FileStoreJournal.h"

namespace dudodozo::FileStore {

bool isMutationJournalPhase(std::string_view phase);

}  // namespace dudodozo::FileStore
