#include "deckservice/server/DudodozoNotesLanguages.h"

#include <algorithm>

#include "platform/Defaults.h"
#include "platform/Log.h"

namespace dudodozo {
namespace {

bool isKnown(const std::string& code) {
    const auto& all = DudodozoNotesLanguages::all;
    return std::find(all.begin(), all.end(), code) != all.end();
}

}  // namespace

std::vector<std::string> DudodozoNotesLanguages::shown() {
    return shown(platform::UserDefaults::standard());
}

std::vector<std::string> DudodozoNotesLanguages::shown(const platform::UserDefaults& defaults) {
    std::vector<std::string> out;
    if (auto stored = defaults.getJson(shownKey); stored && stored->is_array()) {
        for (const auto& entry : *stored) {
            if (!entry.is_string()) return {"en"};
            if (isKnown(entry.get<std::string>())) out.push_back(entry.get<std::string>());
        }
    }
    if (out.empty()) return {"en"};
    return out;
}

void DudodozoNotesLanguages::setShown(const std::vector<std::string>& languages) {
    setShown(platform::UserDefaults::standard(), languages);
}

void DudodozoNotesLanguages::setShown(platform::UserDefaults& defaults,
                                      const std::vector<std::string>& languages) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto code : all)
        if (std::find(languages.begin(), languages.end(), code) != languages.end())
            kept.push_back(std::string(code));
    if (kept.empty()) kept.push_back("en");
    if (auto written = defaults.setJson(shownKey, kept); !written)
        platform::log::write("corvantis notes languages not saved: " + written.error().message);
}

}  // namespace dudodozo
