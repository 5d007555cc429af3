// The steps of FileStoreGit that only its own source files (and their tests) use; not part of
// the store's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "store/publication/FileStoreGit.h"

namespace dudodozo::FileStore {

inline constexpr double gitRunTimeoutSeconds = 30;

inline constexpr std::size_t gitUseConfigLimit = platform::kMiB;

}  // namespace dudodozo::FileStore
