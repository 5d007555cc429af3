#include "platform/Text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace dudodozo::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Code units between two marks of a Utf16OffsetMap: a conversion decodes at most this many.
constexpr std::size_t kStride = 64;

struct Decoded {
    char32_t scalar;
    std::size_t length;
    bool wellFormed = true;
};

// Decodes the character at `i`; an ill-formed subsequence is U+FFFD spanning its maximal subpart
// (the longest prefix of a well-formed sequence, at least one byte).
// REQUIRES: i < text.size().
Decoded decodeAt(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) return {lead, 1};
    std::size_t trail;
    char32_t scalar;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }
    for (std::size_t k = 1; k <= trail; ++k) {
        if (i + k >= text.size()) return {kReplacement, k, false};
        const unsigned next = byte(i + k);
        if (next < low || next > high) return {kReplacement, k, false};
        low = 0x80;
        high = 0xBF;
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return {scalar, trail + 1};
}

std::size_t unitsOf(char32_t scalar) {
    return scalar > 0xFFFF ? 2 : 1;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Walks forward from a known character start (units, bytes) to a target; answers the other
// coordinate when the target is a character boundary.
std::optional<std::size_t> walkToByte(std::string_view text, std::size_t units, std::size_t bytes,
                                      std::size_t targetUnits) {
    while (units < targetUnits && bytes < text.size()) {
        const Decoded d = decodeAt(text, bytes);
        units += unitsOf(d.scalar);
        bytes += d.length;
    }
    if (units != targetUnits) return std::nullopt;
    return bytes;
}

std::optional<std::size_t> walkToUnits(std::string_view text, std::size_t units, std::size_t bytes,
                                       std::size_t targetBytes) {
    if (targetBytes > text.size()) return std::nullopt;
    while (bytes < targetBytes) {
        const Decoded d = decodeAt(text, bytes);
        units += unitsOf(d.scalar);
        bytes += d.length;
    }
    if (bytes != targetBytes) return std::nullopt;
    return units;
}

// ICU fails here only when its data is missing or memory is exhausted; neither leaves anything
// sensible to answer, and both mean the installation is broken.
void requireIcu(UErrorCode status, const char* what) {
    if (U_SUCCESS(status)) return;
    std::fprintf(stderr, "corvantis: ICU %s failed: %s\n", what, u_errorName(status));
    std::abort();
}

icu::UnicodeString toUnicode(std::string_view text) {
    const std::u16string units = Text::toUtf16(text);
    if (units.size() > static_cast<std::size_t>(INT32_MAX)) {
        requireIcu(U_INPUT_TOO_LONG_ERROR, "text conversion");
    }
    return icu::UnicodeString(units.data(), static_cast<int32_t>(units.size()));
}

std::string toUtf8(const icu::UnicodeString& text) {
    return Text::fromUtf16(std::u16string_view(text.getBuffer(), text.length()));
}

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    requireIcu(status, "NFC data");
    return *n;
}

const icu::Normalizer2& nfdNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    requireIcu(status, "NFD data");
    return *n;
}

const icu::Normalizer2& nfkdNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
    requireIcu(status, "NFKD data");
    return *n;
}

icu::UnicodeString normalize(const icu::Normalizer2& n, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n.normalize(text, status);
    requireIcu(status, "normalization");
    return out;
}

// Marks that the diacritic-insensitive fold removes: nonspacing marks that are diacritics
// (accents, umlauts, cedillas, kana voicing marks), not vowel signs that carry a sound.
const icu::UnicodeSet& diacriticMarks() {
    static const icu::UnicodeSet* const set = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto* s = new icu::UnicodeSet(u"[[:Mn:]&[:Diacritic:]]", status);
        requireIcu(status, "diacritic set");
        s->freeze();  // frozen sets are safe for concurrent reads
        return s;
    }();
    return *set;
}

icu::UnicodeString narrowWideForms(const icu::UnicodeString& text) {
    const icu::Normalizer2& nfkd = nfkdNormalizer();
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        const int32_t type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapped;
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkd.getDecomposition(c, mapped)) {
            out.append(mapped);
        } else {
            out.append(c);
        }
        i += U16_LENGTH(c);
    }
    return out;
}

icu::UnicodeString withoutDiacritics(const icu::UnicodeString& text) {
    const icu::UnicodeSet& marks = diacriticMarks();
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        if (!marks.contains(c)) out.append(c);
        i += U16_LENGTH(c);
    }
    return out;
}

}  // namespace

bool Text::isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decodeAt(text, i);
        if (!d.wellFormed) return false;
        i += d.length;
    }
    return true;
}

std::u16string Text::toUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decodeAt(text, i);
        if (d.scalar > 0xFFFF) {
            out += static_cast<char16_t>(0xD800 + ((d.scalar - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((d.scalar - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(d.scalar);
        }
        i += d.length;
    }
    return out;
}

std::u32string Text::toScalars(std::string_view text) {
    const std::u16string units = toUtf16(text);
    std::u32string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

std::string Text::fromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) {
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool Text::isControlCharacter(char32_t scalar) {
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

std::string Text::fromUtf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::size_t Text::utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decodeAt(text, i);
        units += unitsOf(d.scalar);
        i += d.length;
    }
    return units;
}

std::optional<std::size_t> Text::utf16Offset(std::string_view text, std::size_t byteOffset) {
    return walkToUnits(text, 0, 0, byteOffset);
}

std::optional<std::size_t> Text::byteOffset(std::string_view text, std::size_t utf16Offset) {
    return walkToByte(text, 0, 0, utf16Offset);
}

std::string Text::nfc(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    return toUtf8(normalize(nfcNormalizer(), toUnicode(text)));
}

std::string Text::nfd(std::string_view text) {
    if (isAscii(text)) return std::string(text);
    return toUtf8(normalize(nfdNormalizer(), toUnicode(text)));
}

bool Text::isNFC(std::string_view text) {
    if (isAscii(text)) return true;
    if (!isValidUtf8(text)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized = nfcNormalizer().isNormalized(toUnicode(text), status);
    requireIcu(status, "normalization check");
    return normalized;
}

std::string Text::fold(std::string_view text, FoldOptions options) {
    if (isAscii(text)) {
        std::string out(text);
        if (has(options, FoldOptions::caseInsensitive)) {
            for (char& c : out) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    icu::UnicodeString s = normalize(nfdNormalizer(), toUnicode(text));
    if (has(options, FoldOptions::widthInsensitive)) s = narrowWideForms(s);
    if (has(options, FoldOptions::caseInsensitive)) {
        s.foldCase(U_FOLD_CASE_DEFAULT);
        // Folding can leave marks out of canonical order or expose new decompositions.
        if (has(options, FoldOptions::diacriticInsensitive)) s = normalize(nfdNormalizer(), s);
    }
    if (has(options, FoldOptions::diacriticInsensitive)) s = withoutDiacritics(s);
    return toUtf8(normalize(nfcNormalizer(), s));
}

std::strong_ordering Text::compare(std::string_view a, std::string_view b, FoldOptions options) {
    // UTF-8 byte order is scalar-value order.
    return fold(a, options) <=> fold(b, options);
}

Utf16OffsetMap::Utf16OffsetMap(std::string_view text) : text_(text) {
    marks_.reserve(text.size() / kStride + 1);
    std::size_t units = 0;
    std::size_t nextMark = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (units >= nextMark) {
            marks_.emplace_back(units, i);
            nextMark = units + kStride;
        }
        const Decoded d = decodeAt(text, i);
        units += unitsOf(d.scalar);
        i += d.length;
    }
    marks_.emplace_back(units, text.size());
    utf16Length_ = units;
}

std::optional<std::size_t> Utf16OffsetMap::toUtf16(std::size_t byteOffset) const {
    if (byteOffset > text_.size()) return std::nullopt;
    auto it = std::upper_bound(marks_.begin(), marks_.end(), byteOffset,
                               [](std::size_t b, const auto& mark) { return b < mark.second; });
    --it;  // marks_ starts at byte 0, so some mark is at or before any offset
    return walkToUnits(text_, it->first, it->second, byteOffset);
}

std::optional<std::size_t> Utf16OffsetMap::toByte(std::size_t utf16Offset) const {
    if (utf16Offset > utf16Length_) return std::nullopt;
    auto it = std::upper_bound(marks_.begin(), marks_.end(), utf16Offset,
                               [](std::size_t u, const auto& mark) { return u < mark.first; });
    --it;
    return walkToByte(text_, it->first, it->second, utf16Offset);
}

}  // namespace dudodozo::platform
