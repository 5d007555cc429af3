#include "coordinator/unified/DeckUnifiedHistoryWire.h"

#include "store/deck/DeckWebTurnAdmission.h"

namespace dudodozo {

using platform::Json;

Json DeckUnifiedHistoryCapability::dictionary() const {
    return Json{{"status", status},
                {"revisionID", revisionID},
                {"canUndo", canUndo},
                {"canRedo", canRedo},
                {"undoTopEntryID", undoTopEntryID ? Json(*undoTopEntryID) : Json()},
                {"redoTopEntryID", redoTopEntryID ? Json(*redoTopEntryID) : Json()},
                {"undoFloorTruncated", undoFloorTruncated}};
}

Json DeckUnifiedHistoryCapability::toJSON() const {
    Json out = {{"status", status},
                {"revisionID", revisionID},
                {"canUndo", canUndo},
                {"canRedo", canRedo},
                {"undoFloorTruncated", undoFloorTruncated}};
    if (undoTopEntryID) out["undoTopEntryID"] = *undoTopEntryID;
    if (redoTopEntryID) out["redoTopEntryID"] = *redoTopEntryID;
    return out;
}

std::optional<DeckUnifiedHistoryCapability> DeckUnifiedHistoryCapability::fromJSON(
    const Json& value) {
    auto status = platform::stringMember(value, "status");
    auto revision = platform::stringMember(value, "revisionID");
    auto canUndo = platform::boolMember(value, "canUndo");
    auto canRedo = platform::boolMember(value, "canRedo");
    auto truncated = platform::boolMember(value, "undoFloorTruncated");
    if (!status || !revision || !canUndo || !canRedo || !truncated) return std::nullopt;
    DeckUnifiedHistoryCapability out{*status,      *revision,    *canUndo,  *canRedo,
                                     std::nullopt, std::nullopt, *truncated};
    for (auto [key, target] : {std::pair{"undoTopEntryID", &out.undoTopEntryID},
                               std::pair{"redoTopEntryID", &out.redoTopEntryID}}) {
        if (auto found = value.find(key); found != value.end()) {
            if (!found->is_string()) return std::nullopt;
            *target = found->get<std::string>();
        }
    }
    return out;
}

namespace DeckUnifiedHistoryWire {

bool inactive(DeckTransactionHistoryStatus status) {
    return status == DeckTransactionHistoryStatus::uninitialized ||
           status == DeckTransactionHistoryStatus::disabled ||
           status == DeckTransactionHistoryStatus::failed;
}

std::expected<DeckUnifiedHistoryCapability, DeckUnifiedHistoryWireFailure> capability(
    const DeckTransactionHistoryPublicState& state) {
    const auto invalid = std::unexpected(DeckUnifiedHistoryWireFailure::invalidPublicState);
    const std::string status(toString(state.status));
    if (!state.timeline) {
        if (!inactive(state.status)) return invalid;
        return DeckUnifiedHistoryCapability{status,       "",           false, false,
                                            std::nullopt, std::nullopt, false};
    }
    const auto& timeline = *state.timeline;
    if (inactive(state.status) || !DeckHistoryTimeline::validOpaque(timeline.revisionID))
        return invalid;
    if (timeline.undoTopEntryID && !DeckHistoryTimeline::validOpaque(*timeline.undoTopEntryID))
        return invalid;
    if (timeline.canUndo != timeline.undoTopEntryID.has_value()) return invalid;
    if (!timeline.redoTopEntryID) {
        if (timeline.canRedo) return invalid;
    } else if (!DeckHistoryTimeline::validOpaque(*timeline.redoTopEntryID) || !timeline.canRedo) {
        return invalid;
    }
    return DeckUnifiedHistoryCapability{status,
                                        timeline.revisionID,
                                        timeline.canUndo,
                                        timeline.canRedo,
                                        timeline.undoTopEntryID,
                                        timeline.redoTopEntryID,
                                        timeline.undoFloorTruncated};
}

std::expected<DeckHistoryCommandRequest, DeckUnifiedHistoryWireFailure> command(
    DeckHistoryDirection direction, const Json& body, const std::string& currentManifestID) {
    static const char* const kKeys[] = {"revisionID", "topEntryID", "mutationID"};
    if (!body.is_object() || body.size() != 3) {
        return std::unexpected(DeckUnifiedHistoryWireFailure::invalidCommandShape);
    }
    for (const char* key : kKeys) {
        if (!body.contains(key))
            return std::unexpected(DeckUnifiedHistoryWireFailure::invalidCommandShape);
    }
    std::string values[3];
    for (int i = 0; i < 3; ++i) {
        auto text = platform::stringMember(body, kKeys[i]);
        if (!text || !DeckHistoryTimeline::validOpaque(*text))
            return std::unexpected(DeckUnifiedHistoryWireFailure::invalidCommandIdentity);
        values[i] = std::move(*text);
    }
    if (!DeckWebTurnAdmission::digest(currentManifestID))
        return std::unexpected(DeckUnifiedHistoryWireFailure::invalidCurrentManifest);
    DeckHistoryCommandRequest request;
    request.direction = direction;
    request.expectedRevisionID = values[0];
    request.expectedTopEntryID = values[1];
    request.commandID = values[2];
    request.currentManifestID = currentManifestID;
    return request;
}

}  // namespace DeckUnifiedHistoryWire
}  // namespace dudodozo
