// DeckVolumeAlert: the refusal shown when new decks would go to a drive that cannot hold them.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dudodozo {

struct DeckVolumeAlert {
    // Walks up from parent to its nearest existing ancestor ("/" last) and asks canSave about it.
    // On refusal the text to show; nothing when the drive can hold decks.
    static std::optional<std::string> newDeckRefusal(
        const std::string& parent, const std::function<bool(const std::string&)>& canSave);
};

}  // namespace dudodozo
