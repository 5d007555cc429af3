// The steps of FileStorePreparedPublication that only its own source files (and their tests) use;
// not part of the store's interface.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/publication/FileStorePreparedPublication.h"

namespace dudodozo::FileStore {

// Publishes journal over ".dudodozo-journal" through an exclusive, synced stage, while the
// current journal still holds exactly expected (both absent counts as equal). Answers the
// bytes published.
std::optional<platform::Bytes> publishPreparedBackupJournal(
    const platform::Json& journal, const std::optional<platform::Bytes>& expected,
    const MutationRootAuthority& authority);

// Removes ".dudodozo-journal" when it holds exactly expected; true when removed.
bool removeOwnPreparedJournal(const std::string& deckPath, const platform::Bytes& expected);

}  // namespace dudodozo::FileStore
