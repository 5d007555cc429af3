#include "model/DudodozoLegacyDefaultsMigration.h"

#include <string>

namespace dudodozo {

void DudodozoLegacyDefaultsMigration::apply(platform::UserDefaults& target,
                                            const platform::UserDefaults* legacy,
                                            bool locksInstallRoot) {
    if (target.getBool(completionKey) == true) return;
    if (target.getString("kitRoot") || legacy == nullptr) {
        (void)target.setBool(completionKey, true);
        return;
    }
    for (const auto& [key, value] : legacy->dictionaryRepresentation()) {
        if (key == "kitRoot" && locksInstallRoot) continue;
        bool kept = key == "kitRoot" || key == "deck.lastSlug" || key == "gitOfferShown" ||
                    key.rfind("NSWindow Frame", 0) == 0;
        if (!kept || target.has(key)) continue;
        (void)target.setJson(key, value);
    }
    (void)target.setBool(completionKey, true);
}

}  // namespace dudodozo
