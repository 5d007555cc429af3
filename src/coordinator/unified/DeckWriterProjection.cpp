#include "coordinator/unified/DeckWriterProjection.h"

#include <algorithm>
#include <vector>

#include "platform/HexText.h"
#include "platform/PathText.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace dudodozo {

using platform::Text;

namespace {

// The scalars of valid UTF-8 text.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    const std::u16string units = Text::toUtf16(text);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        out.push_back(c);
    }
    return out;
}

bool boundaryScalar(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// White space and line breaks as trimming sees them: Unicode separators, the C0 breaks and NEL.
bool trimmable(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool htmlSpace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A tag named `name` in any letter case, opening or closing, inside content.
bool holdsTag(std::string_view content, std::string_view name) {
    for (std::size_t i = content.find('<'); i != std::string_view::npos;
         i = content.find('<', i + 1)) {
        std::size_t j = i + 1;
        if (j < content.size() && content[j] == '/') ++j;
        if (j + name.size() > content.size() ||
            !equalsIgnoringASCIICase(content.substr(j, name.size()), name)) {
            continue;
        }
        const std::size_t after = j + name.size();
        if (after == content.size() || htmlSpace(content[after]) || content[after] == '/' ||
            content[after] == '>') {
            return true;
        }
    }
    return false;
}

}  // namespace

bool DeckWriterProjection::validOpaque(std::string_view text) {
    if (text.empty() || !Text::isNFC(text)) return false;
    const auto s = scalars(text);
    if (s.size() > 256 || boundaryScalar(s.front()) || boundaryScalar(s.back())) return false;
    return std::none_of(s.begin(), s.end(), [](char32_t c) { return c < 0x20; });
}

bool DeckWriterProjection::validDigest(std::string_view text) {
    return platform::isHexText(text, 64);
}

bool DeckWriterProjection::validAssetPath(std::string_view path) {
    static constexpr platform::PathRule kRule{};
    return path.starts_with("assets/") && validOpaque(path) && kRule.accepts(path);
}

bool DeckWriterProjection::validDeckStyle(std::string_view css) {
    if (css.size() > 262144) return false;
    return Text::fold(css, platform::FoldOptions::caseInsensitive).find("</style") ==
           std::string::npos;
}

bool DeckWriterProjection::validDeckTitle(std::string_view title) {
    if (title.empty() || !Text::isValidUtf8(title) || Text::utf16Length(title) > 200) return false;
    const auto s = scalars(title);
    if (trimmable(s.front()) || trimmable(s.back())) return false;
    return std::none_of(s.begin(), s.end(), [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    });
}

bool DeckWriterProjection::validCurrentSectionAtom(std::string_view stableID,
                                                   std::string_view html) {
    if (!validOpaque(stableID) || html.empty()) return false;
    std::size_t first = 0, last = html.size();
    while (first < last && htmlSpace(html[first]))
        ++first;
    while (last > first && htmlSpace(html[last - 1]))
        --last;
    const std::string_view atom = html.substr(first, last - first);
    constexpr std::string_view open = "<section", close = "</section>";
    if (atom.size() < open.size() + close.size() || !atom.starts_with(open)) return false;
    const char next = atom[open.size()];
    if (!htmlSpace(next) && next != '/' && next != '>') return false;

    std::size_t tagEnd = std::string_view::npos;
    char quote = 0;
    for (std::size_t i = open.size(); i < atom.size(); ++i) {
        const char c = atom[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            return false;
        } else if (c == '>') {
            tagEnd = i;
            break;
        }
    }
    if (tagEnd == std::string_view::npos) return false;

    int dataIDs = 0;
    std::size_t i = open.size();
    while (i < tagEnd) {
        if (!htmlSpace(atom[i])) return false;  // every attribute follows white space
        while (i < tagEnd && htmlSpace(atom[i]))
            ++i;
        if (i == tagEnd) break;
        const std::size_t nameStart = i;
        while (i < tagEnd && !htmlSpace(atom[i]) && atom[i] != '=')
            ++i;
        const std::string_view name = atom.substr(nameStart, i - nameStart);
        if (name.empty() || name.find_first_of("\"'/<") != std::string_view::npos) return false;
        std::size_t j = i;
        while (j < tagEnd && htmlSpace(atom[j]))
            ++j;
        std::optional<std::string_view> value;
        if (j < tagEnd && atom[j] == '=') {
            ++j;
            while (j < tagEnd && htmlSpace(atom[j]))
                ++j;
            if (j >= tagEnd || (atom[j] != '"' && atom[j] != '\'')) return false;
            const std::size_t valueEnd = atom.find(atom[j], j + 1);
            if (valueEnd == std::string_view::npos || valueEnd > tagEnd) return false;
            value = atom.substr(j + 1, valueEnd - j - 1);
            i = valueEnd + 1;
        }
        if (equalsIgnoringASCIICase(name, "data-id")) {
            if (!value || *value != stableID) return false;
            ++dataIDs;
        }
    }
    if (dataIDs != 1) return false;
    const std::size_t closing = atom.find(close, tagEnd + 1);
    if (closing == std::string_view::npos || closing + close.size() != atom.size()) return false;
    const std::string_view content = atom.substr(tagEnd + 1, closing - tagEnd - 1);
    return !holdsTag(content, "section") && !holdsTag(content, "script");
}

std::optional<std::map<std::string, std::string>> DeckWriterProjection::ownedNoteBlocks(
    const std::optional<std::string>& text) {
    std::map<std::string, std::string> blocks;
    if (!text) return blocks;
    static const auto heading = platform::Regex::compile("(?:\\A|(?<=[\\r\\n]))###[ \\t]+");
    static const auto marker = platform::Regex::compile("<!--\\s*id:\\s*([a-z0-9\\-]+)\\s*-->");
    if (!heading || !marker) return std::nullopt;
    auto headings = heading->allMatches(*text);
    auto markers = marker->allMatches(*text);
    if (!headings || !markers) return std::nullopt;
    std::vector<std::size_t> starts;
    for (const auto& h : *headings)
        starts.push_back(h.range().offset);
    auto claim = [&](const std::string& id, std::size_t from, std::size_t to) {
        if (!validOpaque(id) || blocks.contains(id)) return false;
        blocks[id] = text->substr(from, to - from);
        return true;
    };
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t from = starts[k],
                          to = k + 1 < starts.size() ? starts[k + 1] : text->size();
        std::optional<std::string> owner;
        int count = 0;
        for (const auto& m : *markers) {
            if (m.range().offset >= from && m.range().offset < to) {
                ++count;
                owner = std::string(*m.groupText(*text, 1));
            }
        }
        if (count >= 2) return std::nullopt;
        if (count == 1 && !claim(*owner, from, to)) return std::nullopt;
    }
    const std::size_t firstHeading = starts.empty() ? text->size() : starts.front();
    for (std::size_t k = 0; k < markers->size(); ++k) {
        const auto& m = (*markers)[k];
        if (m.range().offset >= firstHeading) break;
        std::size_t to = firstHeading;
        if (k + 1 < markers->size()) to = std::min(to, (*markers)[k + 1].range().offset);
        if (!claim(std::string(*m.groupText(*text, 1)), m.range().offset, to)) return std::nullopt;
    }
    return blocks;
}

bool DeckWriterProjection::notesBecomeUnreadable(const std::optional<std::string>& before,
                                                 const std::optional<std::string>& after) {
    return ownedNoteBlocks(before).has_value() && !ownedNoteBlocks(after).has_value();
}

std::optional<platform::Json> DeckWriterProjection::losslessObject(std::string_view text) {
    if (text.size() > 32 * platform::kMiB) return std::nullopt;
    auto parsed = platform::parseJson(text, {.strict = true});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace dudodozo
