// The steps of FileStoreCore that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "store/transaction/FileStoreCore.h"

namespace dudodozo::FileStore {

std::optional<WritePrecondition> captureWritePreconditionImpl(
    const std::string& deckPath, const std::string& relativePath,
    std::optional<StableRootIdentity> expectedRoot, bool includePermissions,
    bool parentsMayBeMissing);

RegularFileSnapshot captureRegularFileSnapshotImpl(const std::string& deckPath,
                                                   const std::string& relativePath,
                                                   std::optional<StableRootIdentity> expectedRoot,
                                                   bool includePermissions);

}  // namespace dudodozo::FileStore
