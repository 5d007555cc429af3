// Regex: a compiled regular expression in ICU syntax (the syntax of the application's patterns:
// lookbehind, lookahead, inline flags such as "(?is)", \A, \z, \b, possessive and lazy
// quantifiers), matched against UTF-8 text.
//
// Offsets in results are UTF-8 byte offsets into the text searched; a match never splits a
// character. Matching runs on the text's Unicode scalar values, so "." is one character, whatever
// its length in bytes. Ill-formed UTF-8 in a text or a pattern reads as one U+FFFD per maximal
// ill-formed subsequence (as in Text); results locate such a subsequence by its own bytes, and
// replaceAll copies unmatched bytes unchanged.
//
// A Regex is immutable once compiled; copies share the compiled pattern. Every method is const and
// safe to call concurrently from several threads on the same Regex.
//
// Matching can fail at run time (the backtracking stack of a pathological pattern on a long text
// overflows); such a failure is an Error value, never a partial result.
#pragma once

#include "platform/Error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dudodozo::platform {

// Compile options, with the values the application's stored settings use for them.
enum class RegexOptions : unsigned {
    none = 0,
    caseInsensitive = 1,
    // Whitespace in the pattern is ignored and "#" starts a comment to the end of the line.
    allowCommentsAndWhitespace = 2,
    // "." matches line separators too, as "(?s)".
    dotMatchesLineSeparators = 8,
    // "^" and "$" match at the start and end of every line, as "(?m)".
    anchorsMatchLines = 16,
};

constexpr RegexOptions operator|(RegexOptions a, RegexOptions b) {
    return static_cast<RegexOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(RegexOptions set, RegexOptions option) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(option)) != 0;
}

// A range of bytes of a text.
struct TextRange {
    std::size_t offset = 0;
    std::size_t length = 0;

    std::size_t end() const { return offset + length; }
    bool operator==(const TextRange&) const = default;
};

// One match: the ranges of the whole match (group 0) and of each capture group.
struct RegexMatch {
    // groups[0] is the whole match; groups[i] is capture group i, absent when the group took no
    // part in the match (an empty capture is present with length 0).
    std::vector<std::optional<TextRange>> groups;

    TextRange range() const { return *groups.at(0); }
    // Capture group `index` (0: the whole match); absent when it took no part in the match or
    // when the pattern has no such group.
    std::optional<TextRange> group(std::size_t index) const {
        return index < groups.size() ? groups[index] : std::nullopt;
    }
    // The text of group `index`, taken from `text`, the text that was searched.
    std::optional<std::string_view> groupText(std::string_view text, std::size_t index) const {
        const std::optional<TextRange> r = group(index);
        if (!r) return std::nullopt;
        return text.substr(r->offset, r->length);
    }
    bool operator==(const RegexMatch&) const = default;
};

class Regex {
  public:
    // On success, the compiled pattern. On failure (a malformed pattern), an Error whose message
    // names the pattern, the problem and its position.
    static Result<Regex> compile(std::string_view pattern,
                                 RegexOptions options = RegexOptions::none);

    const std::string& pattern() const;
    RegexOptions options() const;
    // The number of capture groups (not counting the whole match).
    std::size_t captureCount() const;

    // True when the whole of `text`, from its first byte to its last, matches.
    Result<bool> matchesWhole(std::string_view text) const;

    // The first match that starts at or after byte `from`. The text before `from` still counts as
    // context: lookbehind and \b see it, and "^" (without anchorsMatchLines) and \A match only at
    // the real start of the text. Absent when there is no such match.
    // On failure: `from` past the end or inside a character, or a matching failure.
    Result<std::optional<RegexMatch>> firstMatch(std::string_view text, std::size_t from = 0) const;

    // Every match, left to right, without overlap; after an empty match the search resumes one
    // character further.
    Result<std::vector<RegexMatch>> allMatches(std::string_view text) const;

    // `text` with every match replaced by the expansion of `replacementTemplate`: "$" followed by
    // digits stands for that capture group (as many digits as the largest group number has;
    // "$0" is the whole match; a group that took no part, or that the pattern does not have,
    // gives nothing); "\" makes the next character literal; a "$" not followed by a digit is
    // itself. Use escapedTemplate to insert text literally.
    Result<std::string> replaceAll(std::string_view text,
                                   std::string_view replacementTemplate) const;

    // `text` with every character that has a meaning in a pattern escaped, so that the result
    // matches exactly `text`, with or without any of the options.
    static std::string escapedPattern(std::string_view text);
    // `text` with "\" and "$" escaped, so that as a replacement template it inserts exactly `text`.
    static std::string escapedTemplate(std::string_view text);

  private:
    struct Compiled;
    explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace dudodozo::platform
