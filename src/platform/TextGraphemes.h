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

// The last `count` grapheme clusters of `text` (all of it when it has no more).
std::string_view lastGraphemes(std::string_view text, std::size_t count);

}  // namespace dudodozo::platform
