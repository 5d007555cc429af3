#include "deckservice/DevelopmentCheckout.h"

#include "platform/FsTree.h"

namespace dudodozo {

std::optional<std::string> DevelopmentCheckout::root(const std::string& bundlePath,
                                                     const std::string& /*installRoot*/) {
    std::string parent = platform::fs::deletingLastComponent(bundlePath);
    for (const auto& folder : {parent, platform::fs::deletingLastComponent(parent)}) {
        if (folder.empty()) continue;
        std::string prefix = folder == "/" ? "" : folder;
        if (platform::fs::exists(prefix + "/.git") &&
            platform::fs::exists(prefix + "/deck-serve.py")) {
            return folder;
        }
    }
    return std::nullopt;
}

}  // namespace dudodozo
