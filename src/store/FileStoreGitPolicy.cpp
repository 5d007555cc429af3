#include <cerrno>

#include "platform/Fs.h"
#include "platform/Regex.h"
#include "store/FileStore.h"

namespace dudodozo {

namespace fs = platform::fs;

bool FileStoreGitPolicy::historyUndoOnly() {
    return false;
}

std::optional<std::string> FileStoreGitPolicy::promptFreeGit() {
    return std::nullopt;
}

bool FileStoreGitPolicy::isPrivateFeedbackPath(std::string_view path) {
    static const auto* archive = new platform::Regex(*platform::Regex::compile(
        "\\A\\.dudodozo/feedback-archive/r-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
        "[0-9a-f]{12}(?:\\.2)?\\.json\\z"));
    static const auto* sent = new platform::Regex(*platform::Regex::compile(
        "\\A\\.dudodozo/sent/r-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/"
        "[^\\x00]+\\z"));
    using F = FileStore::FeedbackFile;
    for (const F* named :
         {&F::state, &F::editable, &F::marks, &F::agentRounds, &F::openList, &F::doneList}) {
        if (named->relativePath == path) return true;
    }
    for (const platform::Regex* pattern : {archive, sent}) {
        auto found = pattern->firstMatch(path);
        if (found && found->has_value()) return true;
    }
    return false;
}

bool FileStoreGitPolicy::ensurePrivateGitExclusions(const std::string& deckPath,
                                                    const std::vector<std::string>&) {
    auto git = fs::statAt(AT_FDCWD, deckPath + "/.git");
    return !git && git.error().code == ENOENT;
}

FileStoreGitPolicy::PrivateExclusionProof FileStoreGitPolicy::privateExclusionProof(
    const std::string&, const std::vector<std::string>&) {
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
