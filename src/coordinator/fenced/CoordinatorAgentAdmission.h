// The checks that protect a deck from an AI agent's change ("agent-mutation") before anything is
// written: every speaker-note line names a field the deck's language table offers; a change of a
// chat that may only restyle keeps every word; and every attached picture is shown by a slide of
// the change, with every SVG in the accepted form.
//
// Pure apart from reading the installed look-only comparison and SVG verifier.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/Json.h"
#include "store/source/CoordinatorDeckFiles.h"
#include "store/source/CoordinatorResponse.h"

namespace dudodozo::CoordinatorCore {

// "agent-note-fields" (422) for a note write of a language the table lacks, of another shape, or
// with a label that is missing, repeated or not offered; none otherwise.
std::optional<CoordinatorResponse> agentNoteFieldsRefusal(const platform::Json& body,
                                                          const platform::Json& languageTable);

// "look-only-unavailable" or "look-only-words" (409) for a change with "wordsKept" that alters
// words; changed holds the new texts by relative path and deleted the removed paths.
std::optional<CoordinatorResponse> lookOnlyRefusal(
    const platform::Json& body, const DeckFiles& files,
    const std::map<std::string, std::string>& changed, const std::set<std::string>& deleted);

// The failure text of attached pictures ("agentAssets") that are unreadable, not shown by any
// slide of the change, or SVGs of another form; none when they pass. On success names holds the
// pictures as name to Base64 text.
std::optional<std::string> agentAssetProblem(const platform::Json& body,
                                             std::map<std::string, std::string>& names);

}  // namespace dudodozo::CoordinatorCore
