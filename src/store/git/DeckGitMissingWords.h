// The user texts for refused saves of private feedback or private marks because of git:
// DeckGitMissingWords (git is missing while the deck's ignore rules need it),
// DeckGitKeptPrivateWords (the deck's git already keeps a private file) and
// DeckGitRuleTakesPrivateWords (a negating ignore rule would put private files into history).
// In each, marks true means the user was saving private marks, false means feedback.
//
// Thread safety: pure functions of their arguments and the user defaults; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {

struct DeckGitMissingWords {
    // The user-defaults key of the Boolean that set-up stores when the user cannot install apps.
    static constexpr std::string_view noInstallsChoiceKey = "dudodozo.setup.cannot-install";
    static constexpr std::string_view cause = "Git is not on this computer";

    // The stored choice; false when absent.
    static bool noInstalls();
    static std::string setUpGit();

    // The text when git is missing.
    static std::string privateRefusal(bool marks,
                                      const DeckGitPathPolicy::PrivateRuleNegation& negation);
    // " Or ask whoever keeps the deck’s Git to check the “!” lines in <files>." or empty.
    static std::string negationSentence(const DeckGitPathPolicy::PrivateRuleNegation& negation);
    // The files that hold a negating rule, for the user; nothing when none does.
    static std::optional<std::string> negatedFiles(
        const DeckGitPathPolicy::PrivateRuleNegation& negation);
};

struct DeckGitKeptPrivateWords {
    // The text when the deck's git already tracks the named private files.
    static std::string refusal(bool marks, const std::vector<std::string>& files, bool undoOnly);
};

struct DeckGitRuleTakesPrivateWords {
    // The text when a negating ignore rule in negatedFiles would take private files in.
    static std::string refusal(bool marks, const std::string& negatedFiles);
};

}  // namespace dudodozo
