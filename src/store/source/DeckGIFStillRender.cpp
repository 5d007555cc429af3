// DeckGIF::stillRender: a small tokenizer of its own over the page's UTF-8 bytes (not an HTML
// parser) finds the GIFs a page loads as pictures and replaces exactly those references.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/Base64.h"
#include "platform/Text.h"
#include "store/source/DeckGIF.h"

namespace dudodozo {
namespace {

bool space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool lineSpace(char c) {
    return space(c) || c == '\v';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (at + prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != prefix[i]) return false;
    }
    return true;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        if (startsWithIgnoringCase(text, i, needle)) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && lineSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && lineSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string repaired(std::string text) {
    if (platform::Text::isValidUtf8(text)) return text;
    return platform::Text::fromUtf16(platform::Text::toUtf16(text));
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = lower(c);
            return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!platform::Text::isValidUtf8(out)) return std::nullopt;
    return out;
}

struct Edit {
    std::size_t start, end;
    std::string text;
};

class StillRender {
  public:
    StillRender(std::string_view page, std::int64_t limit, const DeckGIF::Reader& read)
        : page_(page), limit_(limit), read_(read) {}

    std::string run() {
        if (!containsIgnoringCase(page_, ".gif") &&
            page_.find("R0lGOD") == std::string_view::npos) {
            return std::string(page_);
        }
        tokenize();
        if (edits_.empty()) return std::string(page_);
        std::sort(edits_.begin(), edits_.end(),
                  [](const Edit& a, const Edit& b) { return a.start < b.start; });
        std::string out;
        std::size_t cursor = 0;
        for (const auto& e : edits_) {
            out.append(page_.substr(cursor, e.start - cursor));
            out += e.text;
            cursor = e.end;
        }
        out.append(page_.substr(cursor));
        return repaired(std::move(out));
    }

  private:
    // Algorithm 2: one reference.
    std::optional<std::string> still(std::string_view raw) {
        const std::string_view text = trimmed(raw);
        std::string key;
        std::optional<platform::Bytes> bytes;
        if (startsWithIgnoringCase(text, 0, "data:")) {
            const auto comma = text.find(',');
            if (comma == std::string_view::npos) return std::nullopt;
            const std::string_view header = text.substr(0, comma);
            if (header.size() < 7 || !startsWithIgnoringCase(header, header.size() - 7, ";base64"))
                return std::nullopt;
            std::string_view payload = text.substr(comma + 1);
            while (!payload.empty() && lineSpace(payload.front()))
                payload.remove_prefix(1);
            const std::int64_t L = 4 * ((limit_ + 2) / 3);
            if (!payload.starts_with("R0lGOD") ||
                static_cast<std::int64_t>(payload.size()) > L + L / 8 + 4) {
                return std::nullopt;
            }
            key = std::string(text);
            if (auto memo = remembered(key)) return *memo;
            if (refused_.contains(key)) return std::nullopt;
            bytes = platform::base64::decodeIgnoringUnknown(payload);
        } else {
            std::string_view path = text.substr(0, text.find_first_of("?#"));
            while (path.starts_with("./"))
                path.remove_prefix(2);
            if (path.size() < 4 || !startsWithIgnoringCase(path, path.size() - 4, ".gif"))
                return std::nullopt;
            auto decoded = percentDecoded(path);
            if (!decoded || decoded->starts_with("/") || decoded->find(':') != std::string::npos)
                return std::nullopt;
            key = "file:" + *decoded;
            if (auto memo = remembered(key)) return *memo;
            if (refused_.contains(key)) return std::nullopt;
            bytes = read_(*decoded);
        }
        if (!bytes) {
            refused_.insert(key);
            return std::nullopt;
        }
        auto png = DeckGIF::still(*bytes, limit_);
        if (!png) {
            refused_.insert(key);
            return std::nullopt;
        }
        std::string url = "data:image/png;base64," + platform::base64::encode(*png);
        memo_[key] = url;
        return url;
    }

    std::optional<std::string> remembered(const std::string& key) const {
        auto found = memo_.find(key);
        if (found == memo_.end()) return std::nullopt;
        return found->second;
    }

    // Algorithm 3: a srcset value.
    std::optional<std::string> stillSet(std::string_view value) {
        std::vector<std::string> candidates;
        bool replaced = false;
        std::size_t i = 0;
        while (true) {
            while (i < value.size() && (lineSpace(value[i]) || value[i] == ','))
                ++i;
            if (i >= value.size()) break;
            std::size_t urlEnd = i;
            while (urlEnd < value.size() && !lineSpace(value[urlEnd]))
                ++urlEnd;
            std::string_view url = value.substr(i, urlEnd - i);
            std::string_view descriptor;
            i = urlEnd;
            if (url.ends_with(',')) {
                while (url.ends_with(','))
                    url.remove_suffix(1);
            } else {
                const std::size_t from = i;
                int depth = 0;
                while (i < value.size()) {
                    const char c = value[i];
                    if (c == '(')
                        ++depth;
                    else if (c == ')')
                        --depth;
                    else if (c == ',' && depth < 1)
                        break;
                    ++i;
                }
                descriptor = value.substr(from, i - from);
                if (i < value.size()) ++i;  // the comma that ended the candidate
            }
            std::string candidate;
            if (auto replacement = still(url)) {
                candidate = *replacement;
                replaced = true;
            } else {
                candidate = std::string(url);
            }
            descriptor = trimmed(descriptor);
            if (!descriptor.empty()) candidate += " " + std::string(descriptor);
            candidates.push_back(std::move(candidate));
        }
        if (!replaced) return std::nullopt;
        std::string out;
        for (std::size_t k = 0; k < candidates.size(); ++k)
            out += (k ? ", " : "") + candidates[k];
        return out;
    }

    // The end of a CSS string opening at `at` (after its closing quote, or the end).
    static std::size_t stringEnd(std::string_view css, std::size_t at, std::size_t to) {
        const char quote = css[at];
        for (std::size_t i = at + 1; i < to; ++i) {
            if (css[i] == '\\')
                ++i;
            else if (css[i] == quote)
                return i + 1;
        }
        return to;
    }

    // Algorithm 4: the url(...) references of css[from, to), as edits of css.
    std::vector<Edit> cssEdits(std::string_view css, std::size_t from, std::size_t to) {
        std::vector<Edit> edits;
        std::size_t i = from;
        auto nameByte = [](unsigned char c) {
            return letter(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c >= 0x80;
        };
        while (i < to) {
            const char c = css[i];
            if (c == '"' || c == '\'') {
                i = stringEnd(css, i, to);
            } else if (c == '/' && i + 1 < to && css[i + 1] == '*') {
                const auto close = css.find("*/", i + 2);
                i = close == std::string_view::npos || close + 2 > to ? to : close + 2;
            } else if (startsWithIgnoringCase(css.substr(0, to), i, "url(") &&
                       !(i > 0 && nameByte(static_cast<unsigned char>(css[i - 1])))) {
                std::size_t j = i + 4;
                while (j < to && space(css[j]))
                    ++j;
                std::size_t valueStart = j, valueEnd, resume;
                if (j < to && (css[j] == '"' || css[j] == '\'')) {
                    const char quote = css[j];
                    std::size_t q = j + 1;
                    bool closed = false;
                    while (q < to) {
                        if (css[q] == '\\') {
                            q += 2;
                        } else if (css[q] == quote) {
                            closed = true;
                            break;
                        } else {
                            ++q;
                        }
                    }
                    valueStart = j + 1;
                    valueEnd = closed ? q : to;
                    resume = closed ? q + 1 : to;
                } else {
                    valueEnd = j;
                    while (valueEnd < to && !space(css[valueEnd]) && css[valueEnd] != '"' &&
                           css[valueEnd] != '\'' && css[valueEnd] != ')') {
                        ++valueEnd;
                    }
                    resume = valueEnd;
                }
                if (auto replacement = still(
                        repaired(std::string(css.substr(valueStart, valueEnd - valueStart))))) {
                    edits.push_back({valueStart, valueEnd, *replacement});
                }
                i = std::max(resume, i + 4);
            } else {
                ++i;
            }
        }
        return edits;
    }

    // Algorithm 6: a style attribute's value [from, to), entities decoded for the CSS scan.
    std::optional<std::string> styleAttribute(std::size_t from, std::size_t to) {
        std::string decoded;
        std::vector<std::pair<std::size_t, std::size_t>> origin;  // page range of each decoded byte
        auto emit = [&](const std::string& bytes, std::size_t s, std::size_t e) {
            for (char b : bytes) {
                decoded += b;
                origin.emplace_back(s, e);
            }
        };
        std::size_t i = from;
        while (i < to) {
            if (page_[i] != '&' || to - i < 3) {
                emit(std::string(1, page_[i]), i, i + 1);
                ++i;
                continue;
            }
            if (page_[i + 1] == '#') {
                const bool hexadecimal = page_[i + 2] == 'x' || page_[i + 2] == 'X';
                std::size_t j = i + (hexadecimal ? 3 : 2), digits = 0;
                std::uint64_t value = 0;
                while (j < to && digits < 8) {
                    const char c = page_[j];
                    int d = -1;
                    if (c >= '0' && c <= '9')
                        d = c - '0';
                    else if (hexadecimal && lower(c) >= 'a' && lower(c) <= 'f')
                        d = lower(c) - 'a' + 10;
                    if (d < 0) break;
                    value = value * (hexadecimal ? 16 : 10) + static_cast<std::uint64_t>(d);
                    ++digits;
                    ++j;
                }
                if (digits == 0) {
                    emit("&", i, i + 1);
                    ++i;
                    continue;
                }
                if (j < to && page_[j] == ';') ++j;
                if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
                    value = 0xFFFD;
                emit(platform::Text::fromUtf16(
                         value > 0xFFFF ? std::u16string{static_cast<char16_t>(
                                                             0xD800 + ((value - 0x10000) >> 10)),
                                                         static_cast<char16_t>(
                                                             0xDC00 + ((value - 0x10000) & 0x3FF))}
                                        : std::u16string(1, static_cast<char16_t>(value))),
                     i, j);
                i = j;
                continue;
            }
            static const std::pair<std::string_view, std::string_view> named[] = {
                {"quot;", "\""}, {"apos;", "'"}, {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}};
            bool matched = false;
            for (const auto& [name, text] : named) {
                if (i + 1 + name.size() <= to && page_.substr(i + 1, name.size()) == name) {
                    emit(std::string(text), i, i + 1 + name.size());
                    i += 1 + name.size();
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                emit("&", i, i + 1);
                ++i;
            }
        }
        auto edits = cssEdits(decoded, 0, decoded.size());
        if (edits.empty()) return std::nullopt;
        std::string out;
        std::size_t cursor = from;
        for (const auto& e : edits) {
            const std::size_t start = origin[e.start].first, end = origin[e.end - 1].second;
            out.append(page_.substr(cursor, start - cursor));
            out += e.text;
            cursor = end;
        }
        out.append(page_.substr(cursor, to - cursor));
        return out;
    }

    // Algorithm 7: an attribute value replaced by text.
    void replaceValue(std::size_t from, std::size_t to, bool quoted, const std::string& text) {
        if (quoted) {
            edits_.push_back({from, to, text});
            return;
        }
        const bool doubleQuote = text.find('"') != std::string::npos,
                   singleQuote = text.find('\'') != std::string::npos;
        if (doubleQuote && !singleQuote) {
            edits_.push_back({from, to, "'" + text + "'"});
        } else if (doubleQuote) {
            std::string escaped;
            for (char c : text)
                escaped += c == '"' ? std::string("&quot;") : std::string(1, c);
            edits_.push_back({from, to, "\"" + escaped + "\""});
        } else {
            edits_.push_back({from, to, "\"" + text + "\""});
        }
    }

    static bool pictureAttribute(const std::string& tag, const std::string& name) {
        if (tag == "img" || tag == "source") return name == "src" || name == "srcset";
        if (tag == "input") return name == "src";
        if (tag == "video") return name == "poster";
        if (tag == "image" || tag == "feimage") return name == "href" || name == "xlink:href";
        return false;
    }

    // Algorithm 5: the page tokenizer.
    void tokenize() {
        const std::string_view p = page_;
        std::size_t i = 0;
        int svgDepth = 0;
        auto after = [&](std::string_view what, std::size_t from) {
            const auto at = p.find(what, from);
            return at == std::string_view::npos ? p.size() : at + what.size();
        };
        while (i < p.size()) {
            if (p[i] != '<') {
                ++i;
                continue;
            }
            if (p.substr(i, 4) == "<!--") {
                i = after("-->", i + 4);
                continue;
            }
            if (i + 1 < p.size() && (p[i + 1] == '!' || p[i + 1] == '?')) {
                i = after(">", i + 1);
                continue;
            }
            if (i + 1 < p.size() && p[i + 1] == '/') {
                if (svgDepth > 0 && startsWithIgnoringCase(p, i + 2, "svg") &&
                    (i + 5 == p.size() || space(p[i + 5]) || p[i + 5] == '/' || p[i + 5] == '>')) {
                    --svgDepth;
                }
                i = after(">", i + 1);
                continue;
            }
            if (i + 1 >= p.size() || !letter(p[i + 1])) {
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < p.size() && !space(p[j]) && p[j] != '/' && p[j] != '>')
                ++j;
            std::string tag;
            for (std::size_t k = i + 1; k < j; ++k)
                tag += lower(p[k]);
            bool selfClosing = false;
            while (j < p.size() && p[j] != '>') {
                if (space(p[j])) {
                    ++j;
                    continue;
                }
                if (p[j] == '/') {
                    if (j + 1 < p.size() && p[j + 1] == '>') selfClosing = true;
                    ++j;
                    continue;
                }
                const std::size_t nameStart = j;
                while (j < p.size() && !space(p[j]) && p[j] != '/' && p[j] != '=' && p[j] != '>')
                    ++j;
                if (j == nameStart) {
                    ++j;
                    continue;
                }
                std::string name;
                for (std::size_t k = nameStart; k < j; ++k)
                    name += lower(p[k]);
                std::size_t k = j;
                while (k < p.size() && space(p[k]))
                    ++k;
                if (k >= p.size() || p[k] != '=') continue;  // no value: go on right after the name
                ++k;
                while (k < p.size() && space(p[k]))
                    ++k;
                if (k >= p.size()) return;  // the page ends before the value: apply what was found
                std::size_t valueStart, valueEnd;
                bool quoted = false;
                if (p[k] == '"' || p[k] == '\'') {
                    quoted = true;
                    valueStart = k + 1;
                    const auto close = p.find(p[k], valueStart);
                    valueEnd = close == std::string_view::npos ? p.size() : close;
                    j = close == std::string_view::npos ? p.size() : close + 1;
                } else {
                    valueStart = k;
                    valueEnd = k;
                    while (valueEnd < p.size() && !space(p[valueEnd]) && p[valueEnd] != '>')
                        ++valueEnd;
                    j = valueEnd;
                }
                std::optional<std::string> replacement;
                if (name == "style") {
                    replacement = styleAttribute(valueStart, valueEnd);
                } else if (pictureAttribute(tag, name)) {
                    const std::string_view value = p.substr(valueStart, valueEnd - valueStart);
                    replacement = name == "srcset" ? stillSet(value) : still(value);
                }
                if (replacement) replaceValue(valueStart, valueEnd, quoted, *replacement);
            }
            i = j < p.size() ? j + 1 : p.size();
            if (tag == "svg" && !selfClosing) ++svgDepth;
            const bool rawText = tag == "style" || tag == "script" || tag == "textarea" ||
                                 (tag == "title" && svgDepth == 0);
            if (!rawText || (svgDepth > 0 && selfClosing)) continue;
            std::size_t close = i;
            while (true) {
                close = p.find("</", close);
                if (close == std::string_view::npos) {
                    close = p.size();
                    break;
                }
                const std::size_t end = close + 2 + tag.size();
                if (startsWithIgnoringCase(p, close + 2, tag) &&
                    (end == p.size() || space(p[end]) || p[end] == '/' || p[end] == '>')) {
                    break;
                }
                close += 2;
            }
            if (tag == "style") {
                for (auto& e : cssEdits(p, i, close))
                    edits_.push_back(std::move(e));
            }
            i = close;
        }
    }

    std::string_view page_;
    std::int64_t limit_;
    const DeckGIF::Reader& read_;
    std::map<std::string, std::string> memo_;
    std::set<std::string> refused_;
    std::vector<Edit> edits_;
};

}  // namespace

std::string DeckGIF::stillRender(std::string_view page, std::int64_t maximumBytes,
                                 const Reader& read) {
    return StillRender(page, maximumBytes, read).run();
}

}  // namespace dudodozo
