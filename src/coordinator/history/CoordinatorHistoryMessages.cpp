#include "coordinator/history/CoordinatorHistoryMessages.h"

#include <algorithm>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/unified/DeckUnifiedHistorySession.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/source/DeckLanguageTable.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;

namespace {

std::vector<std::string> sortedUnique(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::optional<DeckSourceSnapshot> capturedSource(const std::string& deckPath) {
    auto root = DeckSourceSnapshot::canonicalRootFor(deckPath);
    if (!root) return std::nullopt;
    auto source = DeckSourceSnapshot::capture(*root);
    if (!source) return std::nullopt;
    return std::move(*source);
}

}  // namespace

CoordinatorResponse unifiedHistoryPendingResponse(const Json& response,
                                                  const std::string& receiptID,
                                                  const std::string& detail,
                                                  const std::vector<std::string>& wrote) {
    Json body = response.is_object() ? response : Json::object();
    body["ok"] = true;
    body["receiptID"] = receiptID;
    body["writer"] = "native";
    body["source"] = "pending";
    body["derived"] = "pending";
    body["history"] = "pending";
    body["historyReason"] = "operation-recovery";
    body["historyFailure"] = {{"code", "history-recovery"},
                              {"message", lastCharacters(detail)},
                              {"receiptID", receiptID}};
    return {200, std::move(body), sortedUnique(wrote)};
}

CoordinatorResponse contentReceiptUnavailable(const Json& body,
                                              const std::vector<std::string>& wrote,
                                              const std::string& detail) {
    Json out = Json::object();
    for (const auto& [key, value] : body.items()) {
        if (!key.starts_with("_") && key != "agentTurnNotStarted") out[key] = value;
    }
    const std::string message = lastCharacters(detail);
    out["ok"] = false;
    out["error"] = "content-result-unconfirmed";
    out["failureStage"] = "receipt-authority";
    out["receiptPersistence"] = "failed";
    out["receiptPersistenceFailure"] = {{"code", "content-result-unconfirmed"},
                                        {"message", message}};
    out["userMessage"] =
        "The change reached the deck files, but corvantis couldn\u2019t record its save "
        "confirmation. Keep a copy of your changes, then reopen the deck from Choose Deck and "
        "review it before repeating the change.";
    out["recovery"] = {{"action", "exact-same-deck-readoption"}};
    out["detail"] = message;
    return {503, std::move(out), sortedUnique(wrote)};
}

CoordinatorResponse writerProjectionReadoptionFailure(const std::string& cause,
                                                      const std::string& detail) {
    Json body = {{"ok", false},
                 {"error", "writer-projection-readoption-unavailable"},
                 {"failureStage", "writer-projection-readoption"},
                 {"failureCause", cause},
                 {"source", "refused"},
                 {"derived", "failed"},
                 {"history", "disabled"},
                 {"writer", "native"},
                 {"recovery", {{"action", "retain-current-deck-and-retry"}}},
                 {"detail", lastCharacters(detail)}};
    return {409, std::move(body), {}};
}

std::string historyChangeArrivedMessage(bool undo) {
    return std::string("A change just arrived. Press ") + (undo ? "Undo" : "Redo") + " again.";
}

std::string historyPrepareFailedMessage(bool undo) {
    std::string text = std::string("corvantis could not prepare ") + (undo ? "Undo" : "Redo") +
                       " for this step, and nothing changed.";
    if (!DudodozoHistoryMode::undoOnly())
        text += " If it happens again, use Past Versions instead.";
    return text;
}

std::string sendBarrierMessage(const std::optional<std::string>& label) {
    std::string text =
        label ? "Undo stops at your Send of " + *label + "." : "Undo stops at your Send.";
    if (!DudodozoHistoryMode::undoOnly()) text += " Past Versions goes further back.";
    return text;
}

bool historyCommandStale(const DeckUnifiedHistoryError& error) {
    if (auto session = error.as<DeckUnifiedHistorySessionFailure>())
        return session->kind == DeckUnifiedHistorySessionFailure::Kind::stateUnavailable;
    auto store = error.as<DeckTransactionHistoryFailure>();
    if (!store) return false;
    using Kind = DeckTransactionHistoryFailure::Kind;
    if (store->kind == Kind::staleState) return true;
    if (store->kind != Kind::timeline || !store->timelineFailure) return false;
    using T = DeckHistoryTimelineFailure;
    switch (*store->timelineFailure) {
        case T::staleRevision:
        case T::staleTopEntry:
        case T::manifestMismatch:
        case T::stalePlan:
        case T::emptyDirection:
        case T::commandReuse:
            return true;
        default:
            return false;
    }
}

std::optional<std::vector<std::string>> deckNotePaths(const std::string& deckPath) {
    auto table = loadLanguageTable(deckPath);
    if (!table.table || !table.table->is_object()) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& [code, entry] : table.table->items()) {
        auto file = entry.is_object() ? platform::stringMember(entry, "file") : std::nullopt;
        if (!file) return std::nullopt;
        paths.push_back(*file);
    }
    return sortedUnique(std::move(paths));
}

std::optional<std::string> recordedOutsideChange(const std::string& deckPath) {
    auto source = capturedSource(deckPath);
    auto notes = deckNotePaths(deckPath);
    if (!source || !notes) return std::nullopt;
    auto receipt = DeckUnifiedHistorySession::outsideChangeReceipt(*source, *notes);
    if (!receipt) return std::nullopt;
    return receipt->receiptID;
}

bool acknowledgeOutsideChange(const std::string& deckPath, const std::string& receiptID) {
    auto source = capturedSource(deckPath);
    auto notes = deckNotePaths(deckPath);
    return source && notes &&
           DeckUnifiedHistorySession::acknowledgeOutsideChange(*source, *notes, receiptID);
}

}  // namespace dudodozo::CoordinatorCore
