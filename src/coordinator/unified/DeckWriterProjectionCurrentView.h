// DeckWriterProjectionCurrentView: the complete description of a deck as it is now, for page
// realms that must catch up without a write of their own (a web turn that was admitted but never
// started). Where a writer projection lists what one write changed, the current view lists every
// slide, every note in every language and every review block; it reuses the projection's records
// and grammars.
//
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coordinator/unified/DeckWriterProjection.h"
#include "platform/Json.h"

namespace dudodozo {

struct DeckWriterProjectionCurrentView {
    static constexpr const char* kind = "deck-native-current-view";
    static constexpr int version = 1;

    std::string deckBindingID;
    std::string projectionRevisionID;
    DeckProjectionHistoryState history;
    std::string managedManifestSHA256;
    std::string sourceRevisionID;
    std::vector<DeckProjectionSectionToken> sectionTokens;
    std::vector<DeckProjectionCurrentSection> sections;
    std::vector<std::string> currentOrder;
    std::vector<std::string> currentHiddenIDs;
    std::vector<DeckProjectionPresenterNoteRecord> presenterNoteRecords;
    std::vector<DeckProjectionReviewRecord> reviewRecords;
    std::vector<DeckProjectionAssetChange> assetStates;

    // Every rule refuses with invalidProjection: digests for the binding and the manifest, opaque
    // revisions, one section, one order entry and one review record per slide, hidden slides that
    // name slides once, and for every language that has notes a record for every slide.
    static ProjectionResult<DeckWriterProjectionCurrentView> make(
        std::string deckBindingID, std::string projectionRevisionID,
        DeckProjectionHistoryState history, std::string managedManifestSHA256,
        std::string sourceRevisionID, std::vector<DeckProjectionSectionToken> sectionTokens,
        std::vector<DeckProjectionCurrentSection> sections, std::vector<std::string> currentOrder,
        std::vector<std::string> currentHiddenIDs,
        std::vector<DeckProjectionPresenterNoteRecord> presenterNoteRecords,
        std::vector<DeckProjectionReviewRecord> reviewRecords,
        std::vector<DeckProjectionAssetChange> assetStates);

    // All fourteen keys, "kind" and "version" included.
    platform::Json toJSON() const;

    bool operator==(const DeckWriterProjectionCurrentView&) const = default;
};

}  // namespace dudodozo
