// AttributedString: text with attributes over ranges, its measurement and its drawing.
//
// Ranges are NSRange's: UTF-16 code unit offsets into the text, which is kept as UTF-8. A range
// that ends inside a surrogate pair or past the end is clamped to the nearest whole characters.
//
// Measurement and drawing share one layout (pango at 72 dpi, unhinted, see Font.h), so the width
// measured is the width drawn. Colours resolve against the current drawing appearance when the
// text is drawn. Paragraph attributes come from the first character, as AppKit does for a
// one-paragraph label.
//
// Used from the interface's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"
#include "platform/ui/Geometry.h"

typedef struct _PangoLayout PangoLayout;

namespace dudodozo::platform::ui {

class GraphicsContext;

// A range of UTF-16 code units.
struct Range {
    std::size_t location = 0;
    std::size_t length = 0;
    std::size_t max() const { return location + length; }
    bool contains(std::size_t index) const { return index >= location && index < max(); }
    bool operator==(const Range&) const = default;
};

enum class TextAlignment { natural, left, center, right, justified };
enum class LineBreakMode {
    byWordWrapping,
    byCharWrapping,
    byClipping,
    byTruncatingHead,
    byTruncatingTail,
    byTruncatingMiddle
};
enum class UnderlineStyle { none, single, thick, doubleLine };

struct ParagraphStyle {
    TextAlignment alignment = TextAlignment::natural;
    LineBreakMode lineBreakMode = LineBreakMode::byWordWrapping;
    double lineSpacing = 0;
    double minimumLineHeight = 0;
    double maximumLineHeight = 0;
    double firstLineHeadIndent = 0;
    double headIndent = 0;
    bool operator==(const ParagraphStyle&) const = default;
};

struct TextAttributes {
    std::optional<Font> font = std::nullopt;
    std::optional<Color> foregroundColor = std::nullopt;
    std::optional<Color> backgroundColor = std::nullopt;
    std::optional<ParagraphStyle> paragraphStyle = std::nullopt;
    UnderlineStyle underlineStyle = UnderlineStyle::none;
    bool strikethrough = false;
    std::optional<double> kern = std::nullopt;
    double baselineOffset = 0;
    std::optional<std::string> link = std::nullopt;

    // Fields set in `other` replace these.
    void merge(const TextAttributes& other);
    bool operator==(const TextAttributes&) const = default;
};

class AttributedString {
  public:
    AttributedString() = default;
    explicit AttributedString(std::string text, TextAttributes attributes = {});

    const std::string& string() const { return text_; }
    // Length in UTF-16 code units.
    std::size_t length() const;

    void append(const AttributedString& other);
    void append(const std::string& text, const TextAttributes& attributes = {});
    // Sets the attributes that `attributes` carries over `range`, keeping the others.
    void addAttributes(const TextAttributes& attributes, Range range);
    // Replaces every attribute over `range`.
    void setAttributes(const TextAttributes& attributes, Range range);
    // The attributes at `index` (UTF-16); `effective` receives the run's range.
    TextAttributes attributes(std::size_t index, Range* effective = nullptr) const;
    // Replaces the characters of `range` by `text`, which takes the attributes of the first
    // replaced character (or of the character before an insertion).
    void replaceCharacters(Range range, const std::string& text);
    AttributedString attributedSubstring(Range range) const;

    // The size of the text laid out without a width limit (lines break at newlines only).
    Size size() const;
    // The rectangle the text takes laid out in `width` (0: no limit), origin at zero; with a
    // truncating or clipping line break mode it keeps one line per paragraph.
    Rect boundingRect(double width) const;

    // Draws the text upright in the current context: at `point` (the top left in a flipped
    // space, the bottom left in an unflipped one), or inside `rect`, wrapped to its width and
    // clipped to it, from its top.
    void draw(Point point, GraphicsContext* context = nullptr) const;
    void draw(const Rect& rect, GraphicsContext* context = nullptr) const;

    // Caret and hit geometry in the laid-out text (width as in boundingRect), in a space whose
    // origin is the text's top left and whose y grows downward: the caret before a UTF-16
    // offset, the offset nearest a point, the rectangles covering a range.
    Rect caretRect(std::size_t utf16, double width) const;
    std::size_t characterIndex(Point point, double width) const;
    std::vector<Rect> selectionRects(Range range, double width) const;

    // A pango layout of the text (caller unrefs); width <= 0 for no limit. The seam for text
    // engines that need caret and hit positions.
    PangoLayout* newPangoLayout(double width) const;
    // The UTF-8 byte offset of a UTF-16 offset, clamped to the text.
    std::size_t byteOffset(std::size_t utf16) const;
    std::size_t utf16Offset(std::size_t byteOffset) const;

  private:
    struct Run {
        std::size_t start;  // byte offset
        TextAttributes attributes;
    };
    std::size_t runIndexAt(std::size_t byte) const;
    void splitAt(std::size_t byte);
    void coalesce();

    std::string text_;
    std::vector<Run> runs_;  // sorted by start; the first starts at 0 when the text is not empty
};

// Draws a layout upright with its top left at `topLeft`; leaves no current point behind.
void drawPangoLayout(GraphicsContext& context, PangoLayout* layout, Point topLeft);

}  // namespace dudodozo::platform::ui
