// FileStoreExactHistory: proving a pending history record into git, path by path.
//
// Exactly the record's paths are staged and committed on the current branch, with nothing else
// of the working tree touched, and the commit is then proven by reading HEAD back and hashing
// every committed blob against the SHA-256 the record expects. The same proof tells whether an
// older record is already covered by HEAD (it is then removed without a second commit). For
// prepared exports, paths that are regular files unknown to the index and to HEAD and ignored by
// the deck's rules are left out of the commit.
//
// Every git command runs through the store's runner (FileStoreGit) with literal pathspecs and the
// settings check; the binding of the deck root and of the folders on the way to each path is
// proven again before and after every step that changes the repository, so a deck folder swapped
// while git works ends the step before anything further is staged or committed. Nothing deletes,
// resets or rewrites the working tree; a failure leaves the record for a retry.
//
// Runs with the store lock held by the caller; each git command blocks for at most its time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/publication/FileStoreHistory.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

struct PreparedExportExclusionClassification {
    enum class Kind { classified, gitFailed, rootChanged };
    Kind kind = Kind::rootChanged;
    std::vector<std::string> excluded;  // classified: sorted
    std::string operation;              // gitFailed
    std::string path;
    std::int32_t status = 0;
    bool operator==(const PreparedExportExclusionClassification&) const = default;
};

// HEAD's object name (40 or 64 lower-case hexadecimal digits), or none.
std::optional<std::string> currentHistoryHead(const std::string& deckPath,
                                              const MutationRootAuthority* authority);

// The paths (not in retaining) that are regular files neither the index nor HEAD knows and
// that the deck's ignore rules ignore, together with retaining, sorted.
PreparedExportExclusionClassification preparedExportExcludedPaths(
    const std::string& deckPath, const std::vector<std::string>& paths,
    const std::vector<std::string>& retaining, const MutationRootAuthority* authority,
    const std::map<std::string, StableRootIdentity>* directories);

// Whether the eligible paths hold exactly the record's digests now ("missing": nothing
// there); none when the root or a folder on the way changed. session, when given, is used
// and stays the caller's.
std::optional<bool> currentBytesMatchHistorySafely(const std::string& deckPath,
                                                   const PendingHistory& record,
                                                   const MutationRootAuthority* authority,
                                                   const MutationDirectorySession* session);

// Stages and commits exactly the record's eligible paths, then proves HEAD; ok, or the code
// and message of the failure.
HistoryCommitResult commitPaths(const std::string& deckPath, const PendingHistory& record,
                                const std::string& message, const MutationRootAuthority* authority,
                                const MutationDirectorySession* session);

// HEAD names a regular blob at every eligible path whose bytes hash to the expected digest
// (and nothing at a path expected missing): in one batched read, else path by path.
bool historyCoversExpected(const std::string& deckPath, const PendingHistory& record,
                           const MutationRootAuthority* authority);
// The HEAD proof for a record whose exclusions are settled and which expects no deletion.
bool eligibleHistoryIsCoveredByHEAD(const std::string& deckPath, const PendingHistory& record,
                                    const MutationRootAuthority* authority);
// A prepared-export record classified (and rewritten when its exclusions change), or the
// failure that stopped it; other records unchanged.
ReadyForProofs historyRecordReadyForProofs(const std::string& deckPath,
                                           const PendingHistory& record,
                                           const MutationRootAuthority* authority);
// Removes every pending record whose history HEAD already holds.
void removeCoveredPendingHistory(const std::string& deckPath,
                                 const MutationRootAuthority* authority);

}  // namespace dudodozo::FileStore
