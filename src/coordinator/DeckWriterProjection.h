// DeckWriterProjection: the closed description of a deck after one write that live pages apply
// without reading the deck's files. This file holds the grammars and readers the projection
// shares with the coordinator core and the page host: opaque identifiers, digests, asset paths,
// the deck's style and title, the current-section atom, owned note blocks and the lossless JSON
// object reader. The projection record itself is assembled by the coordinator core.
//
// Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace dudodozo {

struct DeckWriterProjection {
    // Not empty, at most 256 scalars, already in NFC, no boundary white space at either end and
    // no control character below U+0020.
    static bool validOpaque(std::string_view text);
    // 64 characters of 0-9 a-f.
    static bool validDigest(std::string_view text);
    // "assets/..." that is an opaque identifier without empty, "." or ".." pieces or a final "/".
    static bool validAssetPath(std::string_view path);
    // At most 262,144 bytes, without "</style" in any letter case.
    static bool validDeckStyle(std::string_view css);
    // Not empty, at most 200 UTF-16 units, trimmed, no control or line separator characters.
    static bool validDeckTitle(std::string_view title);
    // True when html is one whole slide section element carrying stableID as its only data-id and
    // holding no nested section and no script: replacing it touches exactly that slide.
    static bool validCurrentSectionAtom(std::string_view stableID, std::string_view html);

    // The note block of each slide in one presenter-notes file ("### " heading blocks carrying
    // "<!-- id: <slide> -->"); an empty map without text; absent when a block holds two markers or
    // a slide owns two blocks.
    static std::optional<std::map<std::string, std::string>> ownedNoteBlocks(
        const std::optional<std::string>& text);
    // True when the notes read as owned blocks before and no longer after.
    static bool notesBecomeUnreadable(const std::optional<std::string>& before,
                                      const std::optional<std::string>& after);

    // The JSON object a text of at most 32 MiB holds, with every key and string exactly as the
    // text has it; absent for anything else (not JSON, not an object, a key named twice).
    static std::optional<platform::Json> losslessObject(std::string_view text);
};

}  // namespace dudodozo
