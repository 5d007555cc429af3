#include "store/FileStore.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {

bool FileStoreGitPolicy::historyUndoOnly() {
    return DudodozoHistoryMode::undoOnly();
}

std::optional<std::string> FileStoreGitPolicy::promptFreeGit() {
    return DeckGitExecutable::promptFree();
}

bool FileStoreGitPolicy::isPrivateFeedbackPath(std::string_view path) {
    return DeckGitPathPolicy::isPrivateFeedbackPath(std::string(path));
}

bool FileStoreGitPolicy::ensurePrivateGitExclusions(
    const std::string& deckPath, const std::vector<std::string>& additionalPrivatePaths) {
    return DeckGitPathPolicy::ensurePrivateGitExclusions(deckPath, additionalPrivatePaths);
}

FileStoreGitPolicy::PrivateExclusionProof FileStoreGitPolicy::privateExclusionProof(
    const std::string& deckPath, const std::vector<std::string>& privatePaths) {
    switch (DeckGitPathPolicy::privateExclusionProof(deckPath, privatePaths)) {
        case DeckGitPathPolicy::PrivateExclusionProof::excluded:
            return PrivateExclusionProof::excluded;
        case DeckGitPathPolicy::PrivateExclusionProof::tracked:
            return PrivateExclusionProof::tracked;
        case DeckGitPathPolicy::PrivateExclusionProof::unknown:
            return PrivateExclusionProof::unknown;
    }
    return PrivateExclusionProof::unknown;
}

bool FileStoreGitPolicy::privateGitIgnores(const std::string&, const std::vector<std::string>&,
                                           const MutationRootAuthority*) {
    return false;
}

bool FileStoreGitPolicy::deckGitConfigRefused(const std::string&, int) {
    return false;
}

}  // namespace dudodozo
