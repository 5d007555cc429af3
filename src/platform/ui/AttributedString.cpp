#include "platform/ui/AttributedString.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>

#include "platform/Text.h"
#include "platform/ui/GraphicsContext.h"

namespace dudodozo::platform::ui {
namespace {

const Font& defaultFont() {
    static const Font font = Font::systemFont(12);
    return font;
}

guint16 channel(double v) {
    return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5);
}

void insert(PangoAttrList* list, PangoAttribute* attr, std::size_t start, std::size_t end) {
    attr->start_index = static_cast<guint>(start);
    attr->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, attr);
}

}  // namespace

void TextAttributes::merge(const TextAttributes& o) {
    if (o.font) font = o.font;
    if (o.foregroundColor) foregroundColor = o.foregroundColor;
    if (o.backgroundColor) backgroundColor = o.backgroundColor;
    if (o.paragraphStyle) paragraphStyle = o.paragraphStyle;
    if (o.underlineStyle != UnderlineStyle::none) underlineStyle = o.underlineStyle;
    if (o.strikethrough) strikethrough = true;
    if (o.kern) kern = o.kern;
    if (o.baselineOffset != 0) baselineOffset = o.baselineOffset;
    if (o.link) link = o.link;
}

AttributedString::AttributedString(std::string text, TextAttributes attributes)
    : text_(std::move(text)) {
    if (!text_.empty()) runs_.push_back({0, std::move(attributes)});
}

std::size_t AttributedString::length() const {
    return Text::utf16Length(text_);
}

std::size_t AttributedString::byteOffset(std::size_t utf16) const {
    std::size_t u = std::min(utf16, length());
    for (;; --u) {
        if (auto b = Text::byteOffset(text_, u)) return *b;
        if (u == 0) return 0;
    }
}

std::size_t AttributedString::utf16Offset(std::size_t byte) const {
    byte = std::min(byte, text_.size());
    while (byte > 0) {
        if (auto u = Text::utf16Offset(text_, byte)) return *u;
        --byte;
    }
    return 0;
}

std::size_t AttributedString::runIndexAt(std::size_t byte) const {
    std::size_t index = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i)
        if (runs_[i].start <= byte) index = i;
    return index;
}

void AttributedString::splitAt(std::size_t byte) {
    if (byte == 0 || byte >= text_.size() || runs_.empty()) return;
    std::size_t i = runIndexAt(byte);
    if (runs_[i].start == byte) return;
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                 Run{byte, runs_[i].attributes});
}

void AttributedString::coalesce() {
    std::vector<Run> merged;
    for (auto& run : runs_) {
        if (run.start >= text_.size() && !text_.empty()) continue;
        if (!merged.empty() && merged.back().attributes == run.attributes) continue;
        if (!merged.empty() && merged.back().start == run.start) {
            merged.back() = run;
            continue;
        }
        merged.push_back(run);
    }
    if (text_.empty()) merged.clear();
    runs_ = std::move(merged);
}

void AttributedString::append(const AttributedString& other) {
    std::size_t base = text_.size();
    text_ += other.text_;
    for (const auto& run : other.runs_)
        runs_.push_back({base + run.start, run.attributes});
    coalesce();
}

void AttributedString::append(const std::string& text, const TextAttributes& attributes) {
    append(AttributedString(text, attributes));
}

void AttributedString::addAttributes(const TextAttributes& attributes, Range range) {
    std::size_t b0 = byteOffset(range.location), b1 = byteOffset(range.max());
    if (b1 <= b0) return;
    splitAt(b0);
    splitAt(b1);
    for (auto& run : runs_)
        if (run.start >= b0 && run.start < b1) run.attributes.merge(attributes);
    coalesce();
}

void AttributedString::setAttributes(const TextAttributes& attributes, Range range) {
    std::size_t b0 = byteOffset(range.location), b1 = byteOffset(range.max());
    if (b1 <= b0) return;
    splitAt(b0);
    splitAt(b1);
    for (auto& run : runs_)
        if (run.start >= b0 && run.start < b1) run.attributes = attributes;
    coalesce();
}

TextAttributes AttributedString::attributes(std::size_t index, Range* effective) const {
    if (runs_.empty()) {
        if (effective) *effective = Range{0, length()};
        return {};
    }
    std::size_t byte = byteOffset(index);
    std::size_t i = runIndexAt(std::min(byte, text_.size() - 1));
    if (effective) {
        std::size_t end = i + 1 < runs_.size() ? runs_[i + 1].start : text_.size();
        std::size_t u0 = utf16Offset(runs_[i].start), u1 = utf16Offset(end);
        *effective = Range{u0, u1 - u0};
    }
    return runs_[i].attributes;
}

void AttributedString::replaceCharacters(Range range, const std::string& text) {
    std::size_t b0 = byteOffset(range.location), b1 = byteOffset(range.max());
    if (b1 < b0) b1 = b0;
    TextAttributes attrs;
    if (!runs_.empty())
        attrs = runs_[runIndexAt(b0 > 0 && b0 == b1 ? b0 - 1 : std::min(b0, text_.size() - 1))]
                    .attributes;
    std::vector<Run> next;
    long delta = static_cast<long>(text.size()) - static_cast<long>(b1 - b0);
    for (const auto& run : runs_) {
        std::size_t end = &run == &runs_.back() ? text_.size() : (&run + 1)->start;
        if (end <= b0) {
            next.push_back(run);
        } else if (run.start >= b1) {
            next.push_back(
                {static_cast<std::size_t>(static_cast<long>(run.start) + delta), run.attributes});
        } else if (run.start < b0) {
            next.push_back(run);
        }
    }
    text_.replace(b0, b1 - b0, text);
    if (!text.empty()) {
        next.push_back({b0, attrs});
        // The run after the insertion restarts where the inserted text ends.
        std::size_t after = b0 + text.size();
        if (after < text_.size()) {
            bool starts = std::any_of(next.begin(), next.end(),
                                      [&](const Run& r) { return r.start == after; });
            if (!starts) {
                std::size_t i = runIndexAt(b1);
                if (i < runs_.size()) next.push_back({after, runs_[i].attributes});
            }
        }
    }
    std::stable_sort(next.begin(), next.end(),
                     [](const Run& a, const Run& b) { return a.start < b.start; });
    runs_ = std::move(next);
    if (!runs_.empty()) runs_.front().start = 0;
    coalesce();
}

AttributedString AttributedString::attributedSubstring(Range range) const {
    std::size_t b0 = byteOffset(range.location), b1 = byteOffset(range.max());
    AttributedString out;
    if (b1 <= b0) return out;
    out.text_ = text_.substr(b0, b1 - b0);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        std::size_t start = runs_[i].start,
                    end = i + 1 < runs_.size() ? runs_[i + 1].start : text_.size();
        if (end <= b0 || start >= b1) continue;
        out.runs_.push_back({std::max(start, b0) - b0, runs_[i].attributes});
    }
    out.coalesce();
    return out;
}

PangoLayout* AttributedString::newPangoLayout(double width) const {
    PangoLayout* layout = pango_layout_new(FontRegistry::context());
    pango_layout_set_text(layout, text_.c_str(), static_cast<int>(text_.size()));
    TextAttributes first = runs_.empty() ? TextAttributes{} : runs_.front().attributes;
    const Font& baseFont = first.font ? *first.font : defaultFont();
    PangoFontDescription* baseDesc = baseFont.newPangoDescription();
    pango_layout_set_font_description(layout, baseDesc);
    pango_font_description_free(baseDesc);

    PangoAttrList* list = pango_attr_list_new();
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const TextAttributes& a = runs_[i].attributes;
        std::size_t s = runs_[i].start,
                    e = i + 1 < runs_.size() ? runs_[i + 1].start : text_.size();
        const Font& font = a.font ? *a.font : defaultFont();
        PangoFontDescription* d = font.newPangoDescription();
        insert(list, pango_attr_font_desc_new(d), s, e);
        pango_font_description_free(d);
        if (font.hasMonospacedDigits()) insert(list, pango_attr_font_features_new("tnum=1"), s, e);
        Rgba fg = (a.foregroundColor ? *a.foregroundColor : Color::black()).cgColor();
        insert(list,
               pango_attr_foreground_new(channel(fg.red), channel(fg.green), channel(fg.blue)), s,
               e);
        insert(list, pango_attr_foreground_alpha_new(channel(fg.alpha)), s, e);
        if (a.backgroundColor) {
            Rgba bg = a.backgroundColor->cgColor();
            insert(list,
                   pango_attr_background_new(channel(bg.red), channel(bg.green), channel(bg.blue)),
                   s, e);
            insert(list, pango_attr_background_alpha_new(channel(bg.alpha)), s, e);
        }
        if (a.underlineStyle != UnderlineStyle::none) {
            PangoUnderline u = a.underlineStyle == UnderlineStyle::doubleLine
                                   ? PANGO_UNDERLINE_DOUBLE
                                   : PANGO_UNDERLINE_SINGLE;
            insert(list, pango_attr_underline_new(u), s, e);
        }
        if (a.strikethrough) insert(list, pango_attr_strikethrough_new(TRUE), s, e);
        if (a.kern)
            insert(list, pango_attr_letter_spacing_new(static_cast<int>(*a.kern * PANGO_SCALE)), s,
                   e);
        if (a.baselineOffset != 0)
            insert(list, pango_attr_rise_new(static_cast<int>(a.baselineOffset * PANGO_SCALE)), s,
                   e);
        if (a.paragraphStyle) {
            const auto& p = *a.paragraphStyle;
            if (p.minimumLineHeight > 0 || p.maximumLineHeight > 0) {
                double h = p.maximumLineHeight > 0 ? p.maximumLineHeight : p.minimumLineHeight;
                if (p.minimumLineHeight > 0) h = std::max(h, p.minimumLineHeight);
                insert(list, pango_attr_line_height_new_absolute(static_cast<int>(h * PANGO_SCALE)),
                       s, e);
            }
        }
    }
    pango_layout_set_attributes(layout, list);
    pango_attr_list_unref(list);

    ParagraphStyle p = first.paragraphStyle.value_or(ParagraphStyle{});
    switch (p.alignment) {
        case TextAlignment::center:
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
            break;
        case TextAlignment::right:
            pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
            break;
        case TextAlignment::justified:
            pango_layout_set_justify(layout, TRUE);
            break;
        default:
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
            break;
    }
    pango_layout_set_spacing(layout, static_cast<int>(p.lineSpacing * PANGO_SCALE));
    if (p.firstLineHeadIndent != p.headIndent)
        pango_layout_set_indent(
            layout, static_cast<int>((p.firstLineHeadIndent - p.headIndent) * PANGO_SCALE));
    if (width > 0) {
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
        switch (p.lineBreakMode) {
            case LineBreakMode::byWordWrapping:
                pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
                break;
            case LineBreakMode::byCharWrapping:
                pango_layout_set_wrap(layout, PANGO_WRAP_CHAR);
                break;
            case LineBreakMode::byClipping:
                pango_layout_set_width(layout, -1);
                break;
            case LineBreakMode::byTruncatingHead:
                pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_START);
                break;
            case LineBreakMode::byTruncatingTail:
                pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
                break;
            case LineBreakMode::byTruncatingMiddle:
                pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
                break;
        }
    }
    return layout;
}

Size AttributedString::size() const {
    PangoLayout* layout = newPangoLayout(0);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return {static_cast<double>(logical.width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
}

Rect AttributedString::boundingRect(double width) const {
    PangoLayout* layout = newPangoLayout(width);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    double w = static_cast<double>(logical.width) / PANGO_SCALE;
    if (width > 0) w = std::min(w, width);
    return {0, 0, w, static_cast<double>(logical.height) / PANGO_SCALE};
}

Rect AttributedString::caretRect(std::size_t utf16, double width) const {
    PangoLayout* layout = newPangoLayout(width);
    PangoRectangle strong;
    pango_layout_get_cursor_pos(layout, static_cast<int>(byteOffset(utf16)), &strong, nullptr);
    if (text_.empty()) {
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        strong.height = logical.height;
    }
    g_object_unref(layout);
    return {static_cast<double>(strong.x) / PANGO_SCALE,
            static_cast<double>(strong.y) / PANGO_SCALE, 1,
            static_cast<double>(strong.height) / PANGO_SCALE};
}

std::size_t AttributedString::characterIndex(Point point, double width) const {
    PangoLayout* layout = newPangoLayout(width);
    int index = 0, trailing = 0;
    pango_layout_xy_to_index(layout, static_cast<int>(point.x * PANGO_SCALE),
                             static_cast<int>(point.y * PANGO_SCALE), &index, &trailing);
    const char* text = pango_layout_get_text(layout);
    const char* at = text + index;
    for (int i = 0; i < trailing && *at; ++i)
        at = g_utf8_next_char(at);
    std::size_t byte = static_cast<std::size_t>(at - text);
    g_object_unref(layout);
    return utf16Offset(byte);
}

std::vector<Rect> AttributedString::selectionRects(Range range, double width) const {
    std::vector<Rect> out;
    if (range.length == 0) return out;
    PangoLayout* layout = newPangoLayout(width);
    int start = static_cast<int>(byteOffset(range.location)),
        end = static_cast<int>(byteOffset(range.max()));
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        int lineStart = line->start_index, lineEnd = line->start_index + line->length;
        int s = std::max(start, lineStart), e = std::min(end, lineEnd);
        if (s > e || (s == e && !(start <= lineEnd && end > lineEnd))) continue;
        PangoRectangle lineRect;
        pango_layout_iter_get_line_extents(iter, nullptr, &lineRect);
        int* ranges = nullptr;
        int count = 0;
        pango_layout_line_get_x_ranges(line, s, e, &ranges, &count);
        for (int i = 0; i < count; ++i) {
            double x0 = static_cast<double>(ranges[2 * i]) / PANGO_SCALE,
                   x1 = static_cast<double>(ranges[2 * i + 1]) / PANGO_SCALE;
            out.push_back({x0, static_cast<double>(lineRect.y) / PANGO_SCALE, x1 - x0,
                           static_cast<double>(lineRect.height) / PANGO_SCALE});
        }
        g_free(ranges);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    g_object_unref(layout);
    return out;
}

void drawPangoLayout(GraphicsContext& g, PangoLayout* layout, Point topLeft) {
    cairo_t* cr = g.cairo();
    bool flipped = g.isFlipped();
    cairo_save(cr);
    cairo_new_path(cr);
    cairo_translate(cr, topLeft.x, topLeft.y);
    if (!flipped) cairo_scale(cr, 1, -1);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, layout);
    cairo_new_path(cr);
    cairo_restore(cr);
}

void AttributedString::draw(Point point, GraphicsContext* context) const {
    GraphicsContext* g = context ? context : GraphicsContext::current();
    if (!g || text_.empty()) return;
    PangoLayout* layout = newPangoLayout(0);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    double h = static_cast<double>(logical.height) / PANGO_SCALE;
    Point topLeft = g->isFlipped() ? point : Point{point.x, point.y + h};
    drawPangoLayout(*g, layout, topLeft);
    g_object_unref(layout);
}

void AttributedString::draw(const Rect& rect, GraphicsContext* context) const {
    GraphicsContext* g = context ? context : GraphicsContext::current();
    if (!g || text_.empty()) return;
    PangoLayout* layout = newPangoLayout(rect.width());
    g->saveGraphicsState();
    g->clip(rect);
    Point topLeft = g->isFlipped() ? rect.origin : Point{rect.minX(), rect.maxY()};
    drawPangoLayout(*g, layout, topLeft);
    g->restoreGraphicsState();
    g_object_unref(layout);
}

}  // namespace dudodozo::platform::ui
