// The steps of FileStoreHandoff that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/transaction/FileStoreHandoff.h"

namespace dudodozo::FileStore {

// A disposition includes movement unless it is supersededBeforeMovement or notMoved.
bool dispositionIncludesMovement(OperationHandoffDisposition disposition);

platform::Json encodeOperationHandoffFileIdentity(const OperationHandoffFileIdentity& identity);

std::optional<OperationHandoffFileIdentity> decodeOperationHandoffFileIdentity(
    const platform::Json& object);

}  // namespace dudodozo::FileStore
