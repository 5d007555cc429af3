#include "app/DudodozoAppearanceChoice.h"

#include "platform/ui/Window.h"

namespace dudodozo::AppearanceChoice {

std::string rawValue(DudodozoAppearanceChoice choice) {
    switch (choice) {
        case DudodozoAppearanceChoice::dark: return "dark";
        case DudodozoAppearanceChoice::light: return "light";
        case DudodozoAppearanceChoice::system: return "system";
    }
    return "dark";
}

std::optional<DudodozoAppearanceChoice> fromRawValue(std::string_view raw) {
    for (auto choice : allCases) {
        if (rawValue(choice) == raw) return choice;
    }
    return std::nullopt;
}

std::string title(DudodozoAppearanceChoice choice) {
    switch (choice) {
        case DudodozoAppearanceChoice::dark: return "Dark";
        case DudodozoAppearanceChoice::light: return "Light";
        case DudodozoAppearanceChoice::system: return "Automatic (follows the system)";
    }
    return "Dark";
}

DudodozoAppearanceChoice current(const platform::UserDefaults& defaults) {
    auto stored = defaults.getString(defaultsKey);
    if (!stored) return DudodozoAppearanceChoice::dark;
    return fromRawValue(*stored).value_or(DudodozoAppearanceChoice::dark);
}

void set(DudodozoAppearanceChoice choice, platform::UserDefaults& defaults) {
    (void)defaults.setString(defaultsKey, rawValue(choice));
}

std::optional<platform::ui::Appearance> appearance(DudodozoAppearanceChoice choice) {
    switch (choice) {
        case DudodozoAppearanceChoice::dark: return platform::ui::Appearance::dark();
        case DudodozoAppearanceChoice::light: return platform::ui::Appearance::light();
        case DudodozoAppearanceChoice::system: return std::nullopt;
    }
    return std::nullopt;
}

void apply(platform::ui::Window& window, const platform::UserDefaults& defaults) {
    window.setAppearance(appearance(current(defaults)));
}

}  // namespace dudodozo::AppearanceChoice
