// DudodozoLegacyDefaultsMigration: carries the few user defaults an earlier installation kept
// ("kitRoot", "deck.lastSlug", "gitOfferShown" and window frames) into the standard defaults,
// once per user, never overwriting a value the user already has.
//
// Call from the main thread during launch.
#pragma once

#include "platform/Defaults.h"

namespace dudodozo {

struct DudodozoLegacyDefaultsMigration {
    static constexpr const char* completionKey = "dudodozo.legacy-defaults-migrated.v1";

    // Does nothing once target holds true under completionKey. When target already has a
    // "kitRoot" text or there is no legacy suite, only records completion. Otherwise copies the
    // kept keys absent from target ("kitRoot" not when locksInstallRoot), then records completion.
    static void apply(platform::UserDefaults& target, const platform::UserDefaults* legacy,
                      bool locksInstallRoot);
};

}  // namespace dudodozo
