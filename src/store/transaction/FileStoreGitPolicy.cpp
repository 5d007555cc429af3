#include <set>

#include "platform/Text.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/publication/FileStoreGit.h"
#include "store/transaction/FileStoreGitPolicy.h"

namespace dudodozo {

bool FileStore::historyUndoOnly() {
    return DudodozoHistoryMode::undoOnly();
}

std::optional<std::string> FileStore::promptFreeGit() {
    return DeckGitExecutable::promptFree();
}

bool FileStore::isPrivateFeedbackPath(std::string_view path) {
    return DeckGitPathPolicy::isPrivateFeedbackPath(std::string(path));
}

bool FileStore::ensurePrivateGitExclusions(const std::string& deckPath,
                                           const std::vector<std::string>& additionalPrivatePaths) {
    return DeckGitPathPolicy::ensurePrivateGitExclusions(deckPath, additionalPrivatePaths);
}

FileStore::PrivateExclusionProof FileStore::privateExclusionProof(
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

bool FileStore::privateGitIgnores(const std::string& deckPath,
                                  const std::vector<std::string>& privatePaths,
                                  const MutationRootAuthority* authority) {
    return privateGitIgnoresAnswer(deckPath, privatePaths, authority).value_or(false);
}

std::optional<bool> FileStore::privateGitIgnoresAnswer(const std::string& deckPath,
                                                       const std::vector<std::string>& privatePaths,
                                                       const MutationRootAuthority* authority) {
    std::vector<std::string> candidates = privatePaths;
    auto witnesses = DeckGitPathPolicy::privateWorkWitnesses(privatePaths);
    candidates.insert(candidates.end(), witnesses.begin(), witnesses.end());
    platform::Bytes input;
    for (const auto& candidate : candidates) {
        input.insert(input.end(), candidate.begin(), candidate.end());
        input.push_back(0);
    }
    auto run = FileStore::spawnGit(authority, deckPath, {"check-ignore", "-z", "--stdin"}, true,
                                   input, true, FileStore::gitOutputLimit);
    if (run.status != 0 && run.status != 1) return std::nullopt;
    std::string text = platform::toString(run.data);
    if (!platform::Text::isValidUtf8(text)) return std::nullopt;
    std::set<std::string> reported;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) reported.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return reported == std::set<std::string>(candidates.begin(), candidates.end());
}

bool FileStore::deckGitConfigRefused(const std::string& deckPath, int rootDescriptor) {
    auto verdict = DudodozoGitIsolation::deckConfigVerdict(
        deckPath, rootDescriptor >= 0 ? rootDescriptor : DudodozoGitIsolation::kNoDirectory,
        FileStore::gitListing(nullptr, deckPath, nullptr));
    return verdict.kind == DudodozoGitIsolation::DeckConfigVerdict::Kind::refused;
}

}  // namespace dudodozo
