// FileStoreGitPolicy: what the store asks of the deck git services (history mode, a prompt-free
// git, private feedback kept out of git, the deck's git configuration), in one place, so that
// the store's own code does not depend on how those services are built.
//
// History mode, the prompt-free git, the private feedback rule, the exclusions and their proof
// are the deck git services'. STAND-INS until the history publication is merged: privateGitIgnores
// is false (git is not asked whether private paths are ignored) and deckGitConfigRefused is false
// (the deck's git configuration is not judged here).
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/FileStoreTypes.h"

namespace dudodozo {

struct FileStoreGitPolicy : virtual FileStoreTypes {
    enum class PrivateExclusionProof { excluded, tracked, unknown };

    static bool historyUndoOnly();
    static constexpr std::string_view historyUndoOnlyRefusalCode = "undo-only";
    static std::optional<std::string> promptFreeGit();

    // One of the six private feedback files, an archived round, or any file inside a sent round.
    static bool isPrivateFeedbackPath(std::string_view path);
    static bool ensurePrivateGitExclusions(const std::string& deckPath,
                                           const std::vector<std::string>& additionalPrivatePaths);
    static PrivateExclusionProof privateExclusionProof(
        const std::string& deckPath, const std::vector<std::string>& privatePaths);
    static bool privateGitIgnores(const std::string& deckPath,
                                  const std::vector<std::string>& privatePaths,
                                  const MutationRootAuthority* authority);
    // True when the deck's git configuration names a refusal (history cannot run on it).
    // rootDescriptor is the deck folder's, or -1.
    static bool deckGitConfigRefused(const std::string& deckPath, int rootDescriptor);
};

}  // namespace dudodozo
