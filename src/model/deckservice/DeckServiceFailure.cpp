#include "model/deckservice/DeckServiceFailure.h"

#include <array>
#include <utility>

namespace dudodozo {

namespace {

struct Row {
    DeckServiceFailure failure;
    const char* caseName;
    const char* code;
};

constexpr std::array<Row, 11> kRows{{
    {DeckServiceFailure::unsupportedProtocol, "unsupportedProtocol", "deck-service-protocol-unsupported"},
    {DeckServiceFailure::offlineTransport, "offlineTransport", "deck-service-offline"},
    {DeckServiceFailure::transportMismatch, "transportMismatch", "deck-service-transport-mismatch"},
    {DeckServiceFailure::staleContext, "staleContext", "deck-service-stale-context"},
    {DeckServiceFailure::invalidRequestID, "invalidRequestID", "deck-service-request-id-invalid"},
    {DeckServiceFailure::invalidPayload, "invalidPayload", "deck-service-payload-invalid"},
    {DeckServiceFailure::imagePayloadTooLarge, "imagePayloadTooLarge", "image-too-large"},
    {DeckServiceFailure::reviewPayloadTooLarge, "reviewPayloadTooLarge", "review-too-large"},
    {DeckServiceFailure::replyMismatch, "replyMismatch", "deck-service-reply-mismatch"},
    {DeckServiceFailure::invalidEvent, "invalidEvent", "deck-service-event-invalid"},
    {DeckServiceFailure::replayedRequest, "replayedRequest", "deck-service-request-replayed"},
}};

const Row& rowOf(DeckServiceFailure failure) {
    for (const auto& row : kRows) {
        if (row.failure == failure) return row;
    }
    return kRows[5];
}

}  // namespace

std::string code(DeckServiceFailure failure) { return rowOf(failure).code; }
std::string caseName(DeckServiceFailure failure) { return rowOf(failure).caseName; }

std::optional<DeckServiceFailure> parseDeckServiceFailureCase(std::string_view name) {
    for (const auto& row : kRows) {
        if (name == row.caseName) return row.failure;
    }
    return std::nullopt;
}

platform::Json toJSON(DeckServiceFailure failure) {
    return platform::Json{{caseName(failure), platform::Json::object()}};
}

std::expected<DeckServiceFailure, std::string> deckServiceFailureFromJSON(
    const platform::Json& json) {
    if (!json.is_object()) return std::unexpected(std::string("Expected an object."));
    std::optional<DeckServiceFailure> found;
    int named = 0;
    for (const auto& [key, value] : json.items()) {
        if (auto failure = parseDeckServiceFailureCase(key)) {
            found = failure;
            ++named;
        }
    }
    if (named != 1) return std::unexpected(std::string(kInvalidNumberOfKeys));
    if (!json.at(caseName(*found)).is_object()) {
        return std::unexpected(std::string("Expected an object for ") + caseName(*found) + ".");
    }
    return *found;
}

}  // namespace dudodozo
