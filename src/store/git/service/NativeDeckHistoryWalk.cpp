#include "store/git/service/NativeDeckHistoryWalk.h"

#include <algorithm>
#include <set>

namespace dudodozo {
namespace {

using Failure = NativeDeckHistoryFailure;
using Kind = NativeDeckHistoryFailure::Kind;
using Outcome = NativeDeckHistoryPlanningOutcome;

Outcome refused(Kind kind, NativeDeckHistoryWalk walk) {
    return {std::nullopt, Failure::of(kind), std::move(walk)};
}

Outcome planned(NativeDeckHistoryDirection direction, std::string target, std::string head,
                NativeDeckHistoryWalk walk, std::optional<std::string> logicalTarget) {
    NativeDeckHistoryPlan plan{direction, std::move(target), std::move(head), walk,
                               std::move(logicalTarget)};
    return {std::move(plan), Failure::of(Kind::historyUnavailable), std::move(walk)};
}

std::optional<std::size_t> position(const std::vector<std::string>& commits,
                                    const std::string& commit) {
    auto found = std::find(commits.begin(), commits.end(), commit);
    if (found == commits.end()) return std::nullopt;
    return static_cast<std::size_t>(found - commits.begin());
}

}  // namespace

std::string_view NativeDeckHistoryDirections::rawValue(NativeDeckHistoryDirection direction) {
    return direction == NativeDeckHistoryDirection::undo ? "undo" : "redo";
}

std::optional<NativeDeckHistoryDirection> NativeDeckHistoryDirections::fromRawValue(
    std::string_view text) {
    if (text == "undo") return NativeDeckHistoryDirection::undo;
    if (text == "redo") return NativeDeckHistoryDirection::redo;
    return std::nullopt;
}

std::string_view NativeDeckHistoryFailure::code() const {
    switch (kind) {
        case Kind::flushRefused:
            return "native-history-flush-refused";
        case Kind::prewriteRefused:
            return "native-history-prewrite-refused";
        case Kind::transitionActive:
            return "native-history-transition-active";
        case Kind::producerLatchMismatch:
            return "native-history-producer-latch-mismatch";
        case Kind::historyUnavailable:
            return "native-history-unavailable";
        case Kind::invalidSnapshot:
            return "native-history-snapshot-invalid";
        case Kind::workingTreeDirty:
            return "native-history-working-tree-dirty";
        case Kind::nothingToUndo:
            return "native-history-nothing-to-undo";
        case Kind::nothingToRedo:
            return "native-history-nothing-to-redo";
        case Kind::staleRedo:
            return "native-history-redo-stale";
    }
    return {};
}

std::string NativeDeckHistoryFailure::description() const {
    switch (kind) {
        case Kind::flushRefused:
        case Kind::prewriteRefused:
            return detail;
        case Kind::transitionActive:
            return "another native history transition is already active";
        case Kind::producerLatchMismatch:
            return "the page did not acknowledge the exact native history producer latch";
        case Kind::historyUnavailable:
            return "Git history is unavailable for the selected deck";
        case Kind::invalidSnapshot:
            return "Git returned an invalid native history snapshot";
        case Kind::workingTreeDirty:
            return "check in the current deck changes before using whole-deck Undo or Redo";
        case Kind::nothingToUndo:
            return "there is no earlier deck check-in to restore";
        case Kind::nothingToRedo:
            return "there is no native Undo to redo";
        case Kind::staleRedo:
            return "new deck changes arrived after Undo";
    }
    return {};
}

bool NativeDeckHistorySnapshot::validCommit(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<NativeDeckHistorySnapshot, NativeDeckHistoryFailure> NativeDeckHistorySnapshot::make(
    std::vector<std::string> commits, bool dirty) {
    if (commits.empty()) return std::unexpected(Failure::of(Kind::invalidSnapshot));
    std::set<std::string> seen;
    for (const auto& commit : commits) {
        if (!validCommit(commit) || !seen.insert(commit).second) {
            return std::unexpected(Failure::of(Kind::invalidSnapshot));
        }
    }
    return NativeDeckHistorySnapshot{std::move(commits), dirty};
}

std::expected<NativeDeckHistorySnapshot, NativeDeckHistoryFailure>
NativeDeckHistorySnapshot::fromResponse(const CoordinatorResponse& response) {
    const auto& body = response.body;
    auto isTrue = [&body](const char* key) {
        auto found = body.find(key);
        return found != body.end() && found->is_boolean() && found->get<bool>();
    };
    if (response.status != 200 || !body.is_object() || !isTrue("git") || !isTrue("repo") ||
        body.contains("refused") || !body.contains("dirty") || !body["dirty"].is_boolean()) {
        return std::unexpected(Failure::of(Kind::historyUnavailable));
    }
    auto list = body.find("commits");
    if (list == body.end() || !list->is_array()) {
        return std::unexpected(Failure::of(Kind::invalidSnapshot));
    }
    std::vector<std::string> commits;
    for (const auto& entry : *list) {
        if (!entry.is_object()) return std::unexpected(Failure::of(Kind::invalidSnapshot));
        auto commit = entry.find("commit");
        if (commit == entry.end() || !commit->is_string()) {
            return std::unexpected(Failure::of(Kind::invalidSnapshot));
        }
        commits.push_back(commit->get<std::string>());
    }
    return make(std::move(commits), body["dirty"].get<bool>());
}

NativeDeckHistoryPlanningOutcome NativeDeckHistoryWalk::plan(
    NativeDeckHistoryDirection direction, const NativeDeckHistorySnapshot& afterFlush) const {
    const auto& commits = afterFlush.commits;
    if (commits.empty()) return refused(Kind::invalidSnapshot, *this);
    if (afterFlush.dirty) return refused(Kind::workingTreeDirty, *this);
    const std::string& head = commits.front();
    const NativeDeckHistoryWalk fresh{std::nullopt, head, {}};

    if (direction == NativeDeckHistoryDirection::undo) {
        if (!expectedHead) {
            if (commits.size() == 1) return refused(Kind::nothingToUndo, *this);
            return planned(direction, commits[1], head, *this, std::nullopt);
        }
        // A deck that moved on by other means forgets the earlier steps.
        const NativeDeckHistoryWalk normalized = *expectedHead == head ? *this : fresh;
        if (commits.size() == 1) return refused(Kind::nothingToUndo, normalized);
        if (!normalized.undoCursor) {
            return planned(direction, commits[1], head, normalized, std::nullopt);
        }
        auto j = position(commits, *normalized.undoCursor);
        if (!j) return refused(Kind::invalidSnapshot, normalized);
        if (*j + 1 >= commits.size()) return refused(Kind::nothingToUndo, normalized);
        return planned(direction, commits[*j + 1], head, normalized, std::nullopt);
    }

    if (redoStack.empty()) return refused(Kind::nothingToRedo, *this);
    if (!expectedHead || *expectedHead != head) return refused(Kind::staleRedo, fresh);
    const std::string& last = redoStack.back();
    if (!undoCursor) return planned(direction, last, head, *this, last);
    auto i = position(commits, *undoCursor);
    if (!i || *i == 0) return refused(Kind::invalidSnapshot, *this);
    return planned(direction, last, head, *this, commits[*i - 1]);
}

NativeDeckHistoryWalk NativeDeckHistoryWalk::afterLanded(
    const NativeDeckHistoryPlan& plan, const NativeDeckHistorySnapshot& readopted) {
    NativeDeckHistoryWalk next;
    next.redoStack = plan.normalizedWalk.redoStack;
    if (plan.direction == NativeDeckHistoryDirection::undo) {
        next.redoStack.push_back(plan.preActionHead);
        next.undoCursor = plan.target;
    } else {
        if (!next.redoStack.empty() && next.redoStack.back() == plan.target) {
            next.redoStack.pop_back();
        } else {
            next.redoStack.clear();
        }
        next.undoCursor = plan.logicalTarget ? plan.logicalTarget : plan.target;
    }
    next.expectedHead = readopted.head();
    return next;
}

NativeDeckHistoryExecution NativeDeckHistoryExecution::beforeWrite(NativeDeckHistoryFailure failure,
                                                                   NativeDeckHistoryWalk walk) {
    NativeDeckHistoryExecution execution;
    execution.disposition = NativeDeckHistoryStorageDisposition::prewriteRefused;
    execution.normalizedWalk = std::move(walk);
    execution.failure = std::move(failure);
    return execution;
}

NativeDeckHistoryExecution NativeDeckHistoryExecution::classify(const CoordinatorResponse& response,
                                                                const NativeDeckHistoryPlan& plan) {
    const auto& body = response.body;
    std::optional<std::string> source = platform::stringMember(body, "source");
    // Only a well-formed list proves what was written; anything else counts as written.
    bool bodyWroteNothing = true;
    if (body.is_object() && body.contains("wrote")) {
        const auto& wrote = body["wrote"];
        bodyWroteNothing = wrote.is_array() && wrote.empty();
        if (wrote.is_array()) {
            for (const auto& path : wrote) {
                if (!path.is_string()) bodyWroteNothing = false;
            }
        }
    }
    std::optional<std::string> head = platform::stringMember(body, "historyHead");
    if (head && !NativeDeckHistorySnapshot::validCommit(*head)) head.reset();

    NativeDeckHistoryExecution execution;
    execution.plan = plan;
    execution.normalizedWalk = plan.normalizedWalk;
    execution.response = response;
    execution.historyHead = head;
    if (source == "saved" && head) {
        execution.disposition = NativeDeckHistoryStorageDisposition::landed;
    } else if (source == "refused" && response.wrote.empty() && bodyWroteNothing) {
        execution.disposition = NativeDeckHistoryStorageDisposition::prewriteRefused;
        execution.failure = NativeDeckHistoryFailure::prewriteRefused(
            platform::stringMember(body, "detail")
                .value_or("the native history write was refused"));
    } else {
        execution.disposition = NativeDeckHistoryStorageDisposition::uncertain;
    }
    return execution;
}

}  // namespace dudodozo
