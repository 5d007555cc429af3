// DeckServiceFailure: the one failure of the deck service protocol; every check of its calls,
// envelopes, admission, replies and events answers one of these. Its code is what a page sees.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace dudodozo {

enum class DeckServiceFailure {
    unsupportedProtocol,   // "deck-service-protocol-unsupported"
    offlineTransport,      // "deck-service-offline"
    transportMismatch,     // "deck-service-transport-mismatch"
    staleContext,          // "deck-service-stale-context"
    invalidRequestID,      // "deck-service-request-id-invalid"
    invalidPayload,        // "deck-service-payload-invalid"
    imagePayloadTooLarge,  // "image-too-large"
    reviewPayloadTooLarge, // "review-too-large"
    replyMismatch,         // "deck-service-reply-mismatch"
    invalidEvent,          // "deck-service-event-invalid"
    replayedRequest        // "deck-service-request-replayed"
};

std::string code(DeckServiceFailure failure);
// The case name ("staleContext"), the key of its JSON form.
std::string caseName(DeckServiceFailure failure);
std::optional<DeckServiceFailure> parseDeckServiceFailureCase(std::string_view name);

// {"<case>": {}}.
platform::Json toJSON(DeckServiceFailure failure);
// Looks only at keys that name a case; exactly one must, and its value must be an object.
std::expected<DeckServiceFailure, std::string> deckServiceFailureFromJSON(
    const platform::Json& json);

// The message of the keyed forms when not exactly one key names a case.
inline constexpr const char* kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

}  // namespace dudodozo
