#include "platform/ui/Color.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace dudodozo::platform::ui {
namespace {

struct Pair {
    Rgba light;
    Rgba dark;
};

// The system colours: light and dark values, sRGB.
const std::map<std::string, Pair>& systemTable() {
    static const std::map<std::string, Pair> table = {
        {"labelColor", {{0, 0, 0, 0.85}, {1, 1, 1, 0.85}}},
        {"secondaryLabelColor", {{0, 0, 0, 0.5}, {1, 1, 1, 0.55}}},
        {"tertiaryLabelColor", {{0, 0, 0, 0.26}, {1, 1, 1, 0.25}}},
        {"quaternaryLabelColor", {{0, 0, 0, 0.1}, {1, 1, 1, 0.1}}},
        {"textColor", {{0, 0, 0, 1}, {1, 1, 1, 1}}},
        {"placeholderTextColor", {{0, 0, 0, 0.25}, {1, 1, 1, 0.25}}},
        {"textBackgroundColor", {{1, 1, 1, 1}, {0.118, 0.118, 0.118, 1}}},
        {"selectedTextBackgroundColor", {{0.702, 0.843, 1, 1}, {0.247, 0.388, 0.545, 1}}},
        {"windowBackgroundColor", {{0.925, 0.925, 0.925, 1}, {0.196, 0.196, 0.196, 1}}},
        {"underPageBackgroundColor", {{0.588, 0.588, 0.588, 0.9}, {0.157, 0.157, 0.157, 1}}},
        {"controlColor", {{1, 1, 1, 1}, {1, 1, 1, 0.25}}},
        {"controlBackgroundColor", {{1, 1, 1, 1}, {0.118, 0.118, 0.118, 1}}},
        {"controlTextColor", {{0, 0, 0, 0.85}, {1, 1, 1, 0.85}}},
        {"disabledControlTextColor", {{0, 0, 0, 0.25}, {1, 1, 1, 0.25}}},
        {"selectedContentBackgroundColor", {{0, 0.388, 0.882, 1}, {0, 0.345, 0.816, 1}}},
        {"unemphasizedSelectedContentBackgroundColor",
         {{0.863, 0.863, 0.863, 1}, {0.275, 0.275, 0.275, 1}}},
        {"alternateSelectedControlTextColor", {{1, 1, 1, 1}, {1, 1, 1, 1}}},
        {"separatorColor", {{0, 0, 0, 0.1}, {1, 1, 1, 0.1}}},
        {"gridColor", {{0.902, 0.902, 0.902, 1}, {0.102, 0.102, 0.102, 1}}},
        {"controlAccentColor", {{0, 0.478, 1, 1}, {0.039, 0.518, 1, 1}}},
        {"keyboardFocusIndicatorColor", {{0, 0.478, 1, 0.5}, {0.039, 0.518, 1, 0.5}}},
        {"linkColor", {{0, 0.408, 0.855, 1}, {0.255, 0.612, 1, 1}}},
        {"shadowColor", {{0, 0, 0, 1}, {0, 0, 0, 1}}},
        {"findHighlightColor", {{1, 1, 0, 1}, {1, 1, 0, 1}}},
        {"systemRed", {{1, 0.231, 0.188, 1}, {1, 0.271, 0.227, 1}}},
        {"systemOrange", {{1, 0.584, 0, 1}, {1, 0.624, 0.039, 1}}},
        {"systemYellow", {{1, 0.8, 0, 1}, {1, 0.839, 0.039, 1}}},
        {"systemGreen", {{0.157, 0.804, 0.255, 1}, {0.196, 0.843, 0.294, 1}}},
        {"systemMint", {{0, 0.78, 0.745, 1}, {0.388, 0.902, 0.886, 1}}},
        {"systemTeal", {{0.349, 0.678, 0.769, 1}, {0.416, 0.769, 0.863, 1}}},
        {"systemCyan", {{0.333, 0.745, 0.941, 1}, {0.353, 0.784, 0.961, 1}}},
        {"systemBlue", {{0, 0.478, 1, 1}, {0.039, 0.518, 1, 1}}},
        {"systemIndigo", {{0.345, 0.337, 0.839, 1}, {0.369, 0.361, 0.902, 1}}},
        {"systemPurple", {{0.686, 0.322, 0.871, 1}, {0.749, 0.353, 0.949, 1}}},
        {"systemPink", {{1, 0.176, 0.333, 1}, {1, 0.216, 0.373, 1}}},
        {"systemBrown", {{0.635, 0.518, 0.369, 1}, {0.675, 0.557, 0.408, 1}}},
        {"systemGray", {{0.557, 0.557, 0.576, 1}, {0.596, 0.596, 0.616, 1}}},
    };
    return table;
}

Color system(const char* name) {
    static std::mutex mutex;
    static std::map<std::string, Color> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    const Pair& pair = systemTable().at(name);
    Color color = Color::dynamic(name, [pair](Appearance a) {
        return Color::fromRgba(a.isDark() ? pair.dark : pair.light);
    });
    cache.emplace(name, color);
    return color;
}

double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

bool Rgba::nearlyEquals(const Rgba& o, double tolerance) const {
    return std::fabs(red - o.red) <= tolerance && std::fabs(green - o.green) <= tolerance &&
           std::fabs(blue - o.blue) <= tolerance && std::fabs(alpha - o.alpha) <= tolerance;
}

Color Color::srgb(double red, double green, double blue, double alpha) {
    Color c;
    c.rgba_ = {clamp01(red), clamp01(green), clamp01(blue), clamp01(alpha)};
    return c;
}

Color Color::hex(std::uint32_t rgb, double alpha) {
    return srgb(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0,
                alpha);
}

Color Color::dynamic(std::string name, std::function<Color(Appearance)> provider) {
    Color c;
    c.name_ = std::move(name);
    c.provider_ = std::make_shared<const std::function<Color(Appearance)>>(std::move(provider));
    return c;
}

Color Color::dynamic(const Color& light, const Color& dark) {
    return dynamic("", [light, dark](Appearance a) { return a.isDark() ? dark : light; });
}

Rgba Color::resolved(Appearance appearance) const {
    if (!provider_) return rgba_;
    return (*provider_)(appearance).resolved(appearance);
}

Color Color::withAlphaComponent(double alpha) const {
    if (!provider_) return srgb(rgba_.red, rgba_.green, rgba_.blue, alpha);
    Color base = *this;
    return dynamic(name_.empty() ? "" : name_ + ".alpha", [base, alpha](Appearance a) {
        Rgba r = base.resolved(a);
        return srgb(r.red, r.green, r.blue, alpha);
    });
}

Color Color::blended(double fraction, const Color& other) const {
    Color base = *this;
    auto mix = [base, other, fraction](Appearance a) {
        Rgba x = base.resolved(a), y = other.resolved(a);
        double f = clamp01(fraction);
        return srgb(x.red + (y.red - x.red) * f, x.green + (y.green - x.green) * f,
                    x.blue + (y.blue - x.blue) * f, x.alpha + (y.alpha - x.alpha) * f);
    };
    if (!provider_ && !other.provider_) return mix(Appearance());
    return dynamic("", mix);
}

bool Color::operator==(const Color& other) const {
    if (provider_ || other.provider_) {
        if (provider_ == other.provider_) return true;
        return !name_.empty() && name_ == other.name_;
    }
    return rgba_ == other.rgba_;
}

std::optional<Color> Color::named(const std::string& name) {
    if (!systemTable().contains(name)) return std::nullopt;
    return system(name.c_str());
}

#define CORVANTIS_SYSTEM_COLOR(fn) \
    Color Color::fn() {            \
        return system(#fn);        \
    }
CORVANTIS_SYSTEM_COLOR(labelColor)
CORVANTIS_SYSTEM_COLOR(secondaryLabelColor)
CORVANTIS_SYSTEM_COLOR(tertiaryLabelColor)
CORVANTIS_SYSTEM_COLOR(quaternaryLabelColor)
CORVANTIS_SYSTEM_COLOR(textColor)
CORVANTIS_SYSTEM_COLOR(placeholderTextColor)
CORVANTIS_SYSTEM_COLOR(textBackgroundColor)
CORVANTIS_SYSTEM_COLOR(selectedTextBackgroundColor)
CORVANTIS_SYSTEM_COLOR(windowBackgroundColor)
CORVANTIS_SYSTEM_COLOR(underPageBackgroundColor)
CORVANTIS_SYSTEM_COLOR(controlColor)
CORVANTIS_SYSTEM_COLOR(controlBackgroundColor)
CORVANTIS_SYSTEM_COLOR(controlTextColor)
CORVANTIS_SYSTEM_COLOR(disabledControlTextColor)
CORVANTIS_SYSTEM_COLOR(selectedContentBackgroundColor)
CORVANTIS_SYSTEM_COLOR(unemphasizedSelectedContentBackgroundColor)
CORVANTIS_SYSTEM_COLOR(alternateSelectedControlTextColor)
CORVANTIS_SYSTEM_COLOR(separatorColor)
CORVANTIS_SYSTEM_COLOR(gridColor)
CORVANTIS_SYSTEM_COLOR(controlAccentColor)
CORVANTIS_SYSTEM_COLOR(keyboardFocusIndicatorColor)
CORVANTIS_SYSTEM_COLOR(linkColor)
CORVANTIS_SYSTEM_COLOR(shadowColor)
CORVANTIS_SYSTEM_COLOR(findHighlightColor)
CORVANTIS_SYSTEM_COLOR(systemRed)
CORVANTIS_SYSTEM_COLOR(systemOrange)
CORVANTIS_SYSTEM_COLOR(systemYellow)
CORVANTIS_SYSTEM_COLOR(systemGreen)
CORVANTIS_SYSTEM_COLOR(systemMint)
CORVANTIS_SYSTEM_COLOR(systemTeal)
CORVANTIS_SYSTEM_COLOR(systemCyan)
CORVANTIS_SYSTEM_COLOR(systemBlue)
CORVANTIS_SYSTEM_COLOR(systemIndigo)
CORVANTIS_SYSTEM_COLOR(systemPurple)
CORVANTIS_SYSTEM_COLOR(systemPink)
CORVANTIS_SYSTEM_COLOR(systemBrown)
CORVANTIS_SYSTEM_COLOR(systemGray)
#undef CORVANTIS_SYSTEM_COLOR

}  // namespace dudodozo::platform::ui
