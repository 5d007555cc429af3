// The small decisions between the coordinator core and the deck store: which files a native
// "save a copy" leaves out, whether a deck checks its writes in automatically, and two
// computations of a version plan. The store binding itself is CoordinatorWriteStore.
//
// Thread safety: all run on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/fenced/CoordinatorWriteStore.h"
#include "platform/Json.h"
#include "store/FileStore.h"

namespace dudodozo {

// Only the exclusion rule lives here so far; the plan's captured contents (source snapshot,
// entries, history observation, projected story catalog) belong to the copy operation, which is
// not built yet.
struct CoordinatorNativeDeckCopyPlan {
    // True when a native copy leaves the deck-relative path out; `operational` is the copy
    // operation's own classification of the store's operational entries.
    static bool excluded(const std::string& path, bool operational);
};

namespace CoordinatorCore {

// False when the application keeps undo history only, or deck.config.json says "git": {"auto":
// false}; true otherwise.
bool gitAuto(const std::string& deckPath);

// The (0-based position, id) of each slide of `ids` that only one side has, or that both have
// with different texts.
std::vector<std::pair<int, std::string>> changedSlides(
    const std::vector<std::string>& ids, const std::map<std::string, std::string>& version,
    const std::map<std::string, std::string>& current);

// The language table's trimmed, non-empty "label" of the code, else the code in upper case.
std::string languageLabel(const platform::Json& languageTable, const std::string& code);

}  // namespace CoordinatorCore
}  // namespace dudodozo
