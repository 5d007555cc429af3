// The deck's language declarations: the language table deck-langs.json, the languages the page's
// DECK_CONFIG declares, and what a deck shares with an AI besides its slides (notes files, input
// material). Checks of declarations answer a message or nothing and never throw.
//
// Thread safety: pure functions of their arguments and of what they read; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DudodozoNativeMCPSentFeedback.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/Regex.h"
#include "store/source/CoordinatorDeckFiles.h"

namespace dudodozo {

namespace CoordinatorCore {

// Exactly one member is present: the parsed table (all members kept) or the failure message.
struct LanguageTableResult {
    std::optional<platform::Json> table;
    std::optional<std::string> failure;
};

// Checks a language table. With sourceRoot, every language's `file` that exists must also be a
// readable UTF-8 sidecar. Messages: "deck-langs.json is not a JSON object", "unsafe language code
// <code>", "invalid language entry <code>", "duplicate language source <file>", "invalid field in
// language <code>", and the two sidecar messages.
LanguageTableResult validateLanguageTable(platform::ByteView data,
                                          const std::optional<std::string>& sourceRoot);

// Reads "<deck>/deck-langs.json" ("deck-langs.json is missing" when it cannot be read) and
// validates it with the deck as source root.
LanguageTableResult loadLanguageTable(const std::string& deckPath);

// The codes of DECK_CONFIG.languages in the page, in order, duplicates kept; absent when the
// member is missing, not an array, or an element is not a code like "en" or "de-AT".
std::optional<std::vector<std::string>> deckConfigLanguages(std::string_view page);

// The first text of every language's notes file, by file name; absent when a language entry has
// no plain notes file name ("presenter-notes-EN.md", not "notes/en.md"), a file is named twice, or
// the table has no language.
std::optional<std::map<std::string, std::string>> scaffoldNoteDocuments(
    platform::ByteView languageTable);

// The existing notes files of the deck, ordered by language code.
std::vector<DudodozoNativeMCPSentFeedback::Note> deckNoteFiles(const std::string& canonicalRoot,
                                                               const DeckFiles& files);

// The files in the deck's "inputs/<folder>/" folders (one level, no links, no hidden names), at
// most 256, in name order.
std::vector<DudodozoNativeMCPSentFeedback::Material> deckMaterial(const std::string& deckPath);

}  // namespace CoordinatorCore

namespace WebChatExchange {

// The byte range of the page holding the value (a string with its quotes, or an array with its
// brackets) of member `key` of the object literal assigned to DECK_CONFIG in the first script
// that declares it. Absent when there is no such member or its value is neither.
std::optional<platform::TextRange> deckConfigValueRange(std::string_view page,
                                                        std::string_view key);

}  // namespace WebChatExchange

}  // namespace dudodozo
