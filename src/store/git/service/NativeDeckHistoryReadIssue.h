// NativeDeckHistoryReadIssue: the closed list of problems that Past Versions reports, each with
// the sentence the user sees. A result carries an issue as its raw value (the case name); whoever
// shows it turns the raw value back into the case and shows its userMessage.
//
// Plain value; safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "store/git/DudodozoGitIsolation.h"

namespace dudodozo {

enum class NativeDeckHistoryReadIssue {
    historyChanged,
    sourceChanged,
    folderChanged,
    gitUnavailable,
    historyUnavailable,
    historyTooLarge,
    versionUnavailable,
    unsupportedVersion,
    gitSettingsRefused,
    gitNestedRepositoryRefused,
    gitDeckTooLargeRefused,
    gitFilterRefused,
};

struct NativeDeckHistoryReadIssues {
    // Every case, in declaration order.
    static const std::array<NativeDeckHistoryReadIssue, 12>& allCases();
    // The case name ("historyChanged").
    static std::string_view rawValue(NativeDeckHistoryReadIssue issue);
    // The case whose raw value equals text exactly (case-sensitive), else none.
    static std::optional<NativeDeckHistoryReadIssue> fromRawValue(std::string_view text);
    static std::string_view userMessage(NativeDeckHistoryReadIssue issue);
    // The refused case that shows the same words as the isolation's refusal.
    static NativeDeckHistoryReadIssue refused(DudodozoGitIsolation::Refusal refusal);
};

}  // namespace dudodozo
