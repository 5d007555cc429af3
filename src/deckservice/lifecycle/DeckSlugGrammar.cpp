#include "deckservice/lifecycle/DeckSlugGrammar.h"

#include "platform/Crypto.h"
#include "platform/Text.h"
#include "platform/TextGraphemes.h"

namespace dudodozo::DeckSlugGrammar {
namespace {

using platform::Text;

constexpr std::string_view kNoUsableCharacters =
    "the requested deck name has no usable letters or numbers";
constexpr std::string_view kInvalidLeaf =
    "That folder name cannot be used. Choose a different name in Save a Copy, without a leading "
    "dot, slashes or control characters.";

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isControlRange(char32_t scalar) {
    return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

// The space separators and the tab: what the platform's whitespace set holds.
bool isWhitespace(char32_t scalar) {
    return scalar == U' ' || scalar == U'\t' || scalar == 0xA0 || scalar == 0x1680 ||
           (scalar >= 0x2000 && scalar <= 0x200A) || scalar == 0x202F || scalar == 0x205F ||
           scalar == 0x3000;
}

bool leafAccepted(const std::string& leaf) {
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.front() == '.') return false;
    if (leaf.find('/') != std::string::npos || leaf.find('\\') != std::string::npos) return false;
    if (leaf.size() > 255) return false;
    for (char32_t scalar : Text::toScalars(leaf)) {
        if (isControlRange(scalar)) return false;
    }
    return true;
}

}  // namespace

std::string slugify(std::string_view name) {
    using platform::FoldOptions;
    std::string folded =
        Text::fold(name, FoldOptions::caseInsensitive | FoldOptions::diacriticInsensitive);
    std::string slug;
    for (std::string_view cluster : platform::graphemeClusters(folded)) {
        if (cluster.size() == 1 && isAsciiAlphanumeric(cluster.front())) {
            char c = cluster.front();
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            slug.push_back(c);
        } else if (!slug.empty() && slug.back() != '-') {
            slug.push_back('-');
        }
    }
    if (slug.size() > kMaximumSlugLength) slug.resize(kMaximumSlugLength);
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    return slug;
}

bool isWellFormed(std::string_view slug) {
    return !slug.empty() && slug.size() <= kMaximumSlugLength && slugify(slug) == slug;
}

NativeDeckLifecycleResult<std::string> privatePublicationBase(
    std::string_view displayName, const std::optional<std::string>& exactDestinationLeaf) {
    std::string slug = slugify(displayName);
    if (!exactDestinationLeaf) {
        if (slug.empty())
            return lifecycleFailure(
                NativeDeckLifecycleFailure::invalidName(std::string(kNoUsableCharacters)));
        return slug;
    }
    if (!leafAccepted(*exactDestinationLeaf))
        return lifecycleFailure(NativeDeckLifecycleFailure::invalidName(std::string(kInvalidLeaf)));
    if (!slug.empty()) return slug;
    return "copy-" + platform::sha256Hex(*exactDestinationLeaf).substr(0, 32);
}

bool opaqueKey(std::string_view key, std::string_view names) {
    if (key.empty()) return false;
    std::string digits = platform::sha256Hex(names);
    return key.size() <= digits.size() && digits.compare(0, key.size(), key) == 0;
}

std::optional<std::string> powerPointImportLeaf(
    std::string_view name, const std::function<bool(const std::string&)>& taken) {
    std::u32string kept;
    for (char32_t scalar : Text::toScalars(name)) {
        if (isControlRange(scalar)) continue;
        kept.push_back(scalar == U'/' || scalar == U'\\' ? U'-' : scalar);
    }
    std::size_t first = 0;
    std::size_t last = kept.size();
    while (first < last && isWhitespace(kept[first]))
        ++first;
    while (last > first && isWhitespace(kept[last - 1]))
        --last;
    std::u32string trimmed = kept.substr(first, last - first);
    std::size_t dots = 0;
    while (dots < trimmed.size() && trimmed[dots] == U'.')
        ++dots;
    std::string candidate = Text::fromScalars(trimmed.substr(dots));
    if (candidate.size() > 200) {
        std::vector<std::string_view> clusters = platform::graphemeClusters(candidate);
        std::size_t size = candidate.size();
        while (size > 200 && !clusters.empty()) {
            size -= clusters.back().size();
            clusters.pop_back();
        }
        candidate.resize(size);
    }
    if (candidate.empty()) return std::nullopt;
    if (!taken(candidate)) return candidate;
    for (int n = 2; n <= 99; ++n) {
        std::string numbered = candidate + " " + std::to_string(n);
        if (!taken(numbered)) return numbered;
    }
    return std::nullopt;
}

}  // namespace dudodozo::DeckSlugGrammar
