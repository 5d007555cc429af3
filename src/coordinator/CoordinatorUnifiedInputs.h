// What the coordinator core computes from deck texts for a unified-history write: the derived
// outcome of the write (deriveUnified), and the inputs of the writer projection that pages
// receive after it: the section index of a source, the authored state after the write, the review
// blocks, the deck head (style and title) changes and the hashes of note blocks a page produced.
// Before a write is admitted, the shape checks refuse what the projection could not describe.
//
// Functions that take a context must run on its thread; the others are pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/unified/DeckUnifiedHistoryTypes.h"
#include "platform/JsContext.h"
#include "platform/Json.h"
#include "store/source/CoordinatorDeckFiles.h"
#include "store/source/CoordinatorDerivedOutputs.h"
#include "store/source/CoordinatorResponse.h"
#include "store/txhistory/DeckTransactionHistoryStore.h"

namespace dudodozo::CoordinatorCore {

// ---- Derived outcome of a unified-history write ----------------------------------------------

struct UnifiedDerivation {
    DeckUnifiedHistoryDerivedOutcome outcome;
    std::string deck;  // the renumbered deck on success, the new authored deck on failure
    std::optional<DerivedFailure> failure;
};

// The derived outcome of applying sourceSurgery (path to new authored state) to the deck's files,
// or of a precomputed plan-or-failure. Nothing when an authored change is not valid UTF-8, the deck
// file is not a present file, or the failure cannot be recorded.
std::optional<UnifiedDerivation> deriveUnified(
    const DeckFiles& files,
    const std::map<std::string, DeckUnifiedHistoryAuthoredState>& sourceSurgery,
    platform::JsContext& context,
    const std::optional<std::pair<std::optional<DerivedPlan>, std::optional<DerivedFailure>>>&
        precomputed = std::nullopt);

// ---- Writer-projection inputs ----------------------------------------------------------------

struct UnifiedProjectionSectionIndex {
    std::vector<std::string> order;
    std::map<std::string, std::string> sections;
    bool operator==(const UnifiedProjectionSectionIndex&) const = default;
};

struct UnifiedProjectionAuthoredState {
    std::string deck;
    std::optional<std::string> hidden;
    std::map<std::string, std::optional<std::string>> notes;
    std::optional<std::string> review;
    bool operator==(const UnifiedProjectionAuthoredState&) const = default;
};

struct UnifiedProjectionDeckHead {
    std::optional<std::string> style;
    std::optional<std::string> title;
    bool operator==(const UnifiedProjectionDeckHead&) const = default;
};

// The runtime's section index of a deck, checked section by section (ordered, non-overlapping,
// UTF-16 offsets that cut exactly the html, unique ids, each a current-section atom); nothing when
// any check fails.
std::optional<UnifiedProjectionSectionIndex> unifiedProjectionSectionIndex(
    const std::string& deck, platform::JsContext& context);

// The authored state after a write: the final deck, and the hidden list, notes and review as the
// write's replay targets leave them; nothing when a target outside "assets/" is not UTF-8.
std::optional<UnifiedProjectionAuthoredState> unifiedProjectionAuthoredState(
    const DeckFiles& files, const std::string& finalDeck,
    const std::vector<DeckTransactionReplayPath>& targets);

// Review id to the text of its block ("## " heading with one "id: `...`" line); the empty map
// without text; nothing when headings and id lines disagree or an id repeats or is not opaque.
std::optional<std::map<std::string, std::string>> unifiedProjectionReviewBlocks(
    const std::optional<std::string>& review);

// The deck's style and title after the write, each only where it changed (every present value
// with fullSnapshot) and passes the projection's grammar.
UnifiedProjectionDeckHead unifiedProjectionDeckHead(const std::string& before,
                                                    const std::string& after, bool fullSnapshot,
                                                    platform::JsContext& context);

// "<stableID>:<language>" to the 16-character token of each presenter note record of a request.
std::map<std::string, std::string> producingNoteBlockHashes(const platform::Json& body,
                                                            platform::JsContext& context);

// The 422 refusal of content the projection cannot carry.
CoordinatorResponse unsupportedProjectionShape(const std::string& message);

// One write's outputs (path to new content, absent when removed): a refusal, or nothing when the
// write is admitted.
std::optional<CoordinatorResponse> unifiedProjectionShapeRefusal(
    const DeckFiles& files, const std::map<std::string, std::optional<platform::Bytes>>& outputs,
    platform::JsContext& context);
std::optional<CoordinatorResponse> unifiedProjectionShapeRefusal(
    const std::string& deck, const std::optional<std::string>& hidden, platform::JsContext& context,
    bool checkHidden);

// The body and written paths of a write whose files landed but whose projection failed.
std::pair<platform::Json, std::vector<std::string>> unifiedProjectionFailure(
    platform::Json body, const std::string& detail, const std::vector<std::string>& wrote);

}  // namespace dudodozo::CoordinatorCore
