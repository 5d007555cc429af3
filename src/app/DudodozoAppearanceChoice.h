// DudodozoAppearanceChoice: the user's choice of appearance for the application's own controls
// (slides keep their authored colours): dark, light, or following the system. The choice is kept
// in the user defaults under "dudodozo.ui.appearance.v1" by its raw value.
//
// Main thread for apply(to:); the rest is plain value work.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Defaults.h"
#include "platform/ui/Appearance.h"

namespace dudodozo {

namespace platform::ui {
class Window;
}

enum class DudodozoAppearanceChoice { dark, light, system };

namespace AppearanceChoice {

inline constexpr const char* defaultsKey = "dudodozo.ui.appearance.v1";
inline constexpr std::array<DudodozoAppearanceChoice, 3> allCases{
    DudodozoAppearanceChoice::dark, DudodozoAppearanceChoice::light,
    DudodozoAppearanceChoice::system};

// "dark", "light", "system".
std::string rawValue(DudodozoAppearanceChoice choice);
// Exactly one of the raw values; nothing for any other text.
std::optional<DudodozoAppearanceChoice> fromRawValue(std::string_view raw);
// "Dark", "Light", "Automatic (follows the system)".
std::string title(DudodozoAppearanceChoice choice);
// The stored choice; dark when the key is missing or holds an unknown name.
DudodozoAppearanceChoice current(const platform::UserDefaults& defaults);
void set(DudodozoAppearanceChoice choice, platform::UserDefaults& defaults);
// The platform appearance of the choice; nothing for system (the system's applies).
std::optional<platform::ui::Appearance> appearance(DudodozoAppearanceChoice choice);
// Gives one window the current choice's appearance.
void apply(platform::ui::Window& window, const platform::UserDefaults& defaults);

}  // namespace AppearanceChoice
}  // namespace dudodozo
