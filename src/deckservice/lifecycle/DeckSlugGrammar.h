// DeckSlugGrammar: the one place where slugs are made from human text. A slug is a deck's
// registry key, the name of its route and the default stem of its export file names: at most 40
// characters of a-z, 0-9 and "-", never beginning or ending with "-", never two dashes in a row.
// A slug is well formed when it is non-empty, at most 40 bytes and slugify gives it back
// unchanged.
//
// Pure functions: no file system, no state, no lock; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "deckservice/lifecycle/NativeDeckLifecycleFailure.h"

namespace dudodozo::DeckSlugGrammar {

inline constexpr std::size_t kMaximumSlugLength = 40;

// The slug of a display or folder name, possibly empty: case and diacritics folded away, every
// user-perceived character that is not one ASCII letter or digit a separator, runs of separators
// one "-", cut at 40 characters, no dash at either end.
std::string slugify(std::string_view name);

// Non-empty, at most 40 bytes, and unchanged by slugify.
bool isWellFormed(std::string_view slug);

// The base slug a new deck or copy is published under. Without a leaf (New Deck, imports) the
// slug of the display name, refused with invalidName when it is empty. With the exact folder name
// the user chose (Save a Copy): the leaf is checked first (invalidName when it is empty, "." or
// "..", hidden, holds a slash, a backslash or a control character, or is longer than 255 bytes),
// then the slug of the display name or, when that is empty, the opaque key "copy-" + the first 32
// hexadecimal digits of the SHA-256 of the leaf.
NativeDeckLifecycleResult<std::string> privatePublicationBase(
    std::string_view displayName, const std::optional<std::string>& exactDestinationLeaf);

// True when key is non-empty and a prefix of the 64 lowercase hexadecimal digits of the SHA-256
// of names' bytes: the opaque key of a copy was made from that folder name.
bool opaqueKey(std::string_view key, std::string_view names);

// The folder name of a deck imported from a PowerPoint file: control characters dropped, slashes
// and backslashes made dashes, blanks trimmed, leading dots dropped, at most 200 bytes (whole
// characters); when taken, " 2" ... " 99" appended. Nothing when the name is empty after that or
// every candidate is taken.
std::optional<std::string> powerPointImportLeaf(
    std::string_view name, const std::function<bool(const std::string&)>& taken);

}  // namespace dudodozo::DeckSlugGrammar
