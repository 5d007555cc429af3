// Whole-deck Undo and Redo along git check-ins: the values of the walk and its planning.
//
// Undo makes the deck look as it did at an earlier check-in and Redo takes that back; both are
// carried out as whole-deck reverts, so every step adds a commit and history is never rewritten.
// The walk remembers where in the earlier check-ins the deck stands (the cursor), the head it
// expects after the last landed step, and the heads that undo steps left behind (the redo stack).
// Planning is a pure function of the walk and a snapshot of the deck's git state; refusals are
// values, never errors.
//
// Every type here is a plain value, compared field by field; safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/source/CoordinatorResponse.h"

namespace dudodozo {

enum class NativeDeckHistoryDirection { undo, redo };

struct NativeDeckHistoryDirections {
    static std::string_view rawValue(NativeDeckHistoryDirection direction);
    // "undo" or "redo" exactly; anything else gives none.
    static std::optional<NativeDeckHistoryDirection> fromRawValue(std::string_view text);
};

// Why a step did not happen, with the code and sentence the host reports.
struct NativeDeckHistoryFailure {
    enum class Kind {
        flushRefused,
        prewriteRefused,
        transitionActive,
        producerLatchMismatch,
        historyUnavailable,
        invalidSnapshot,
        workingTreeDirty,
        nothingToUndo,
        nothingToRedo,
        staleRedo,
    };
    Kind kind = Kind::historyUnavailable;
    std::string detail;  // flushRefused and prewriteRefused only

    static NativeDeckHistoryFailure of(Kind kind) { return {kind, {}}; }
    static NativeDeckHistoryFailure flushRefused(std::string detail) {
        return {Kind::flushRefused, std::move(detail)};
    }
    static NativeDeckHistoryFailure prewriteRefused(std::string detail) {
        return {Kind::prewriteRefused, std::move(detail)};
    }
    // "native-history-…".
    std::string_view code() const;
    std::string description() const;
    bool operator==(const NativeDeckHistoryFailure&) const = default;
};

// The deck's check-ins, newest first, and whether its working tree holds changes worth one.
struct NativeDeckHistorySnapshot {
    std::vector<std::string> commits;
    bool dirty = false;

    // invalidSnapshot for an empty list, a commit that is not an exact identity, or a commit
    // listed twice.
    static std::expected<NativeDeckHistorySnapshot, NativeDeckHistoryFailure> make(
        std::vector<std::string> commits, bool dirty);
    // The snapshot of a git state response: historyUnavailable unless it is a 200 answer with
    // "git" and "repo" true, no "refused" and a boolean "dirty"; invalidSnapshot for a
    // malformed "commits" list.
    static std::expected<NativeDeckHistorySnapshot, NativeDeckHistoryFailure> fromResponse(
        const CoordinatorResponse& response);

    std::optional<std::string> head() const {
        return commits.empty() ? std::nullopt : std::optional(commits.front());
    }
    // A full object name: 40 or 64 characters of "0"-"9" and "a"-"f".
    static bool validCommit(std::string_view text);
    bool operator==(const NativeDeckHistorySnapshot&) const = default;
};

struct NativeDeckHistoryPlan;

struct NativeDeckHistoryPlanningOutcome;

struct NativeDeckHistoryWalk {
    std::optional<std::string> undoCursor;
    std::optional<std::string> expectedHead;
    std::vector<std::string> redoStack;  // the latest last

    void reset() { *this = NativeDeckHistoryWalk{}; }
    NativeDeckHistoryPlanningOutcome plan(NativeDeckHistoryDirection direction,
                                          const NativeDeckHistorySnapshot& afterFlush) const;
    static NativeDeckHistoryWalk afterLanded(const NativeDeckHistoryPlan& plan,
                                             const NativeDeckHistorySnapshot& readopted);
    bool operator==(const NativeDeckHistoryWalk&) const = default;
};

struct NativeDeckHistoryPlan {
    NativeDeckHistoryDirection direction = NativeDeckHistoryDirection::undo;
    std::string target;
    std::string preActionHead;
    NativeDeckHistoryWalk normalizedWalk;
    std::optional<std::string> logicalTarget;  // redo only
    bool operator==(const NativeDeckHistoryPlan&) const = default;
};

struct NativeDeckHistoryPlanningOutcome {
    std::optional<NativeDeckHistoryPlan> planned;  // set when planned
    NativeDeckHistoryFailure failure;              // meaningful when not planned
    NativeDeckHistoryWalk normalizedWalk;          // the walk to keep after a refusal

    bool isPlanned() const { return planned.has_value(); }
    bool operator==(const NativeDeckHistoryPlanningOutcome&) const = default;
};

enum class NativeDeckHistoryStorageDisposition { prewriteRefused, landed, uncertain };

struct NativeDeckHistoryExecution {
    NativeDeckHistoryStorageDisposition disposition =
        NativeDeckHistoryStorageDisposition::prewriteRefused;
    std::optional<NativeDeckHistoryPlan> plan;
    NativeDeckHistoryWalk normalizedWalk;
    std::optional<NativeDeckHistoryFailure> failure;
    std::optional<CoordinatorResponse> response;
    std::optional<std::string> historyHead;

    // Refused before anything was written.
    static NativeDeckHistoryExecution beforeWrite(NativeDeckHistoryFailure failure,
                                                  NativeDeckHistoryWalk walk);
    // landed when "source" is "saved" with a valid "historyHead"; prewriteRefused when "source"
    // is "refused" and nothing was written; uncertain otherwise.
    static NativeDeckHistoryExecution classify(const CoordinatorResponse& response,
                                               const NativeDeckHistoryPlan& plan);
    bool operator==(const NativeDeckHistoryExecution&) const = default;
};

}  // namespace dudodozo
