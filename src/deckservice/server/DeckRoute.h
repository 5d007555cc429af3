// DeckRoute: the one way to turn a deck slug into a URL path segment and a per-deck address on
// the local deck server. A slug that cannot stand as one segment gives nothing.
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dudodozo::DeckRoute {

// The 66 characters a segment carries unencoded: the unreserved characters of RFC 3986.
inline constexpr std::string_view segmentAllowed =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// The slug of a display name: DeckSlugGrammar::slugify, the deck's registry key grammar.
std::string slugify(std::string_view name);

// The slug as one percent-encoded path segment (each byte of a character outside segmentAllowed
// as "%" and two upper-case hexadecimal digits). Nothing for the empty slug, "." and "..", ill-
// formed UTF-8, and a slug holding "/", a backslash or a control character.
std::optional<std::string> encodedSegment(std::string_view slug);

// base + "/" + encoded slug + "/" + endpoint, for an endpoint made only of segmentAllowed
// characters; nothing when the slug does not encode, the endpoint is empty or holds anything
// else, or the text is not a usable address.
std::optional<std::string> url(std::string_view base, std::string_view slug,
                               std::string_view endpoint);

}  // namespace dudodozo::DeckRoute
