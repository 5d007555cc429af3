#include "coordinator/fenced/CoordinatorOutsideChange.h"

#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/history/CoordinatorHistoryMessages.h"
#include "coordinator/unified/DeckUnifiedHistorySession.h"
#include "platform/Text.h"
#include "store/source/CoordinatorRuntimeSync.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

CoordinatorResponse previewOutsideChange(Engine& engine, const std::string& deckPath,
                                         const std::string& receiptID) {
    auto lock = CoordinatorRuntimeSyncGuard::acquire(deckPath);
    if (!lock) return contentUnavailable(lock.error(), ContentUnavailableCause::runtimeCheck);
    auto fence = engine.store().acquireContentPublicationFence(deckPath);
    if (!fence) {
        return contentUnavailable("content publication fence is unavailable",
                                  ContentUnavailableCause::contentFence);
    }
    // Whatever keeps the step from being previewed, the page hears the same.
    auto unavailable = [] {
        return refusal("outside-change-unavailable", 409, Json::object(), std::nullopt,
                       std::nullopt, "This change is no longer the last step in Undo.");
    };
    auto operations = engine.store().operationWALSnapshot(deckPath);
    if (operations.kind != FileStore::OperationWALSnapshot::Kind::records ||
        !operations.records.empty()) {
        return unavailable();
    }
    auto root = DeckSourceSnapshot::canonicalRootFor(deckPath);
    if (!root) return unavailable();
    auto source = DeckSourceSnapshot::capture(*root);
    if (!source) return unavailable();
    auto text = source->text();
    if (!text) return unavailable();
    auto context = engine.loadContext(*root);
    if (!context) return unavailable();
    auto current = unifiedProjectionSectionIndex(*text, **context);
    if (!current) return unavailable();
    auto notes = deckNotePaths(*root);
    if (!notes) return unavailable();
    auto before = DeckUnifiedHistorySession::outsideChangeSourceBefore(*source, *notes, receiptID);
    if (!before) return unavailable();
    std::map<std::string, std::string> sections;
    switch (before->kind) {
        case DeckTransactionOutsideChangeBefore::Kind::unchanged:
            sections = current->sections;
            break;
        case DeckTransactionOutsideChangeBefore::Kind::absent:
            break;
        case DeckTransactionOutsideChangeBefore::Kind::file: {
            const std::string old = platform::toString(before->bytes);
            if (!platform::Text::isValidUtf8(old)) return unavailable();
            auto index = unifiedProjectionSectionIndex(old, **context);
            if (!index) return unavailable();
            sections = std::move(index->sections);
            break;
        }
    }
    Json positions = Json::array(), ids = Json::array();
    for (std::size_t i = 0; i < current->order.size(); ++i) {
        const std::string& id = current->order[i];
        auto then = sections.find(id);
        if (then == sections.end() || then->second != current->sections.at(id)) {
            positions.push_back(static_cast<std::int64_t>(i + 1));
            ids.push_back(id);
        }
    }
    return {200,
            Json{{"receiptID", receiptID},
                 {"currentChangedPositions", std::move(positions)},
                 {"currentChangedSlideIDs", std::move(ids)}},
            {}};
}

}  // namespace dudodozo::CoordinatorCore
