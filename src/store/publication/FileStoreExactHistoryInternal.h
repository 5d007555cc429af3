// The steps of FileStoreExactHistory that only its own source files (and their tests) use; not part
// of the store's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/publication/FileStoreExactHistory.h"

namespace dudodozo::FileStore {

inline constexpr std::int64_t maximumHistoryBlobBytes = 536'870'912;

struct GitPathOwnership {
    enum class Kind { present, absent, rootChanged, failed };
    Kind kind = Kind::failed;
    std::string operation;  // failed only
    std::int32_t status = 0;
    bool operator==(const GitPathOwnership&) const = default;
};

// present when HEAD lists the path; absent without a HEAD or when HEAD does not list it.
GitPathOwnership gitHeadPathOwnership(const std::string& deckPath, const std::string& path,
                                      const MutationRootAuthority* authority);

// The batched proof; none when it cannot decide (an unexpected path listed, blobs over
// 512 MiB together).
std::optional<bool> historyCoversExpectedBatched(const std::string& deckPath,
                                                 const PendingHistory& record,
                                                 const MutationRootAuthority* authority);

}  // namespace dudodozo::FileStore
