// The request side of the deck service protocol: the transport context's JSON form,
// DeckServiceRequest (the envelope native callers build and the native deck service validates)
// and DeckServiceRuntimeRequest (the flat form a page posts as a "deckService" message).
//
// Plain values; any thread. Each check runs in a fixed order and the first failing one decides.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "model/DeckContext.h"
#include "model/NativeDeckTransportContext.h"
#include "model/deckservice/DeckServiceCall.h"

namespace dudodozo {

namespace DeckServiceProtocol {
inline constexpr std::int64_t version = 1;
}

platform::Json toJSON(const NativeDeckTransportContext& context);
std::expected<NativeDeckTransportContext, DeckServiceDecodeError> transportContextFromJSON(
    const platform::Json& json);

struct DeckServiceRequest {
    std::int64_t protocolVersion = DeckServiceProtocol::version;
    DeckTransport transport = DeckTransport::native;
    NativeDeckTransportContext context;
    std::string requestID;
    DeckServiceCall call;

    DeckServiceRequest() = default;
    // Version 1 and the transport context made from the deck context; no check.
    DeckServiceRequest(DeckTransport transport, const DeckContext& context, std::string requestID,
                       DeckServiceCall call);

    // Version, transport (offline, then the expected one), context (well-formed and the deck
    // context's), request identifier, then the call's own checks.
    [[nodiscard]] std::expected<void, DeckServiceFailure> validate(
        DeckTransport expectedTransport, const DeckContext& context) const;

    platform::Json toJSON() const;
    static std::expected<DeckServiceRequest, DeckServiceDecodeError> fromJSON(
        const platform::Json& json);

    bool operator==(const DeckServiceRequest&) const = default;
};

struct DeckServiceRuntimeRequest {
    std::string kind = "request";
    std::string realmID;
    std::string nativeToken;
    std::string op;
    std::string slug;
    std::int64_t opId = 0;
    std::string bodyJSON;
    std::string client;

    // The validated request of a page's runtime request for that deck, realm and token; its
    // request identifier is the decimal text of opId.
    [[nodiscard]] std::expected<DeckServiceRequest, DeckServiceFailure> decode(
        const DeckContext& context, const std::string& expectedRealmID,
        const std::string& expectedNativeToken) const;
    // The runtime form of a native-transport request; every refusal is invalidPayload (or the
    // failure of the call's body).
    [[nodiscard]] static std::expected<DeckServiceRuntimeRequest, DeckServiceFailure> make(
        const DeckServiceRequest& request, const std::string& realmID,
        const std::string& nativeToken, const std::string& client);

    platform::Json toJSON() const;
    static std::expected<DeckServiceRuntimeRequest, DeckServiceDecodeError> fromJSON(
        const platform::Json& json);

    bool operator==(const DeckServiceRuntimeRequest&) const = default;
};

}  // namespace dudodozo
