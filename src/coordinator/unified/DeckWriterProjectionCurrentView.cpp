#include "coordinator/unified/DeckWriterProjectionCurrentView.h"

#include <map>
#include <set>

namespace dudodozo {

using platform::Json;

namespace {

template <class T>
Json array(const std::vector<T>& records) {
    Json out = Json::array();
    for (const auto& record : records)
        out.push_back(record.toJSON());
    return out;
}

}  // namespace

ProjectionResult<DeckWriterProjectionCurrentView> DeckWriterProjectionCurrentView::make(
    std::string deckBindingID, std::string projectionRevisionID, DeckProjectionHistoryState history,
    std::string managedManifestSHA256, std::string sourceRevisionID,
    std::vector<DeckProjectionSectionToken> sectionTokens,
    std::vector<DeckProjectionCurrentSection> sections, std::vector<std::string> currentOrder,
    std::vector<std::string> currentHiddenIDs,
    std::vector<DeckProjectionPresenterNoteRecord> presenterNoteRecords,
    std::vector<DeckProjectionReviewRecord> reviewRecords,
    std::vector<DeckProjectionAssetChange> assetStates) {
    const auto refused = std::unexpected(DeckWriterProjectionFailure::invalidProjection);
    if (!DeckWriterProjection::validDigest(deckBindingID) ||
        !DeckWriterProjection::validOpaque(projectionRevisionID) ||
        !DeckWriterProjection::validDigest(managedManifestSHA256) ||
        !DeckWriterProjection::validOpaque(sourceRevisionID) || sectionTokens.empty()) {
        return refused;
    }
    std::set<std::string> slides;
    for (const auto& token : sectionTokens) {
        if (!slides.insert(token.stableID).second) return refused;
    }
    auto coversSlides = [&](const std::vector<std::string>& ids) {
        return ids.size() == slides.size() && std::set(ids.begin(), ids.end()) == slides;
    };
    std::vector<std::string> sectionIDs;
    for (const auto& section : sections)
        sectionIDs.push_back(section.stableID);
    if (!coversSlides(sectionIDs) || !coversSlides(currentOrder)) return refused;
    std::set<std::string> hidden;
    for (const auto& id : currentHiddenIDs) {
        if (!hidden.insert(id).second || !slides.contains(id)) return refused;
    }
    std::set<std::string> pairs;
    std::map<std::string, std::set<std::string>> slidesByLanguage;
    for (const auto& note : presenterNoteRecords) {
        if (!pairs.insert(note.stableID + std::string(1, '\0') + note.language).second ||
            !slides.contains(note.stableID)) {
            return refused;
        }
        slidesByLanguage[note.language].insert(note.stableID);
    }
    for (const auto& [language, named] : slidesByLanguage) {
        if (named != slides) return refused;
    }
    std::vector<std::string> reviewIDs;
    for (const auto& review : reviewRecords)
        reviewIDs.push_back(review.stableID);
    if (!coversSlides(reviewIDs)) return refused;
    std::set<std::string> assetPaths;
    for (const auto& asset : assetStates) {
        if (!assetPaths.insert(asset.relativePath).second) return refused;
    }
    return DeckWriterProjectionCurrentView{
        std::move(deckBindingID),    std::move(projectionRevisionID),
        std::move(history),          std::move(managedManifestSHA256),
        std::move(sourceRevisionID), std::move(sectionTokens),
        std::move(sections),         std::move(currentOrder),
        std::move(currentHiddenIDs), std::move(presenterNoteRecords),
        std::move(reviewRecords),    std::move(assetStates)};
}

Json DeckWriterProjectionCurrentView::toJSON() const {
    return Json{{"kind", kind},
                {"version", version},
                {"deckBindingID", deckBindingID},
                {"projectionRevisionID", projectionRevisionID},
                {"history", history.toJSON()},
                {"managedManifestSHA256", managedManifestSHA256},
                {"sourceRevisionID", sourceRevisionID},
                {"sectionTokens", array(sectionTokens)},
                {"sections", array(sections)},
                {"currentOrder", currentOrder},
                {"currentHiddenIDs", currentHiddenIDs},
                {"presenterNoteRecords", array(presenterNoteRecords)},
                {"reviewRecords", array(reviewRecords)},
                {"assetStates", array(assetStates)}};
}

}  // namespace dudodozo
