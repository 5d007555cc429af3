// The projection's records: their checking constructors, the closing of a projection and the
// JSON encoding.
#include <set>

#include "coordinator/unified/DeckWriterProjection.h"

namespace dudodozo {

using platform::Json;
using Failure = DeckWriterProjectionFailure;

namespace {

Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json();
}

template <class T>
Json array(const std::vector<T>& records) {
    Json out = Json::array();
    for (const auto& record : records)
        out.push_back(record.toJSON());
    return out;
}

}  // namespace

std::string description(DeckWriterProjectionFailure failure) {
    switch (failure) {
        case Failure::invalidIdentifier:
            return "projection identifier is invalid";
        case Failure::invalidHistory:
            return "projection history state is invalid";
        case Failure::invalidProjection:
            return "writer projection is not closed";
        case Failure::duplicateRecord:
            return "writer projection repeats a record";
        case Failure::invalidPath:
            return "writer projection path is invalid";
    }
    return "writer projection is not closed";
}

std::string_view toString(DeckProjectionReplayDirection direction) {
    return direction == DeckProjectionReplayDirection::undo ? "undo" : "redo";
}

std::optional<DeckProjectionReplayDirection> parseDeckProjectionReplayDirection(
    std::string_view text) {
    if (text == "undo") return DeckProjectionReplayDirection::undo;
    if (text == "redo") return DeckProjectionReplayDirection::redo;
    return std::nullopt;
}

// ---- Records ---------------------------------------------------------------------------------

ProjectionResult<DeckProjectionOperationIdentity> DeckProjectionOperationIdentity::make(
    std::string transactionID, std::optional<std::string> replayMutationID,
    std::optional<DeckProjectionReplayDirection> replayDirection) {
    if (!DeckWriterProjection::validOpaque(transactionID) ||
        (replayMutationID && !DeckWriterProjection::validOpaque(*replayMutationID)) ||
        replayMutationID.has_value() != replayDirection.has_value()) {
        return std::unexpected(Failure::invalidIdentifier);
    }
    return DeckProjectionOperationIdentity{std::move(transactionID), std::move(replayMutationID),
                                           replayDirection};
}

Json DeckProjectionOperationIdentity::toJSON() const {
    Json out = {{"transactionID", transactionID}};
    if (replayMutationID) out["replayMutationID"] = *replayMutationID;
    if (replayDirection) out["replayDirection"] = std::string(toString(*replayDirection));
    return out;
}

ProjectionResult<DeckProjectionHistoryState> DeckProjectionHistoryState::make(
    std::string status, std::string revisionID, bool canUndo, bool canRedo,
    std::optional<std::string> undoTopEntryID, std::optional<std::string> redoTopEntryID,
    bool undoFloorTruncated) {
    static const std::set<std::string> kStatuses = {"current", "recovered", "recorded", "prepared",
                                                    "replayed"};
    const bool valid =
        kStatuses.contains(status) && DeckWriterProjection::validOpaque(revisionID) &&
        canUndo == undoTopEntryID.has_value() && canRedo == redoTopEntryID.has_value() &&
        (!undoTopEntryID || DeckWriterProjection::validOpaque(*undoTopEntryID)) &&
        (!redoTopEntryID || DeckWriterProjection::validOpaque(*redoTopEntryID));
    if (!valid) return std::unexpected(Failure::invalidHistory);
    return DeckProjectionHistoryState{
        std::move(status),         std::move(revisionID),     canUndo,           canRedo,
        std::move(undoTopEntryID), std::move(redoTopEntryID), undoFloorTruncated};
}

Json DeckProjectionHistoryState::toJSON() const {
    return Json{{"status", status},
                {"revisionID", revisionID},
                {"canUndo", canUndo},
                {"canRedo", canRedo},
                {"undoTopEntryID", optionalText(undoTopEntryID)},
                {"redoTopEntryID", optionalText(redoTopEntryID)},
                {"undoFloorTruncated", undoFloorTruncated}};
}

ProjectionResult<DeckProjectionSectionToken> DeckProjectionSectionToken::make(std::string stableID,
                                                                              std::string token) {
    if (!DeckWriterProjection::validOpaque(stableID) || !DeckWriterProjection::validOpaque(token))
        return std::unexpected(Failure::invalidIdentifier);
    return DeckProjectionSectionToken{std::move(stableID), std::move(token)};
}

Json DeckProjectionSectionToken::toJSON() const {
    return Json{{"stableID", stableID}, {"token", token}};
}

ProjectionResult<DeckProjectionCurrentSection> DeckProjectionCurrentSection::make(
    std::string stableID, std::string html) {
    if (!DeckWriterProjection::validCurrentSectionAtom(stableID, html))
        return std::unexpected(Failure::invalidProjection);
    return DeckProjectionCurrentSection{std::move(stableID), std::move(html)};
}

Json DeckProjectionCurrentSection::toJSON() const {
    return Json{{"stableID", stableID}, {"html", html}};
}

ProjectionResult<DeckProjectionPresenterNoteRecord> DeckProjectionPresenterNoteRecord::make(
    std::string stableID, std::string language, std::optional<std::string> markdown) {
    if (!DeckWriterProjection::validOpaque(stableID) ||
        !DeckWriterProjection::validOpaque(language)) {
        return std::unexpected(Failure::invalidIdentifier);
    }
    return DeckProjectionPresenterNoteRecord{std::move(stableID), std::move(language),
                                             std::move(markdown)};
}

Json DeckProjectionPresenterNoteRecord::toJSON() const {
    return Json{
        {"stableID", stableID}, {"language", language}, {"markdown", optionalText(markdown)}};
}

ProjectionResult<DeckProjectionReviewRecord> DeckProjectionReviewRecord::make(
    std::string stableID, std::optional<std::string> markdown) {
    if (!DeckWriterProjection::validOpaque(stableID))
        return std::unexpected(Failure::invalidIdentifier);
    return DeckProjectionReviewRecord{std::move(stableID), std::move(markdown)};
}

Json DeckProjectionReviewRecord::toJSON() const {
    return Json{{"stableID", stableID}, {"markdown", optionalText(markdown)}};
}

ProjectionResult<DeckProjectionAssetReference> DeckProjectionAssetReference::make(
    std::string sha256, std::int64_t byteCount, std::uint16_t permissions) {
    if (!DeckWriterProjection::validDigest(sha256) || byteCount < 0 || permissions >= 512)
        return std::unexpected(Failure::invalidProjection);
    return DeckProjectionAssetReference{std::move(sha256), byteCount, permissions};
}

Json DeckProjectionAssetReference::toJSON() const {
    return Json{{"sha256", sha256}, {"byteCount", byteCount}, {"permissions", permissions}};
}

Json DeckProjectionAssetState::toJSON() const {
    if (present) return Json{{"present", {{"_0", present->toJSON()}}}};
    return Json{{"absent", Json::object()}};
}

ProjectionResult<DeckProjectionAssetChange> DeckProjectionAssetChange::make(
    std::string relativePath, DeckProjectionAssetState current) {
    if (!DeckWriterProjection::validAssetPath(relativePath))
        return std::unexpected(Failure::invalidPath);
    return DeckProjectionAssetChange{std::move(relativePath), std::move(current)};
}

Json DeckProjectionAssetChange::toJSON() const {
    return Json{{"relativePath", relativePath}, {"current", current.toJSON()}};
}

// ---- Closing ---------------------------------------------------------------------------------

ProjectionResult<DeckWriterProjection> DeckWriterProjection::make(
    std::string deckBindingID, std::string projectionRevisionID,
    DeckProjectionOperationIdentity operation, DeckProjectionHistoryState history,
    std::string managedManifestSHA256, std::string sourceRevisionID,
    std::vector<DeckProjectionSectionToken> sectionTokens,
    std::vector<DeckProjectionCurrentSection> changedSections,
    std::optional<std::vector<std::string>> currentOrder,
    std::optional<std::vector<std::string>> currentHiddenIDs,
    std::vector<DeckProjectionPresenterNoteRecord> presenterNoteRecords,
    std::vector<DeckProjectionReviewRecord> reviewRecords,
    std::vector<DeckProjectionAssetChange> assetChanges,
    std::optional<std::string> currentDeckStyle, std::optional<std::string> currentDeckTitle) {
    const auto notClosed = std::unexpected(Failure::invalidProjection);
    const auto repeated = std::unexpected(Failure::duplicateRecord);
    if (!validOpaque(deckBindingID) || !validOpaque(projectionRevisionID) ||
        !validDigest(managedManifestSHA256) || !validOpaque(sourceRevisionID) ||
        sectionTokens.empty()) {
        return notClosed;
    }
    const bool changed = !changedSections.empty() || currentOrder || currentHiddenIDs ||
                         !presenterNoteRecords.empty() || !reviewRecords.empty() ||
                         !assetChanges.empty();
    if (!changed) return notClosed;
    // Identifiers are in NFC, so canonical equivalence is byte equality.
    std::set<std::string> slides;
    for (const auto& token : sectionTokens) {
        if (!slides.insert(token.stableID).second) return repeated;
    }
    std::set<std::string> changedIDs;
    for (const auto& section : changedSections) {
        if (!changedIDs.insert(section.stableID).second) return notClosed;
    }
    for (const auto& id : changedIDs) {
        if (!slides.contains(id)) return notClosed;
    }
    if (currentOrder) {
        if (currentOrder->size() != slides.size()) return notClosed;
        std::set<std::string> ordered;
        for (const auto& id : *currentOrder) {
            if (!validOpaque(id)) return notClosed;
            ordered.insert(id);
        }
        if (ordered != slides) return notClosed;
    }
    if (currentHiddenIDs) {
        std::set<std::string> hidden;
        for (const auto& id : *currentHiddenIDs) {
            if (!validOpaque(id) || !hidden.insert(id).second || !slides.contains(id))
                return notClosed;
        }
    }
    std::set<std::string> notePairs;
    for (const auto& note : presenterNoteRecords) {
        if (!notePairs.insert(note.stableID + std::string(1, '\0') + note.language).second)
            return repeated;
    }
    for (const auto& note : presenterNoteRecords) {
        if (!slides.contains(note.stableID)) return repeated;
    }
    std::set<std::string> reviewIDs;
    for (const auto& review : reviewRecords) {
        if (!reviewIDs.insert(review.stableID).second) return repeated;
    }
    for (const auto& id : reviewIDs) {
        if (!slides.contains(id)) return repeated;
    }
    std::set<std::string> assetPaths;
    for (const auto& asset : assetChanges) {
        if (!assetPaths.insert(asset.relativePath).second) return repeated;
    }
    if (currentDeckStyle && !validDeckStyle(*currentDeckStyle)) return notClosed;
    if (currentDeckTitle && !validDeckTitle(*currentDeckTitle)) return notClosed;
    return DeckWriterProjection{
        std::move(deckBindingID),    std::move(projectionRevisionID),  std::move(operation),
        std::move(history),          std::move(managedManifestSHA256), std::move(sourceRevisionID),
        std::move(sectionTokens),    std::move(changedSections),       std::move(currentOrder),
        std::move(currentHiddenIDs), std::move(presenterNoteRecords),  std::move(reviewRecords),
        std::move(assetChanges),     std::move(currentDeckStyle),      std::move(currentDeckTitle)};
}

Json DeckWriterProjection::toJSON() const {
    Json out = {{"assetChanges", array(assetChanges)},
                {"changedSections", array(changedSections)},
                {"deckBindingID", deckBindingID},
                {"history", history.toJSON()},
                {"managedManifestSHA256", managedManifestSHA256},
                {"operation", operation.toJSON()},
                {"presenterNoteRecords", array(presenterNoteRecords)},
                {"projectionRevisionID", projectionRevisionID},
                {"reviewRecords", array(reviewRecords)},
                {"sectionTokens", array(sectionTokens)},
                {"sourceRevisionID", sourceRevisionID}};
    if (currentDeckStyle) out["currentDeckStyle"] = *currentDeckStyle;
    if (currentDeckTitle) out["currentDeckTitle"] = *currentDeckTitle;
    if (currentHiddenIDs) out["currentHiddenIDs"] = *currentHiddenIDs;
    if (currentOrder) out["currentOrder"] = *currentOrder;
    return out;
}

}  // namespace dudodozo
