#include <algorithm>
#include <mutex>
#include <set>

#include "store/deck/DeckVolumeSupport.h"
#include "store/git/DeckGitMissingWords.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/publication/FileStorePrivateFeedback.h"
#include "store/transaction/FileStoreCore.h"
#include "store/transaction/FileStoreGitPolicy.h"
#include "store/transaction/FileStoreMutate.h"

namespace dudodozo {
namespace {

std::vector<std::string> privateAmong(const std::vector<std::string>& paths) {
    std::set<std::string> found;
    for (const auto& path : paths) {
        if (DeckGitPathPolicy::isPrivateFeedbackPath(path)) found.insert(path);
    }
    return {found.begin(), found.end()};
}

}  // namespace

bool FileStore::admitsPrivateFeedback(const std::string& deckPath,
                                      const std::vector<std::string>& paths) {
    auto privatePaths = privateAmong(paths);
    if (privatePaths.empty()) return true;
    std::lock_guard hold(FileStore::storeLock());
    if (!DeckVolumeSupport::canSave(deckPath) ||
        DeckGitPathPolicy::ensurePrivateGitExclusions(deckPath, privatePaths)) {
        return FileStore::privateFeedbackStaysOutOfGit(deckPath, privatePaths, nullptr);
    }
    return false;
}

std::string FileStore::privateFeedbackRefusal(bool marks, const std::string& deckPath,
                                              const std::vector<std::string>& paths) {
    auto privatePaths = privateAmong(paths);
    auto tracked = DeckGitPathPolicy::trackedPrivatePaths(deckPath, privatePaths);
    if (!tracked.empty()) {
        return DeckGitKeptPrivateWords::refusal(marks, tracked, DudodozoHistoryMode::undoOnly());
    }
    if (DudodozoHistoryMode::undoOnly()) {
        return std::string(marks ? undoOnlyPrivateMarksMessage : undoOnlyPrivateFeedbackMessage);
    }
    auto negation = DeckGitPathPolicy::privateRuleNegation(deckPath, privatePaths);
    if (!DeckGitExecutable::promptFree()) {
        return DeckGitMissingWords::privateRefusal(marks, negation);
    }
    if (auto files = DeckGitMissingWords::negatedFiles(negation)) {
        if (FileStore::privateGitIgnoresAnswer(deckPath, privatePaths, nullptr) == false) {
            return DeckGitRuleTakesPrivateWords::refusal(marks, *files);
        }
    }
    return std::string(marks ? privateMarksGitMessage : privateFeedbackGitMessage);
}

}  // namespace dudodozo
