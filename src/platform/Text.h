// Text: Unicode services for the application's UTF-8 strings: UTF-16 lengths and offsets (the
// unit in which the application states many limits and ranges), normalisation, and folding for
// case-, diacritic- and width-insensitive comparison.
//
// Ill-formed UTF-8: every function here reads each maximal ill-formed subsequence (Unicode's
// "maximal subpart" rule, the one that lenient UTF-8 decoders and browsers use) as one U+FFFD.
// Functions that produce text therefore always produce well-formed UTF-8; isNFC answers false for
// ill-formed input because its NFC form has different bytes. Callers that must refuse ill-formed
// text ask isValidUtf8 first.
//
// Folding behaves as under the locale "en_US_POSIX": no language-specific case rules.
//
// Every function is pure and safe to call from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dudodozo::platform {

// What a fold ignores. The values are those of the comparison options the application's stored
// settings and documents name (1, 128, 256), so that a combined value such as 129 reads the same.
enum class FoldOptions : unsigned {
    none = 0,
    caseInsensitive = 1,
    diacriticInsensitive = 128,
    widthInsensitive = 256,
};

constexpr FoldOptions operator|(FoldOptions a, FoldOptions b) {
    return static_cast<FoldOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(FoldOptions set, FoldOptions option) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(option)) != 0;
}

struct Text {
    // True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
    static bool isValidUtf8(std::string_view text);

    // The UTF-16 code units of `text`.
    static std::u16string toUtf16(std::string_view text);
    // The UTF-8 form of UTF-16 code units; an unpaired surrogate becomes U+FFFD.
    static std::string fromUtf16(std::u16string_view units);
    // The Unicode scalars of `text`.
    static std::u32string toScalars(std::string_view text);
    // The UTF-8 form of Unicode scalars; a surrogate or a value past U+10FFFF becomes U+FFFD.
    static std::string fromScalars(std::u32string_view scalars);
    // True for a scalar of the general categories Cc (controls) and Cf (format characters, the
    // bidirectional controls among them): what the system's set of control characters holds.
    static bool isControlCharacter(char32_t scalar);

    // The number of UTF-16 code units of `text` (what NSString calls its length): one for a
    // character of the Basic Multilingual Plane, two for one beyond it, such as most emoji.
    static std::size_t utf16Length(std::string_view text);
    // The UTF-16 offset of the character that starts at `byteOffset` (or of the end when
    // byteOffset == text.size()). Absent when byteOffset is past the end or inside a character.
    static std::optional<std::size_t> utf16Offset(std::string_view text, std::size_t byteOffset);
    // The UTF-8 byte offset of UTF-16 offset `utf16Offset`. Absent when the offset is past the
    // end or falls between the two halves of a surrogate pair.
    // Converting many offsets of one text? Build a Utf16OffsetMap once instead.
    static std::optional<std::size_t> byteOffset(std::string_view text, std::size_t utf16Offset);

    // Canonical composition (NFC) and canonical decomposition (NFD).
    static std::string nfc(std::string_view text);
    static std::string nfd(std::string_view text);
    // True when `text` is well-formed and already in NFC: nfc(text) has exactly the same bytes.
    static bool isNFC(std::string_view text);

    // The folded form of `text`, in NFC: with widthInsensitive, full-width and half-width forms
    // become their ordinary counterparts (full-width "Ａ" is "A", half-width katakana become
    // full-width); with caseInsensitive, Unicode full case folding ("Straße" folds like "STRASSE");
    // with diacriticInsensitive, the diacritical marks of the canonical decomposition go ("É" is
    // "E"; letters without a decomposition, such as "ø", stay). Vowel signs and other combining
    // marks that are not diacritics are kept. Two texts are equal under the options exactly when
    // their folded forms are equal.
    // The folded key of a folder name (decomposed, folded, decomposed again) is
    // nfd(fold(name, caseInsensitive | widthInsensitive)).
    static std::string fold(std::string_view text, FoldOptions options);

    // Orders `a` and `b` by the Unicode scalar values of their folded forms. With no options, the
    // texts compare equal exactly when they are canonically equivalent, and the order is that of
    // their NFC forms.
    static std::strong_ordering compare(std::string_view a, std::string_view b,
                                        FoldOptions options = FoldOptions::none);
};

// Converts between UTF-8 byte offsets and UTF-16 offsets of one text, each conversion in constant
// time after one linear pass. Ill-formed subsequences count as one U+FFFD, as everywhere in Text.
// Immutable after construction; safe for concurrent use.
// REQUIRES: the viewed text outlives the map and does not change.
class Utf16OffsetMap {
  public:
    explicit Utf16OffsetMap(std::string_view text);

    std::size_t byteLength() const { return text_.size(); }
    std::size_t utf16Length() const { return utf16Length_; }
    // As Text::utf16Offset and Text::byteOffset.
    std::optional<std::size_t> toUtf16(std::size_t byteOffset) const;
    std::optional<std::size_t> toByte(std::size_t utf16Offset) const;

  private:
    std::string_view text_;
    std::size_t utf16Length_ = 0;
    // (utf16 offset, byte offset) of a character start, at least one per kStride code units.
    std::vector<std::pair<std::size_t, std::size_t>> marks_;
};

}  // namespace dudodozo::platform
