// Color: sRGB colours, dynamic colours that resolve against the current drawing appearance, and
// the semantic system colours (one table of ours, light and dark values).
//
// A Color is a small value; copying it is cheap (a dynamic colour shares its provider). Resolve
// it with resolved(appearance), or with cgColor() against Appearance::current(), the way AppKit's
// .cgColor freezes a dynamic colour at the moment it is asked: a layer colour set once stays what
// it was until the view sets it again (on an appearance change, say).
//
// Colours may be made and resolved on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Appearance.h"

namespace dudodozo::platform::ui {

// Resolved components, sRGB, not premultiplied, each in 0...1.
struct Rgba {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const Rgba&) const = default;
    // Each component within `tolerance` (1/255 by default).
    bool nearlyEquals(const Rgba& other, double tolerance = 1.0 / 255) const;
};

class Color {
  public:
    // Opaque black.
    Color() = default;
    static Color srgb(double red, double green, double blue, double alpha = 1.0);
    // Calibrated RGB is treated as sRGB: the layer draws in sRGB only.
    static Color calibrated(double red, double green, double blue, double alpha = 1.0) {
        return srgb(red, green, blue, alpha);
    }
    static Color white(double white, double alpha = 1.0) {
        return srgb(white, white, white, alpha);
    }
    // 0xRRGGBB.
    static Color hex(std::uint32_t rgb, double alpha = 1.0);
    static Color fromRgba(const Rgba& rgba) {
        return srgb(rgba.red, rgba.green, rgba.blue, rgba.alpha);
    }
    // Resolves through `provider` each time it is used.
    static Color dynamic(std::string name, std::function<Color(Appearance)> provider);
    static Color dynamic(const Color& light, const Color& dark);

    // The components for `appearance`.
    Rgba resolved(Appearance appearance) const;
    // The components for the current drawing appearance.
    Rgba cgColor() const { return resolved(Appearance::current()); }
    bool isDynamic() const { return provider_ != nullptr; }
    // The semantic name ("labelColor") of a system colour; empty for others.
    const std::string& name() const { return name_; }

    // The same colour (dynamic stays dynamic) with its alpha replaced.
    Color withAlphaComponent(double alpha) const;
    // Mixes `fraction` of `other` into this colour, per appearance.
    Color blended(double fraction, const Color& other) const;

    bool operator==(const Color& other) const;

    // The semantic colours.
    static Color clear() { return srgb(0, 0, 0, 0); }
    static Color black() { return srgb(0, 0, 0); }
    static Color whiteColor() { return srgb(1, 1, 1); }
    static Color labelColor();
    static Color secondaryLabelColor();
    static Color tertiaryLabelColor();
    static Color quaternaryLabelColor();
    static Color textColor();
    static Color placeholderTextColor();
    static Color textBackgroundColor();
    static Color selectedTextBackgroundColor();
    static Color windowBackgroundColor();
    static Color underPageBackgroundColor();
    static Color controlColor();
    static Color controlBackgroundColor();
    static Color controlTextColor();
    static Color disabledControlTextColor();
    static Color selectedContentBackgroundColor();
    static Color unemphasizedSelectedContentBackgroundColor();
    static Color alternateSelectedControlTextColor();
    static Color separatorColor();
    static Color gridColor();
    static Color controlAccentColor();
    static Color keyboardFocusIndicatorColor();
    static Color linkColor();
    static Color shadowColor();
    static Color findHighlightColor();
    static Color systemRed();
    static Color systemOrange();
    static Color systemYellow();
    static Color systemGreen();
    static Color systemMint();
    static Color systemTeal();
    static Color systemCyan();
    static Color systemBlue();
    static Color systemIndigo();
    static Color systemPurple();
    static Color systemPink();
    static Color systemBrown();
    static Color systemGray();
    // A semantic colour by its name ("labelColor", "systemRed"); absent for unknown names.
    static std::optional<Color> named(const std::string& name);

  private:
    Rgba rgba_;
    std::string name_;
    std::shared_ptr<const std::function<Color(Appearance)>> provider_;
};

}  // namespace dudodozo::platform::ui
