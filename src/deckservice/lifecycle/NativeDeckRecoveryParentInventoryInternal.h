// The recovery parent inventory's file steps: the state folder, the lock, the exact read of the
// current and the two older formats, and the durable replacement.
#pragma once

#include <functional>

#include "deckservice/lifecycle/NativeDeckRecoveryParentInventory.h"
#include "platform/Fs.h"

namespace dudodozo::NativeDeckRecoveryParentInventory {

inline constexpr std::size_t kMaximumInventoryBytes = 1'048'576;

struct OpenStateParent {
    platform::fs::UniqueFd descriptor;
    std::string path;  // the state folder's real path
    std::string leaf;  // the inventory file's name in it
};

// Creates the state folder (0700) when missing and opens it: a directory of the effective user
// that neither group nor others may write.
NativeDeckRecoveryParentInventoryResult<OpenStateParent> openStateParent(const std::string& path);

// Runs body under the inventory lock ("<leaf>.lock"); the state folder is closed afterwards,
// whatever happened.
template <class T>
using InventoryBody = std::function<NativeDeckRecoveryParentInventoryResult<T>(OpenStateParent&)>;
NativeDeckRecoveryParentInventoryResult<void> withInventoryLock(OpenStateParent parent,
                                                                const InventoryBody<void>& body);

// The stored claims in file order; none when there is no file. REQUIRES: the lock is held.
NativeDeckRecoveryParentInventoryResult<std::vector<NativeDeckRecoveryParentClaim>> read(
    const OpenStateParent& parent);

// Replaces the inventory with the claims in canonical order, or removes it when none is left.
// REQUIRES: the lock is held.
NativeDeckRecoveryParentInventoryResult<void> write(
    std::vector<NativeDeckRecoveryParentClaim> claims, const OpenStateParent& parent);

}  // namespace dudodozo::NativeDeckRecoveryParentInventory
