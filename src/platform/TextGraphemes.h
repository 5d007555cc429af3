// TextGraphemes: counting user-perceived characters (extended grapheme clusters, as Unicode's
// text segmentation defines them), the unit in which some limits on names are stated.
//
// Pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace dudodozo::platform {

// The number of extended grapheme clusters of `text`: "e" followed by a combining acute accent
// is one, a flag made of two regional indicators is one, "\r\n" is one. Ill-formed UTF-8 counts
// each maximal ill-formed subsequence as one U+FFFD, as everywhere in Text.
std::size_t graphemeCount(std::string_view text);

// The extended grapheme clusters of `text`, in order, as views into it (their concatenation is
// `text`). An ill-formed subsequence stays within one cluster; it is never split.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// How two texts compare cluster by cluster: their lengths in clusters, the number of equal
// clusters they start with, and the number of equal clusters they end with within what remains
// of the shorter one after that prefix. Streams both texts; nothing is copied.
struct GraphemeComparison {
    std::size_t firstLength = 0;
    std::size_t secondLength = 0;
    std::size_t commonPrefix = 0;
    std::size_t commonSuffix = 0;
    bool operator==(const GraphemeComparison&) const = default;
};
GraphemeComparison compareGraphemes(std::string_view first, std::string_view second);

// The last `count` grapheme clusters of `text` (all of it when it has no more).
std::string_view lastGraphemes(std::string_view text, std::size_t count);

}  // namespace dudodozo::platform
