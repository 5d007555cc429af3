// DudodozoNotesLanguages: the speaker-notes languages the application knows, and which of them
// the user chose to show (kept in the standard user defaults).
//
// Safe from any thread (the defaults are).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace dudodozo::platform {
class UserDefaults;
}

namespace dudodozo {

struct DudodozoNotesLanguages {
    static constexpr std::array<std::string_view, 5> all = {"en", "sk", "de", "fr", "es"};
    static constexpr const char* shownKey = "DudodozoNotesLanguages.shown";

    // The known codes stored under shownKey, in the stored order (a code stored twice is kept
    // twice); ["en"] when nothing usable is stored.
    static std::vector<std::string> shown();
    static std::vector<std::string> shown(const platform::UserDefaults& defaults);
    // Stores the known codes among `languages` once each, in the order of `all`; ["en"] when none.
    static void setShown(const std::vector<std::string>& languages);
    static void setShown(platform::UserDefaults& defaults,
                         const std::vector<std::string>& languages);
};

}  // namespace dudodozo
