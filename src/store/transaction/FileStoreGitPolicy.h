// FileStoreGitPolicy: what the store asks of the deck git services (history mode, a prompt-free
// git, private feedback kept out of git, the deck's git configuration), in one place, so that
// the store's own code does not depend on how those services are built: each member forwards to
// DudodozoHistoryMode, DeckGitExecutable, DeckGitPathPolicy or DudodozoGitIsolation, and
// privateGitIgnores asks git itself through the store's runner.
//
// Stateless; safe from any thread. privateGitIgnores and deckGitConfigRefused may run git and
// block for up to its time-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

enum class PrivateExclusionProof { excluded, tracked, unknown };

bool historyUndoOnly();
inline constexpr std::string_view historyUndoOnlyRefusalCode = "undo-only";
std::optional<std::string> promptFreeGit();

// One of the six private feedback files, an archived round, or any file inside a sent round.
bool isPrivateFeedbackPath(std::string_view path);
bool ensurePrivateGitExclusions(const std::string& deckPath,
                                const std::vector<std::string>& additionalPrivatePaths);
PrivateExclusionProof privateExclusionProof(const std::string& deckPath,
                                            const std::vector<std::string>& privatePaths);
// Whether git ignores every private path and every work-file witness beside them ("git
// check-ignore -z --stdin"); false when it does not or gives no usable answer.
bool privateGitIgnores(const std::string& deckPath, const std::vector<std::string>& privatePaths,
                       const MutationRootAuthority* authority);
// The same with "no usable answer" (a time-out, refused settings, a changed root, output that
// is not UTF-8) kept apart as none.
std::optional<bool> privateGitIgnoresAnswer(const std::string& deckPath,
                                            const std::vector<std::string>& privatePaths,
                                            const MutationRootAuthority* authority);
// True when the deck's git configuration names a refusal (history cannot run on it).
// rootDescriptor is the deck folder's, or -1.
bool deckGitConfigRefused(const std::string& deckPath, int rootDescriptor);

}  // namespace dudodozo::FileStore
