#include "app/DeckVolumeAlert.h"

#include "platform/FsTree.h"

namespace dudodozo {

std::optional<std::string> DeckVolumeAlert::newDeckRefusal(
    const std::string& parent, const std::function<bool(const std::string&)>& canSave) {
    std::string folder = parent.empty() ? "/" : parent;
    while (folder != "/" && !platform::fs::exists(folder)) {
        std::string up = platform::fs::deletingLastComponent(folder);
        folder = up.empty() ? "/" : up;
    }
    if (canSave(folder)) return std::nullopt;
    return "corvantis can\u2019t save decks on that drive. Choose a folder on your computer.";
}

}  // namespace dudodozo
