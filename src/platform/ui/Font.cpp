#include "platform/ui/Font.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace dudodozo::platform::ui {
namespace {

struct TextSystem {
    PangoFontMap* map = nullptr;
    PangoContext* context = nullptr;

    TextSystem() {
        map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (!map) map = pango_cairo_font_map_new();
        pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72);
        context = pango_font_map_create_context(map);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(context, 72);
        pango_context_set_round_glyph_positions(context, FALSE);
    }
};

TextSystem& textSystem() {
    static TextSystem* system = new TextSystem();  // lives as long as the process
    return *system;
}

std::string canonical(const char* s) {
    return s ? std::string(s) : std::string();
}

}  // namespace

int cssWeight(FontWeight weight) {
    switch (weight) {
        case FontWeight::ultraLight:
            return 100;
        case FontWeight::thin:
            return 200;
        case FontWeight::light:
            return 300;
        case FontWeight::regular:
            return 400;
        case FontWeight::medium:
            return 500;
        case FontWeight::semibold:
            return 600;
        case FontWeight::bold:
            return 700;
        case FontWeight::heavy:
            return 800;
        case FontWeight::black:
            return 900;
    }
    return 400;
}

// ---- FontRegistry ----

PangoContext* FontRegistry::context() {
    return textSystem().context;
}

bool FontRegistry::hasFamily(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(nullptr, pattern, objects);
    bool found = set && set->nfont > 0;
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

const std::string& FontRegistry::systemFamily() {
    static const std::string family = hasFamily("Inter") ? "Inter" : "DejaVu Sans";
    return family;
}

const std::string& FontRegistry::monospacedFamily() {
    static const std::string family =
        hasFamily("DejaVu Sans Mono") ? "DejaVu Sans Mono" : "Monospace";
    return family;
}

Result<void> FontRegistry::registerFontFile(const std::string& path) {
    int count = 0;
    FcBlanks* blanks = nullptr;
    FcPattern* probe =
        FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(path.c_str()), 0, blanks, &count);
    if (!probe) return fail(Error::other("not a font file: " + path));
    FcPatternDestroy(probe);
    if (!FcConfigAppFontAddFile(FcConfigGetCurrent(),
                                reinterpret_cast<const FcChar8*>(path.c_str())))
        return fail(Error::other("cannot add font file: " + path));
    pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(textSystem().map));
    return {};
}

// ---- Font ----

Font::Font() : family_(FontRegistry::systemFamily()) {}

Font Font::systemFont(double size, FontWeight weight) {
    Font f;
    f.size_ = size;
    f.weight_ = weight;
    return f;
}

Font Font::monospacedSystemFont(double size, FontWeight weight) {
    Font f = systemFont(size, weight);
    f.family_ = FontRegistry::monospacedFamily();
    f.fixedPitch_ = true;
    return f;
}

Font Font::monospacedDigitSystemFont(double size, FontWeight weight) {
    return systemFont(size, weight).withMonospacedDigits();
}

std::optional<Font> Font::named(const std::string& family, double size) {
    if (!FontRegistry::hasFamily(family)) return std::nullopt;
    Font f = systemFont(size);
    f.family_ = family;
    return f;
}

Font Font::withSize(double size) const {
    Font f = *this;
    f.size_ = size;
    return f;
}

Font Font::withWeight(FontWeight weight) const {
    Font f = *this;
    f.weight_ = weight;
    return f;
}

Font Font::italic() const {
    Font f = *this;
    f.italic_ = true;
    return f;
}

Font Font::withMonospacedDigits() const {
    Font f = *this;
    f.tabularDigits_ = true;
    return f;
}

Font Font::withVariation(const std::string& axis, double value) const {
    Font f = *this;
    std::erase_if(f.variations_, [&](const auto& v) { return v.first == axis; });
    f.variations_.emplace_back(axis, value);
    return f;
}

PangoFontDescription* Font::newPangoDescription() const {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, (family_ + ",DejaVu Sans").c_str());
    pango_font_description_set_absolute_size(d, size_ * PANGO_SCALE);
    pango_font_description_set_weight(d, static_cast<PangoWeight>(cssWeight(weight_)));
    pango_font_description_set_style(d, italic_ ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    if (!variations_.empty()) {
        std::string text;
        for (const auto& [axis, value] : variations_) {
            if (!text.empty()) text += ",";
            text += axis + "=" + std::to_string(value);
        }
        pango_font_description_set_variations(d, text.c_str());
    }
    return d;
}

std::string Font::pangoFeatures() const {
    return tabularDigits_ ? "tnum=1" : "";
}

namespace {

struct Metrics {
    double ascent = 0, descent = 0, capHeight = 0, xHeight = 0;
};

double inkHeight(PangoFontDescription* d, const char* text) {
    PangoLayout* layout = pango_layout_new(FontRegistry::context());
    pango_layout_set_font_description(layout, d);
    pango_layout_set_text(layout, text, -1);
    PangoRectangle ink;
    pango_layout_get_extents(layout, &ink, nullptr);
    int baseline = pango_layout_get_baseline(layout);
    g_object_unref(layout);
    return static_cast<double>(baseline - ink.y) / PANGO_SCALE;
}

const Metrics& metricsOf(const Font& font) {
    static std::map<std::string, Metrics> cache;
    PangoFontDescription* d = font.newPangoDescription();
    char* key = pango_font_description_to_string(d);
    std::string k = canonical(key);
    g_free(key);
    auto it = cache.find(k);
    if (it == cache.end()) {
        PangoFontMetrics* m = pango_context_get_metrics(FontRegistry::context(), d, nullptr);
        Metrics metrics;
        metrics.ascent = static_cast<double>(pango_font_metrics_get_ascent(m)) / PANGO_SCALE;
        metrics.descent = static_cast<double>(pango_font_metrics_get_descent(m)) / PANGO_SCALE;
        pango_font_metrics_unref(m);
        metrics.capHeight = inkHeight(d, "H");
        metrics.xHeight = inkHeight(d, "x");
        it = cache.emplace(k, metrics).first;
    }
    pango_font_description_free(d);
    return it->second;
}

}  // namespace

double Font::ascender() const {
    return metricsOf(*this).ascent;
}

double Font::descender() const {
    return -metricsOf(*this).descent;
}

double Font::capHeight() const {
    return metricsOf(*this).capHeight;
}

double Font::xHeight() const {
    return metricsOf(*this).xHeight;
}

double Font::widthOf(const std::string& text) const {
    PangoLayout* layout = pango_layout_new(FontRegistry::context());
    PangoFontDescription* d = newPangoDescription();
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    if (tabularDigits_) {
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum=1"));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

}  // namespace dudodozo::platform::ui
