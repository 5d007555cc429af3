// DeckSourceSnapshot: the canonical deck root and a snapshot of its selected source file, taken
// before a write and compared after. For now only the pure rule that picks the source file among
// a folder's names; stateless and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dudodozo {

struct DeckSourceSnapshot {
    // "deck.html" when present, else "deck-v0.1.html" when present, else the first name in
    // ascending order that begins with "deck" and ends with ".html" and is neither
    // "deck-presented.html" nor "deck-handout.html"; none when there is no such name.
    static std::optional<std::string> selectedName(const std::vector<std::string>& names);
};

}  // namespace dudodozo
