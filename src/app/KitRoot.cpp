#include "app/KitRoot.h"

#include <cstdlib>

#include "install/Inst.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/FsTree.h"

namespace dudodozo {

std::string KitRoot::resolve() {
    if (Inst::locksInstallRoot()) return Inst::installRoot();
    if (const char* root = std::getenv("DUDODOZO_ROOT"); root != nullptr && *root != '\0') {
        return root;
    }
    if (auto remembered = platform::UserDefaults::standard().getString("kitRoot");
        remembered && !remembered->empty()) {
        return *remembered;
    }
    if (auto bundle = platform::Bundle::main()) {
        std::string parent = platform::fs::deletingLastComponent((*bundle)->bundlePath());
        std::string grandparent = platform::fs::deletingLastComponent(parent);
        for (const auto& folder : {parent, grandparent}) {
            if (!folder.empty() && platform::fs::exists(folder + "/deck-serve.py")) return folder;
        }
    }
    return Inst::installRoot();
}

}  // namespace dudodozo
