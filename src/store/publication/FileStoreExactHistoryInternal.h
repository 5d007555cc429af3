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

struct HeadProof {
    bool covered = false;
    std::optional<std::string> head;  // HEAD's object name, when covered
};

// Whether HEAD covers the record, read in one cat-file run: HEAD's commit, the trees on the way
// to every eligible path (each proven to hang below that commit's tree) and the blobs. A run
// that fails, answers more than the blob limit or out of shape proves nothing (not covered).
// None when one run cannot decide: no HEAD yet, or a path that cannot be named on one line.
// settingsJudged: the caller has just judged the deck's git settings for this check-in, so the
// run skips the verdict.
std::optional<HeadProof> proveHeadInOneRun(const std::string& deckPath,
                                           const PendingHistory& record,
                                           const MutationRootAuthority* authority,
                                           bool settingsJudged);

// The ref HEAD points to ("refs/heads/..."), from symbolic-ref, or remembered from an earlier run
// while the deck's .git/HEAD file keeps the same status (git replaces the file whenever HEAD
// moves to another branch). None when git did not answer 0; *status is git's status.
std::optional<std::string> currentBranchRef(const std::string& deckPath,
                                            const MutationRootAuthority* authority,
                                            bool settingsJudged, std::int32_t* status);

}  // namespace dudodozo::FileStore
