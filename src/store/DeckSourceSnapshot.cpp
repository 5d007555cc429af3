#include "store/DeckSourceSnapshot.h"

#include <algorithm>

namespace dudodozo {

std::optional<std::string> DeckSourceSnapshot::selectedName(const std::vector<std::string>& names) {
    auto has = [&](const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (has("deck.html")) return "deck.html";
    if (has("deck-v0.1.html")) return "deck-v0.1.html";
    std::optional<std::string> best;
    for (const std::string& name : names) {
        if (!name.starts_with("deck") || !name.ends_with(".html")) continue;
        if (name == "deck-presented.html" || name == "deck-handout.html") continue;
        if (!best || name < *best) best = name;
    }
    return best;
}

}  // namespace dudodozo
