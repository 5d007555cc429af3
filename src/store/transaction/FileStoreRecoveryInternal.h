// The steps of FileStoreRecovery that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/transaction/FileStoreRecovery.h"

namespace dudodozo::FileStore {

// Recovery of one decoded mutation journal, by phase. REQUIRES: the store lock is held.
RecoveryOutcome recoverMutationJournal(const std::string& deckPath, const MutationJournal& journal);

// The targets a legacy journal form may land: safe mutation targets with no ".git"
// component. A planted legacy journal needs no authorization, so it must not reach git's
// folder or the store's own entries.
bool isLandableLegacyTarget(std::string_view path);

}  // namespace dudodozo::FileStore
