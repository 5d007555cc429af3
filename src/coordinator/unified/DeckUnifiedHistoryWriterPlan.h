// DeckUnifiedHistoryWriterPlan: turns the outputs of a deck operation into the exact file changes
// of a unified-history write, before anything lands. A write is split in two batches: the
// authored source batch (the managed paths the operation changes itself) and the derived batch
// (presented deck, notes scripts, as the derivation gives them). For every path of each batch the
// plan fixes the exact predecessor the store must find, the file mutation and the mutation of the
// content write-ahead record; only paths whose state really changes are planned. The plan also
// gives the terminal state of the authored paths, which the history records.
//
// A plan refuses a path outside the managed authority, a predecessor not pinned to its exact bytes
// and mode, a creation without authority, a deletion without an exact predecessor, a deletion of
// the selected source, a path listed twice and a derived file over a source path the same write
// deletes. Nothing is written by planning.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/unified/DeckUnifiedHistoryError.h"
#include "coordinator/unified/DeckUnifiedHistoryTypes.h"
#include "store/FileStore.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/history/DeckContentOperationWALV3.h"
#include "store/txhistory/DeckTransactionHistoryStore.h"
#include "store/txhistory/DeckTransactionManagedManifest.h"

namespace dudodozo {

// The authority to create a file in a folder: the folder's identity and the new file's mode.
struct DeckUnifiedHistoryCreationAuthority {
    std::uint64_t parentDevice = 0;
    std::uint64_t parentInode = 0;
    std::uint16_t permissions = 0;

    // Refuses a zero device or inode and permissions of 512 or more (invalidCreationAuthority
    // with the path text "<value>").
    static UnifiedHistoryResult<DeckUnifiedHistoryCreationAuthority> make(
        std::uint64_t parentDevice, std::uint64_t parentInode, std::uint16_t permissions);
    bool operator==(const DeckUnifiedHistoryCreationAuthority&) const = default;
};

// The authored source batch, its targets in ascending path order.
struct DeckUnifiedHistoryWriterBatch {
    std::vector<DeckTransactionReplayPath> targets;
    std::map<std::string, FileStore::FileMutation> fileMutations;
    std::map<std::string, FileStore::WritePrecondition> preconditions;
    std::vector<DeckContentWALMutation> walMutations;
    bool operator==(const DeckUnifiedHistoryWriterBatch&) const = default;
};

// The predecessor of a derived path: the file on disk before the write, or what the source batch
// writes at the same path.
struct DeckUnifiedHistoryDerivedPredecessor {
    enum class Kind { current, sourceTarget };
    Kind kind = Kind::current;
    FileStore::WritePrecondition precondition;  // current
    std::string sha256;                         // sourceTarget
    std::uint16_t permissions = 0;              // sourceTarget

    static DeckUnifiedHistoryDerivedPredecessor current(FileStore::WritePrecondition p) {
        return {Kind::current, std::move(p), {}, 0};
    }
    static DeckUnifiedHistoryDerivedPredecessor sourceTarget(std::string sha256,
                                                             std::uint16_t permissions) {
        return {Kind::sourceTarget, {}, std::move(sha256), permissions};
    }
    bool operator==(const DeckUnifiedHistoryDerivedPredecessor&) const = default;
};

struct DeckUnifiedHistoryDerivedBatch {
    std::vector<DeckTransactionReplayPath> targets;
    std::map<std::string, FileStore::FileMutation> fileMutations;
    std::map<std::string, DeckUnifiedHistoryDerivedPredecessor> predecessors;
    std::vector<DeckContentWALMutation> walMutations;
    bool operator==(const DeckUnifiedHistoryDerivedBatch&) const = default;
};

struct DeckUnifiedHistoryAuthoredPlan {
    DeckTransactionManagedAuthority authority;
    DeckUnifiedHistoryWriterBatch sourceBatch;
    DeckUnifiedHistoryDerivedBatch derivedBatch;  // empty when the derivation failed
    // The authored paths as both batches leave them: the source surgery with the derived
    // outputs for the selected source and the presenter notes laid over it.
    std::vector<DeckTransactionReplayPath> terminalTargets;
    std::optional<DeckContentWALDerivedFailure> derivedFailure;
    bool operator==(const DeckUnifiedHistoryAuthoredPlan&) const = default;
};

namespace DeckUnifiedHistoryWriterPlan {

using Preconditions = std::map<std::string, FileStore::WritePrecondition>;
using Creations = std::map<std::string, DeckUnifiedHistoryCreationAuthority>;

// The plan of one write. predecessors holds the exact state of every path before the write;
// creations the authority of every file the write creates; managedAuthoredPaths the managed list
// the write runs under (the selected source and the notes when absent); replayPermissions the mode
// a written file gets instead of its current one (undo and redo restore modes).
// On failure the first broken rule (writer plan, managed authority or write-ahead record).
UnifiedHistoryResult<DeckUnifiedHistoryAuthoredPlan> authoredPlan(
    const DeckSourceSnapshot& selectedSource, const std::vector<std::string>& presenterNotePaths,
    const std::map<std::string, DeckUnifiedHistoryAuthoredState>& sourceSurgery,
    const DeckUnifiedHistoryDerivedOutcome& derived, const Preconditions& predecessors,
    const Creations& creations = {},
    const std::optional<std::vector<std::string>>& managedAuthoredPaths = std::nullopt,
    const std::map<std::string, std::uint16_t>& replayPermissions = {});

// The batch of replay targets against the given preconditions and creation authorities.
UnifiedHistoryResult<DeckUnifiedHistoryWriterBatch> replayBatch(
    const std::vector<DeckTransactionReplayPath>& targets,
    const Preconditions& currentPreconditions, const Creations& creations = {});

std::expected<DeckTransactionManagedAuthority, DeckTransactionManagedAuthorityFailure>
managedAuthority(const DeckSourceSnapshot& selectedSource,
                 const std::vector<std::string>& presenterNotePaths,
                 const std::vector<std::string>& admittedAssetPaths,
                 const std::vector<std::string>& admittedFeedbackPaths);

}  // namespace DeckUnifiedHistoryWriterPlan
}  // namespace dudodozo
