#include "platform/Regex.h"

#include "platform/Text.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <climits>
#include <cstdio>
#include <variant>

namespace dudodozo::platform {

struct Regex::Compiled {
    std::string pattern;
    RegexOptions options = RegexOptions::none;
    std::unique_ptr<icu::RegexPattern> icu;
    std::size_t captureCount = 0;
};

namespace {

// The searched text in UTF-16 for ICU, with the way back to UTF-8 byte offsets. Not movable: the
// ICU string aliases `units`.
class Subject {
  public:
    explicit Subject(std::string_view text) : units_(Text::toUtf16(text)), offsets_(text) {
        if (units_.size() <= static_cast<std::size_t>(INT32_MAX)) {
            view_.setTo(false, units_.data(), static_cast<int32_t>(units_.size()));
        }
    }
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    bool tooLong() const { return units_.size() > static_cast<std::size_t>(INT32_MAX); }
    const icu::UnicodeString& view() const { return view_; }
    const Utf16OffsetMap& offsets() const { return offsets_; }

  private:
    std::u16string units_;
    Utf16OffsetMap offsets_;
    icu::UnicodeString view_;
};

Error matchFailure(UErrorCode status) {
    return Error::other(std::string("regular expression matching failed: ") + u_errorName(status));
}

Result<std::unique_ptr<icu::RegexMatcher>> matcherFor(const icu::RegexPattern& pattern,
                                                      const Subject& subject) {
    if (subject.tooLong())
        return fail(Error::other("text too long for regular expression matching"));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(subject.view(), status));
    if (U_FAILURE(status) || !m) return fail(matchFailure(status));
    return m;
}

Result<RegexMatch> currentMatch(const icu::RegexMatcher& m, std::size_t captureCount,
                                const Subject& subject) {
    RegexMatch match;
    match.groups.resize(captureCount + 1);
    for (std::size_t g = 0; g <= captureCount; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        const int64_t start = m.start64(static_cast<int32_t>(g), status);
        const int64_t end = m.end64(static_cast<int32_t>(g), status);
        if (U_FAILURE(status)) return fail(matchFailure(status));
        if (start < 0) continue;  // the group took no part in the match
        const std::optional<std::size_t> from = subject.offsets().toByte(start);
        const std::optional<std::size_t> to = subject.offsets().toByte(end);
        if (!from || !to) return fail(Error::other("regular expression match splits a character"));
        match.groups[g] = TextRange{*from, *to - *from};
    }
    return match;
}

// A parsed replacement template: literal text and group references, in order.
using TemplatePiece = std::variant<std::string, std::size_t>;

std::vector<TemplatePiece> parseTemplate(std::string_view templ, std::size_t captureCount) {
    std::size_t maxDigits = 1;
    for (std::size_t n = captureCount; n >= 10; n /= 10)
        ++maxDigits;
    std::vector<TemplatePiece> pieces;
    std::string literal;
    for (std::size_t i = 0; i < templ.size();) {
        const char c = templ[i];
        if (c == '\\') {
            if (i + 1 < templ.size()) literal += templ[i + 1];
            i += 2;
        } else if (c == '$' && i + 1 < templ.size() && templ[i + 1] >= '0' && templ[i + 1] <= '9') {
            std::size_t group = 0;
            std::size_t j = i + 1;
            while (j < templ.size() && j - (i + 1) < maxDigits && templ[j] >= '0' &&
                   templ[j] <= '9') {
                group = group * 10 + static_cast<std::size_t>(templ[j] - '0');
                ++j;
            }
            if (!literal.empty()) pieces.emplace_back(std::move(literal));
            literal.clear();
            pieces.emplace_back(group);
            i = j;
        } else {
            literal += c;
            ++i;
        }
    }
    if (!literal.empty()) pieces.emplace_back(std::move(literal));
    return pieces;
}

// Characters escaped by a backslash: the pattern syntax, and the set syntax for text that ends up
// inside brackets.
constexpr std::string_view kPatternSyntax = "\\^$.|?*+()[]{}#-&~";

bool needsHexEscape(char32_t c) {
    // Comments mode skips Pattern_White_Space, which has two marks beyond White_Space.
    return c < 0x20 || c == 0x7F || u_isUWhiteSpace(static_cast<UChar32>(c)) || c == 0x200E ||
           c == 0x200F;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
    uint32_t flags = 0;
    if (has(options, RegexOptions::caseInsensitive)) flags |= UREGEX_CASE_INSENSITIVE;
    if (has(options, RegexOptions::allowCommentsAndWhitespace)) flags |= UREGEX_COMMENTS;
    if (has(options, RegexOptions::dotMatchesLineSeparators)) flags |= UREGEX_DOTALL;
    if (has(options, RegexOptions::anchorsMatchLines)) flags |= UREGEX_MULTILINE;

    const std::u16string units = Text::toUtf16(pattern);
    if (units.size() > static_cast<std::size_t>(INT32_MAX)) {
        return fail(Error::other("regular expression too long"));
    }
    const icu::UnicodeString source(false, units.data(), static_cast<int32_t>(units.size()));
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(source, flags, where, status));
    if (U_FAILURE(status) || !compiled) {
        char position[64];
        std::snprintf(position, sizeof position, " at line %d, character %d", where.line,
                      where.offset);
        return fail(Error::other("invalid regular expression \"" + std::string(pattern) +
                                 "\": " + u_errorName(status) + position));
    }
    // The pattern knows its groups only through a matcher.
    std::unique_ptr<icu::RegexMatcher> probe(compiled->matcher(status));
    if (U_FAILURE(status) || !probe) {
        return fail(
            Error::other(std::string("regular expression setup failed: ") + u_errorName(status)));
    }
    auto c = std::make_shared<Compiled>();
    c->pattern = std::string(pattern);
    c->options = options;
    c->captureCount = static_cast<std::size_t>(probe->groupCount());
    c->icu = std::move(compiled);
    return Regex(std::move(c));
}

const std::string& Regex::pattern() const {
    return compiled_->pattern;
}

RegexOptions Regex::options() const {
    return compiled_->options;
}

std::size_t Regex::captureCount() const {
    return compiled_->captureCount;
}

Result<bool> Regex::matchesWhole(std::string_view text) const {
    const Subject subject(text);
    auto m = matcherFor(*compiled_->icu, subject);
    if (!m) return fail(m.error());
    UErrorCode status = U_ZERO_ERROR;
    const bool matched = (*m)->matches(status);
    if (U_FAILURE(status)) return fail(matchFailure(status));
    return matched;
}

Result<std::optional<RegexMatch>> Regex::firstMatch(std::string_view text, std::size_t from) const {
    const Subject subject(text);
    const std::optional<std::size_t> start = subject.offsets().toUtf16(from);
    if (!start) {
        return fail(Error::other("search start " + std::to_string(from) +
                                 " is not a character boundary of the text"));
    }
    auto m = matcherFor(*compiled_->icu, subject);
    if (!m) return fail(m.error());
    UErrorCode status = U_ZERO_ERROR;
    const bool found = (*m)->find(static_cast<int64_t>(*start), status);
    if (U_FAILURE(status)) return fail(matchFailure(status));
    if (!found) return std::optional<RegexMatch>();
    auto match = currentMatch(**m, compiled_->captureCount, subject);
    if (!match) return fail(match.error());
    return std::optional<RegexMatch>(std::move(*match));
}

Result<std::vector<RegexMatch>> Regex::allMatches(std::string_view text) const {
    const Subject subject(text);
    auto m = matcherFor(*compiled_->icu, subject);
    if (!m) return fail(m.error());
    std::vector<RegexMatch> matches;
    UErrorCode status = U_ZERO_ERROR;
    while ((*m)->find(status)) {
        auto match = currentMatch(**m, compiled_->captureCount, subject);
        if (!match) return fail(match.error());
        matches.push_back(std::move(*match));
    }
    if (U_FAILURE(status)) return fail(matchFailure(status));
    return matches;
}

Result<std::string> Regex::replaceAll(std::string_view text,
                                      std::string_view replacementTemplate) const {
    auto matches = allMatches(text);
    if (!matches) return fail(matches.error());
    const std::vector<TemplatePiece> pieces =
        parseTemplate(replacementTemplate, compiled_->captureCount);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const RegexMatch& match : *matches) {
        out.append(text.substr(copied, match.range().offset - copied));
        for (const TemplatePiece& piece : pieces) {
            if (const auto* literal = std::get_if<std::string>(&piece)) {
                out += *literal;
            } else if (auto group = match.groupText(text, std::get<std::size_t>(piece))) {
                out.append(*group);
            }
        }
        copied = match.range().end();
    }
    out.append(text.substr(copied));
    return out;
}

std::string Regex::escapedPattern(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    const std::u16string units = Text::toUtf16(text);
    const icu::UnicodeString source(false, units.data(), static_cast<int32_t>(units.size()));
    for (int32_t i = 0; i < source.length();) {
        const UChar32 c = source.char32At(i);
        i += U16_LENGTH(c);
        if (needsHexEscape(static_cast<char32_t>(c))) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(c));
            out += hex;
        } else if (c < 0x80 &&
                   kPatternSyntax.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            icu::UnicodeString(c).toUTF8String(out);
        }
    }
    return out;
}

std::string Regex::escapedTemplate(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace dudodozo::platform
