// Derived outputs: from a deck's authored files (source HTML, hidden-slides.js, one notes file per
// language of deck-langs.json) the deck's own runtime derives the files pages and exports read:
// the renumbered source, deck-presented.html, each language's notes reordered to the slide order,
// and each language's notes script "notes-<code>.js".
//
// Thread safety: runs on the caller's thread with a context no other thread uses meanwhile; the
// pipeline's input globals are left in the context.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/JsContext.h"
#include "platform/Json.h"

namespace dudodozo {

// Why the release-owned files of a deck cannot be derived natively.
struct CoordinatorNativeDerivedFailure {
    std::string reason;
    std::string code() const { return "native-derived-initialization-refused"; }
    // "[native-derived-initialization-refused] <reason>".
    std::string description() const;
    bool operator==(const CoordinatorNativeDerivedFailure&) const = default;
};

namespace CoordinatorCore {

struct DerivedPlan {
    std::map<std::string, std::string> files;  // deck-relative path to text
    std::string deck;                          // the renumbered source
    bool operator==(const DerivedPlan&) const = default;
};

struct DerivedFailure {
    std::string code;
    std::string message;
    bool operator==(const DerivedFailure&) const = default;
};

// Runs the derivation pipeline. Inputs: the deck file's name and text, hidden-slides.js (none when
// absent), notes by language, notes file names by language, the language table, and override
// texts by path (sourceFiles), which win over the given texts. On success the plan: the deck file
// (renumbered), "deck-presented.html", each language's notes file and "notes-<code>.js". On
// failure a DerivedFailure ("pipeline-encoding", "pipeline-eval", "pipeline-failed",
// "presented-<err>", "pipeline-incomplete").
std::expected<DerivedPlan, DerivedFailure> derive(
    const std::string& deckFile, const std::string& deck, const std::optional<std::string>& hidden,
    const std::map<std::string, std::optional<std::string>>& notes,
    const std::map<std::string, std::string>& noteFiles, const platform::Json& languageTable,
    const std::map<std::string, std::string>& sourceFiles, platform::JsContext& context);

// The complete file set of a deck whose authored files come from the toolkit release: the
// derived files, with the release's source, hidden list and notes files put back byte for byte.
std::expected<std::map<std::string, platform::Bytes>, CoordinatorNativeDerivedFailure>
planNativeDerived(const std::map<std::string, platform::Bytes>& sourceFiles,
                  const std::string& sourceFilename, platform::JsContext& context,
                  const platform::Json& languageTable);

}  // namespace CoordinatorCore
}  // namespace dudodozo
