// Font: a typeface at a size, at 72 dpi so that 1 pt is 1 px at scale 1, as in AppKit.
//
// The system font is Inter (the package fonts-inter), DejaVu Sans its fallback; the monospaced
// system font is DejaVu Sans Mono. Text is laid out unhinted with fractional glyph positions, so
// that measuring and drawing agree headless and on screen. Widths differ from the macOS system
// font: compute width-dependent expectations with the measurement (AttributedString::size), never
// with constants.
//
// Fonts and the registry are used from the main thread (the interface's thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoContext PangoContext;

namespace dudodozo::platform::ui {

// AppKit's weights, ultraLight -0.8 ... black 0.62.
enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

// The CSS weight (100 ... 900) of a weight.
int cssWeight(FontWeight weight);

class Font {
  public:
    // The system font at the system size (13 pt), regular.
    Font();
    static Font systemFont(double size, FontWeight weight = FontWeight::regular);
    static Font boldSystemFont(double size) { return systemFont(size, FontWeight::bold); }
    static Font monospacedSystemFont(double size, FontWeight weight = FontWeight::regular);
    // The system font with tabular (fixed-width) digits.
    static Font monospacedDigitSystemFont(double size, FontWeight weight = FontWeight::regular);
    // A font of a family the registry knows ("DejaVu Serif"); absent otherwise.
    static std::optional<Font> named(const std::string& family, double size);

    static double systemFontSize() { return 13; }
    static double smallSystemFontSize() { return 11; }
    static double labelFontSize() { return 10; }

    const std::string& familyName() const { return family_; }
    double pointSize() const { return size_; }
    FontWeight weight() const { return weight_; }
    bool isItalic() const { return italic_; }
    bool hasMonospacedDigits() const { return tabularDigits_; }
    bool isFixedPitch() const { return fixedPitch_; }

    Font withSize(double size) const;
    Font withWeight(FontWeight weight) const;
    Font italic() const;
    Font withMonospacedDigits() const;
    // A variable axis ("wght", "opsz") set to a value; later settings of one axis win.
    Font withVariation(const std::string& axis, double value) const;

    // Metrics for the layout: ascender above the baseline (positive), descender below it
    // (negative, as AppKit), leading, and the default line height ascender - descender + leading.
    double ascender() const;
    double descender() const;
    double leading() const { return 0; }
    double capHeight() const;
    double xHeight() const;
    double defaultLineHeight() const { return ascender() - descender() + leading(); }

    // The advance of `text` on one line in this font.
    double widthOf(const std::string& text) const;

    // The pango description of this font (caller frees) — the seam to pango for text engines.
    PangoFontDescription* newPangoDescription() const;
    std::string pangoFeatures() const;

    bool operator==(const Font&) const = default;

  private:
    std::string family_;
    double size_ = 13;
    FontWeight weight_ = FontWeight::regular;
    bool italic_ = false;
    bool tabularDigits_ = false;
    bool fixedPitch_ = false;
    std::vector<std::pair<std::string, double>> variations_;
};

// The fonts the layer can use: the system's (fontconfig) and the ones the application adds.
struct FontRegistry {
    // Adds a font file for this process only. On failure an error: the file is not a font.
    static Result<void> registerFontFile(const std::string& path);
    // Whether fontconfig resolves `family` to a face of that family (not a substitute).
    static bool hasFamily(const std::string& family);
    // The family the system font uses: "Inter", or "DejaVu Sans" when Inter is not installed.
    static const std::string& systemFamily();
    static const std::string& monospacedFamily();
    // The shared pango context (72 dpi, unhinted, fractional positions); the seam for layouts.
    static PangoContext* context();
};

}  // namespace dudodozo::platform::ui
