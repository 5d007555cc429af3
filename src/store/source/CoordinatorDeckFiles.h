// CoordinatorCore::DeckFiles: a deck's authored source set as one coordinator operation read it
// (the coordinator's file reader fills it). Every write and projection works on one such capture.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/Json.h"
#include "store/deck/DeckSourceSnapshot.h"

namespace dudodozo::CoordinatorCore {

struct DeckFiles {
    // The exact snapshot of the selected source, and its claim as read.
    DeckSourceSnapshot source;
    DeckSourceClaim sourceClaim;
    // The selected source file's deck-relative name ("deck.html") and its text.
    std::string deckFile;
    std::string deck;
    // hidden-slides.js and review.md, when present.
    std::optional<std::string> hidden;
    std::optional<std::string> review;
    // Language code to its notes text (none when the file is absent), and to the deck-relative
    // path its `file` entry names in the language table: one pair per language of the table.
    std::map<std::string, std::optional<std::string>> notes;
    std::map<std::string, std::string> noteFiles;
    // The validated language table, all members kept.
    platform::Json languageTable = platform::Json::object();
};

}  // namespace dudodozo::CoordinatorCore
