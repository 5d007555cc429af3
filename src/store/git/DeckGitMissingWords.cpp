#include "store/git/DeckGitMissingWords.h"

#include "platform/Defaults.h"

namespace dudodozo {
namespace {

std::string headline(bool marks) {
    return marks ? "Private marks not saved: " : "Feedback not saved: ";
}

std::string wordsStay(bool marks) {
    return marks ? "" : "Your words stay here. ";
}

std::string material(bool marks) {
    return marks ? "your marks" : "your Feedback";
}

}  // namespace

bool DeckGitMissingWords::noInstalls() {
    return platform::UserDefaults::standard()
        .getBool(std::string(noInstallsChoiceKey))
        .value_or(false);
}

std::string DeckGitMissingWords::setUpGit() {
    if (noInstalls()) {
        return "You chose \u201cI can\u2019t install apps on this computer\u201d: whoever manages "
               "this computer can set up Git by installing git from your system\u2019s packages.";
    }
    return "Settings \u203a General shows how to set up Git.";
}

std::optional<std::string> DeckGitMissingWords::negatedFiles(
    const DeckGitPathPolicy::PrivateRuleNegation& negation) {
    if (negation.gitignore) {
        if (!negation.exclude) return std::string("its .gitignore files");
        return "its .gitignore files and in " + *negation.exclude;
    }
    return negation.exclude;
}

std::string DeckGitMissingWords::negationSentence(
    const DeckGitPathPolicy::PrivateRuleNegation& negation) {
    auto files = negatedFiles(negation);
    if (!files) return {};
    return " Or ask whoever keeps the deck\u2019s Git to check the \u201c!\u201d lines in " +
           *files + ".";
}

std::string DeckGitMissingWords::privateRefusal(
    bool marks, const DeckGitPathPolicy::PrivateRuleNegation& negation) {
    return headline(marks) + std::string(cause) +
           ", and this deck\u2019s Git rules need it to show that " +
           (marks ? "your marks stay" : "Feedback stays") + " out of its history. " +
           wordsStay(marks) + setUpGit() + negationSentence(negation);
}

std::string DeckGitKeptPrivateWords::refusal(bool marks, const std::vector<std::string>& files,
                                             bool undoOnly) {
    std::string named;
    if (files.empty()) {
        named = "a private file";
    } else if (files.size() == 1) {
        named = files.front();
    } else {
        for (std::size_t i = 0; i + 1 < files.size(); ++i) {
            if (i > 0) named += ", ";
            named += files[i];
        }
        named += " and " + files.back();
    }
    std::string text = headline(marks) + "this deck\u2019s own Git keeps " + named + ", so " +
                       material(marks) + " would go into its history. " + wordsStay(marks);
    if (undoOnly) {
        text += marks ? "To keep marks, " : "To use Feedback, ";
    } else {
        text += "Ask whoever keeps the deck\u2019s Git to stop it keeping " +
                std::string(files.size() < 2 ? "that file" : "those files") +
                " (git rm --cached), or ";
    }
    text += "choose File \u203a Save a Copy\u2026 and " + std::string(marks ? "draw" : "work") +
            " in the copy.";
    return text;
}

std::string DeckGitRuleTakesPrivateWords::refusal(bool marks, const std::string& negatedFiles) {
    return headline(marks) + "this deck\u2019s Git rules would put " + material(marks) +
           " into its history. " + wordsStay(marks) +
           "Ask whoever keeps the deck\u2019s Git to check the \u201c!\u201d lines in " +
           negatedFiles + ".";
}

}  // namespace dudodozo
