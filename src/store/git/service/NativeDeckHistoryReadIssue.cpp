#include "store/git/service/NativeDeckHistoryReadIssue.h"

namespace dudodozo {

using Issue = NativeDeckHistoryReadIssue;

const std::array<Issue, 12>& NativeDeckHistoryReadIssues::allCases() {
    static const std::array<Issue, 12> cases = {
        Issue::historyChanged,         Issue::sourceChanged,
        Issue::folderChanged,          Issue::gitUnavailable,
        Issue::historyUnavailable,     Issue::historyTooLarge,
        Issue::versionUnavailable,     Issue::unsupportedVersion,
        Issue::gitSettingsRefused,     Issue::gitNestedRepositoryRefused,
        Issue::gitDeckTooLargeRefused, Issue::gitFilterRefused,
    };
    return cases;
}

std::string_view NativeDeckHistoryReadIssues::rawValue(Issue issue) {
    switch (issue) {
        case Issue::historyChanged:
            return "historyChanged";
        case Issue::sourceChanged:
            return "sourceChanged";
        case Issue::folderChanged:
            return "folderChanged";
        case Issue::gitUnavailable:
            return "gitUnavailable";
        case Issue::historyUnavailable:
            return "historyUnavailable";
        case Issue::historyTooLarge:
            return "historyTooLarge";
        case Issue::versionUnavailable:
            return "versionUnavailable";
        case Issue::unsupportedVersion:
            return "unsupportedVersion";
        case Issue::gitSettingsRefused:
            return "gitSettingsRefused";
        case Issue::gitNestedRepositoryRefused:
            return "gitNestedRepositoryRefused";
        case Issue::gitDeckTooLargeRefused:
            return "gitDeckTooLargeRefused";
        case Issue::gitFilterRefused:
            return "gitFilterRefused";
    }
    return {};
}

std::optional<Issue> NativeDeckHistoryReadIssues::fromRawValue(std::string_view text) {
    for (Issue issue : allCases()) {
        if (rawValue(issue) == text) return issue;
    }
    return std::nullopt;
}

std::string_view NativeDeckHistoryReadIssues::userMessage(Issue issue) {
    using Refusal = DudodozoGitIsolation::Refusal;
    switch (issue) {
        case Issue::historyChanged:
            return "History changed. Close Past Versions and open it again to see the newest "
                   "list.";
        case Issue::sourceChanged:
            return "The deck changed while its history was being read. Close Past Versions and "
                   "open it again for the current deck.";
        case Issue::folderChanged:
            return "The deck folder is unavailable or changed. Check Choose Deck, then reopen "
                   "Past Versions for this deck.";
        case Issue::gitUnavailable:
            return "Git is unavailable. Check Git in Settings, then reopen Past Versions.";
        case Issue::historyUnavailable:
            return "Past Versions couldn\u2019t be read. Close Past Versions and open it again. If "
                   "this continues, check Git in Settings.";
        case Issue::historyTooLarge:
            return "This history is too large to read here. Close Past Versions and ask your "
                   "agent to check this deck\u2019s Git history before reopening it.";
        case Issue::versionUnavailable:
            return "That version\u2019s history couldn\u2019t be read. Close Past Versions and "
                   "open it again, then choose another version.";
        case Issue::unsupportedVersion:
            return "This version contains files corvantis cannot safely preview together. Close "
                   "Past Versions and open it again, then choose another version.";
        case Issue::gitSettingsRefused:
            return DudodozoGitIsolation::message(Refusal::settings);
        case Issue::gitNestedRepositoryRefused:
            return DudodozoGitIsolation::message(Refusal::nestedRepository);
        case Issue::gitDeckTooLargeRefused:
            return DudodozoGitIsolation::message(Refusal::tooLarge);
        case Issue::gitFilterRefused:
            return DudodozoGitIsolation::message(Refusal::filter);
    }
    return {};
}

Issue NativeDeckHistoryReadIssues::refused(DudodozoGitIsolation::Refusal refusal) {
    using Refusal = DudodozoGitIsolation::Refusal;
    switch (refusal) {
        case Refusal::settings:
            return Issue::gitSettingsRefused;
        case Refusal::nestedRepository:
            return Issue::gitNestedRepositoryRefused;
        case Refusal::tooLarge:
            return Issue::gitDeckTooLargeRefused;
        case Refusal::filter:
            return Issue::gitFilterRefused;
    }
    return Issue::gitSettingsRefused;
}

}  // namespace dudodozo
