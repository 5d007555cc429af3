#include "deckservice/server/DeckRoute.h"

#include "deckservice/lifecycle/DeckSlugGrammar.h"
#include "platform/Text.h"

namespace dudodozo::DeckRoute {
namespace {

bool isAllowed(char c) {
    return segmentAllowed.find(c) != std::string_view::npos;
}

// An absolute address: a scheme, "://", and nothing a URL parser refuses (spaces, controls,
// non-ASCII bytes, characters that are never legal in a URL).
bool isUsableAddress(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && later)) return false;
    }
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}')
            return false;
    return true;
}

}  // namespace

std::string slugify(std::string_view name) {
    return DeckSlugGrammar::slugify(name);
}

std::optional<std::string> encodedSegment(std::string_view slug) {
    if (slug.empty() || slug == "." || slug == "..") return std::nullopt;
    if (slug.find('/') != std::string_view::npos || slug.find('\\') != std::string_view::npos)
        return std::nullopt;
    if (!platform::Text::isValidUtf8(slug)) return std::nullopt;
    for (char32_t scalar : platform::Text::toScalars(slug))
        if (platform::Text::isControlCharacter(scalar)) return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : slug) {
        if (isAllowed(c)) {
            out.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

std::optional<std::string> url(std::string_view base, std::string_view slug,
                               std::string_view endpoint) {
    auto segment = encodedSegment(slug);
    if (!segment || endpoint.empty()) return std::nullopt;
    for (char c : endpoint)
        if (!isAllowed(c)) return std::nullopt;
    std::string text = std::string(base) + "/" + *segment + "/" + std::string(endpoint);
    if (!isUsableAddress(text)) return std::nullopt;
    return text;
}

}  // namespace dudodozo::DeckRoute
