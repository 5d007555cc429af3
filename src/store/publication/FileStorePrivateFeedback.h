// FileStorePrivateFeedback: whether private feedback and private marks may be written into a
// deck now, and, when not, the words that tell the user why and what to do.
//
// A deck may be a git repository that others commit from; the private feedback files must never
// reach its history. A write is admitted only when the deck's git is proven to leave every
// private path out (the exclusion lines, the index and the ignore rules, or git itself asked);
// otherwise the refusal text is chosen from the exact reason: git already tracks a private file,
// local-undo-only mode cannot check, git is missing, a negating ignore rule takes the files back
// in, or no proof could be had.
//
// admitsPrivateFeedback takes the store lock; the refusal text takes none. Both may run git and
// block for up to its time-out. Nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

inline constexpr std::string_view privateFeedbackGitMessage =
    "Feedback not saved: corvantis could not confirm that this deck's Git keeps it out of its "
    "history. Your words stay here; choose Retry saving.";
inline constexpr std::string_view privateMarksGitMessage =
    "Private marks not saved: corvantis could not confirm that this deck's Git keeps them out "
    "of its history. Keep this view open and retry.";
inline constexpr std::string_view undoOnlyPrivateFeedbackMessage =
    "Feedback not saved: this deck has a Git history, and its files do not show that Feedback "
    "stays out of it. This app does not use Git, so it cannot check. Your words stay here. To "
    "use Feedback, choose File \u203a Save a Copy\u2026 and work in the copy.";
inline constexpr std::string_view undoOnlyPrivateMarksMessage =
    "Private marks not saved: this deck has a Git history, and its files do not show that your "
    "marks stay out of it. This app does not use Git, so it cannot check. To keep marks, "
    "choose File \u203a Save a Copy\u2026 and draw in the copy.";

// True when paths hold no private feedback path, or when the deck's git provably keeps them
// out (on a volume that cannot be written, the proof alone decides).
bool admitsPrivateFeedback(const std::string& deckPath, const std::vector<std::string>& paths);
// The user's text for a refused save of paths; marks selects the wording for private marks.
std::string privateFeedbackRefusal(bool marks, const std::string& deckPath,
                                   const std::vector<std::string>& paths);

}  // namespace dudodozo::FileStore
