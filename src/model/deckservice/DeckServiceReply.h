// The envelopes the native side sends towards deck pages: DeckServiceReply, which answers one
// request with a success payload (any JSON value) or a refusal, and DeckServiceEvent, pushed
// without a request (files changed, receipts changed, watcher unavailable), with the checks that
// tie a reply to its request and an event to its deck.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "model/deckservice/DeckServiceRequest.h"

namespace dudodozo {

struct DeckServiceRefusal {
    std::string code;
    std::string detail;
    bool retryable = false;
    bool operator==(const DeckServiceRefusal&) const = default;
};

// success(payload) or refused(refusal).
struct DeckServiceReplyOutcome {
    std::variant<platform::Json, DeckServiceRefusal> value;

    static DeckServiceReplyOutcome success(platform::Json payload) { return {std::move(payload)}; }
    static DeckServiceReplyOutcome refused(DeckServiceRefusal refusal) {
        return {std::move(refusal)};
    }
    bool isSuccess() const { return value.index() == 0; }
    bool operator==(const DeckServiceReplyOutcome&) const = default;

    platform::Json toJSON() const;
    // Looks only at the keys "success" and "refused"; exactly one must be there.
    static std::expected<DeckServiceReplyOutcome, DeckServiceDecodeError> fromJSON(
        const platform::Json& json);
};

struct DeckServiceReply {
    std::int64_t protocolVersion = DeckServiceProtocol::version;
    DeckTransport transport = DeckTransport::native;
    NativeDeckTransportContext context;
    std::string requestID;
    DeckServiceOperation operation = DeckServiceOperation::sections;
    DeckServiceReplyOutcome outcome;

    // The request is checked first; then the reply must answer exactly it (replyMismatch).
    [[nodiscard]] std::expected<void, DeckServiceFailure> validate(
        const DeckServiceRequest& request, DeckTransport expectedTransport,
        const DeckContext& context) const;

    platform::Json toJSON() const;
    static std::expected<DeckServiceReply, DeckServiceDecodeError> fromJSON(
        const platform::Json& json);
    bool operator==(const DeckServiceReply&) const = default;
};

struct DeckServiceEventBody {
    enum class Kind { filesChanged, receiptsChanged, watcherUnavailable };
    Kind kind = Kind::receiptsChanged;
    std::vector<std::string> paths;         // filesChanged
    std::string materialRevision;           // filesChanged
    std::vector<std::string> operationIDs;  // receiptsChanged
    std::string code;                       // watcherUnavailable
    std::string detail;                     // watcherUnavailable

    static DeckServiceEventBody filesChanged(std::vector<std::string> paths,
                                             std::string materialRevision);
    static DeckServiceEventBody receiptsChanged(std::vector<std::string> operationIDs);
    static DeckServiceEventBody watcherUnavailable(std::string code, std::string detail);

    bool isWellFormed() const;
    platform::Json toJSON() const;
    static std::expected<DeckServiceEventBody, DeckServiceDecodeError> fromJSON(
        const platform::Json& json);
    bool operator==(const DeckServiceEventBody&) const = default;
};

struct DeckServiceEvent {
    std::int64_t protocolVersion = DeckServiceProtocol::version;
    DeckTransport transport = DeckTransport::native;
    NativeDeckTransportContext context;
    std::uint64_t sequence = 0;
    DeckServiceEventBody body;

    [[nodiscard]] std::expected<void, DeckServiceFailure> validate(
        DeckTransport expectedTransport, const DeckContext& context) const;

    platform::Json toJSON() const;
    static std::expected<DeckServiceEvent, DeckServiceDecodeError> fromJSON(
        const platform::Json& json);
    bool operator==(const DeckServiceEvent&) const = default;
};

}  // namespace dudodozo
