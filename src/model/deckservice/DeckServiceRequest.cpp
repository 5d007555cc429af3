#include "model/deckservice/DeckServiceRequest.h"

#include <charconv>

namespace dudodozo {

using platform::Json;

namespace {

std::unexpected<DeckServiceDecodeError> missing(const std::string& key, const char* type) {
    return std::unexpected(DeckServiceDecodeError{"Expected " + std::string(type) + " for " + key + "."});
}

// Every member of the list must be there with its type; other members are ignored.
struct Reader {
    const Json& object;
    std::optional<DeckServiceDecodeError> error;

    std::string text(const char* key) {
        auto value = platform::stringMember(object, key);
        if (!value && !error) error = missing(key, "a string").error();
        return value.value_or("");
    }
    std::int64_t number(const char* key) {
        auto value = platform::int64Member(object, key);
        if (!value && !error) error = missing(key, "an integer").error();
        return value.value_or(0);
    }
};

std::optional<std::int64_t> parseDecimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    std::int64_t value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    if (text[0] == '-') {
        if (value == 0) return 0;
        return -value;
    }
    return value;
}

}  // namespace

Json toJSON(const NativeDeckTransportContext& context) {
    return Json{{"epoch", context.epoch},
                {"slug", context.slug},
                {"canonicalPathSHA256", context.canonicalPathSHA256},
                {"releaseSequence", context.releaseSequence},
                {"releaseID", context.releaseID},
                {"payloadSHA256", context.payloadSHA256},
                {"releaseManifestSHA256", context.releaseManifestSHA256},
                {"runtimeVersion", context.runtimeVersion}};
}

std::expected<NativeDeckTransportContext, DeckServiceDecodeError> transportContextFromJSON(
    const Json& json) {
    if (!json.is_object()) return std::unexpected(DeckServiceDecodeError{"Expected an object."});
    Reader r{json, std::nullopt};
    NativeDeckTransportContext context;
    context.epoch = r.number("epoch");
    context.slug = r.text("slug");
    context.canonicalPathSHA256 = r.text("canonicalPathSHA256");
    context.releaseSequence = r.number("releaseSequence");
    context.releaseID = r.text("releaseID");
    context.payloadSHA256 = r.text("payloadSHA256");
    context.releaseManifestSHA256 = r.text("releaseManifestSHA256");
    context.runtimeVersion = r.text("runtimeVersion");
    if (r.error) return std::unexpected(*r.error);
    return context;
}

DeckServiceRequest::DeckServiceRequest(DeckTransport transport, const DeckContext& context,
                                       std::string requestID, DeckServiceCall call)
    : transport(transport),
      context(context),
      requestID(std::move(requestID)),
      call(std::move(call)) {}

std::expected<void, DeckServiceFailure> DeckServiceRequest::validate(
    DeckTransport expectedTransport, const DeckContext& deck) const {
    if (protocolVersion != DeckServiceProtocol::version) {
        return std::unexpected(DeckServiceFailure::unsupportedProtocol);
    }
    if (transport == DeckTransport::offline) {
        return std::unexpected(DeckServiceFailure::offlineTransport);
    }
    if (transport != expectedTransport) {
        return std::unexpected(DeckServiceFailure::transportMismatch);
    }
    if (!context.isWellFormed() || context != NativeDeckTransportContext(deck)) {
        return std::unexpected(DeckServiceFailure::staleContext);
    }
    if (!DeckServiceValidation::validIdentifier(requestID)) {
        return std::unexpected(DeckServiceFailure::invalidRequestID);
    }
    return call.validate();
}

Json DeckServiceRequest::toJSON() const {
    return Json{{"protocolVersion", protocolVersion},
                {"transport", toString(transport)},
                {"context", dudodozo::toJSON(context)},
                {"requestID", requestID},
                {"call", call.toJSON()}};
}

std::expected<DeckServiceRequest, DeckServiceDecodeError> DeckServiceRequest::fromJSON(
    const Json& json) {
    if (!json.is_object()) return std::unexpected(DeckServiceDecodeError{"Expected an object."});
    Reader r{json, std::nullopt};
    DeckServiceRequest request;
    request.protocolVersion = r.number("protocolVersion");
    const std::string transport = r.text("transport");
    request.requestID = r.text("requestID");
    if (r.error) return std::unexpected(*r.error);
    auto parsedTransport = parseDeckTransport(transport);
    if (!parsedTransport) {
        return std::unexpected(DeckServiceDecodeError{"Cannot initialize DeckTransport from invalid String value " + transport});
    }
    request.transport = *parsedTransport;
    if (!json.contains("context")) return missing("context", "an object");
    auto context = transportContextFromJSON(json.at("context"));
    if (!context) return std::unexpected(context.error());
    request.context = *context;
    if (!json.contains("call")) return missing("call", "an object");
    auto call = DeckServiceCall::fromJSON(json.at("call"));
    if (!call) return std::unexpected(call.error());
    request.call = *call;
    return request;
}

std::expected<DeckServiceRequest, DeckServiceFailure> DeckServiceRuntimeRequest::decode(
    const DeckContext& context, const std::string& expectedRealmID,
    const std::string& expectedNativeToken) const {
    using F = DeckServiceFailure;
    if (kind != "request") return std::unexpected(F::invalidPayload);
    if (realmID != expectedRealmID || !DeckServiceValidation::validIdentifier(realmID) ||
        nativeToken != expectedNativeToken ||
        !DeckServiceValidation::validIdentifier(nativeToken) || slug != context.slug) {
        return std::unexpected(F::staleContext);
    }
    if (opId < 1) return std::unexpected(F::invalidRequestID);
    if (!DeckServiceValidation::validIdentifier(client)) return std::unexpected(F::invalidPayload);
    auto runtime = parseDeckServiceRuntimeOperation(op);
    if (!runtime) return std::unexpected(F::invalidPayload);
    // Before parsing: an oversized body is refused without building its JSON.
    if (bodyJSON.size() > static_cast<std::size_t>(DeckServiceLimits::rawJSONBytes)) {
        if (*runtime == DeckServiceRuntimeOperation::image) return std::unexpected(F::imagePayloadTooLarge);
        if (*runtime == DeckServiceRuntimeOperation::review) return std::unexpected(F::reviewPayloadTooLarge);
        return std::unexpected(F::invalidPayload);
    }
    auto call = DeckServiceCall::from(*runtime, bodyJSON);
    if (!call) return std::unexpected(call.error());
    DeckServiceRequest request(DeckTransport::native, context, std::to_string(opId),
                               std::move(*call));
    if (auto valid = request.validate(DeckTransport::native, context); !valid) {
        return std::unexpected(valid.error());
    }
    return request;
}

std::expected<DeckServiceRuntimeRequest, DeckServiceFailure> DeckServiceRuntimeRequest::make(
    const DeckServiceRequest& request, const std::string& realmID, const std::string& nativeToken,
    const std::string& client) {
    using F = DeckServiceFailure;
    if (request.transport != DeckTransport::native) return std::unexpected(F::invalidPayload);
    auto runtime = runtimeOperation(request.call.operation);
    if (!runtime) return std::unexpected(F::invalidPayload);
    auto number = parseDecimal(request.requestID);
    if (!number || *number <= 0) return std::unexpected(F::invalidPayload);
    if (!DeckServiceValidation::validIdentifier(realmID) ||
        !DeckServiceValidation::validIdentifier(nativeToken) ||
        !DeckServiceValidation::validIdentifier(client)) {
        return std::unexpected(F::invalidPayload);
    }
    auto body = request.call.runtimeBodyJSON();
    if (!body) return std::unexpected(body.error());
    DeckServiceRuntimeRequest out;
    out.realmID = realmID;
    out.nativeToken = nativeToken;
    out.op = toString(*runtime);
    out.slug = request.context.slug;
    out.opId = *number;
    out.bodyJSON = *body;
    out.client = client;
    return out;
}

Json DeckServiceRuntimeRequest::toJSON() const {
    return Json{{"kind", kind},   {"realmID", realmID}, {"nativeToken", nativeToken},
                {"op", op},       {"slug", slug},       {"opId", opId},
                {"bodyJSON", bodyJSON}, {"client", client}};
}

std::expected<DeckServiceRuntimeRequest, DeckServiceDecodeError> DeckServiceRuntimeRequest::fromJSON(
    const Json& json) {
    if (!json.is_object()) return std::unexpected(DeckServiceDecodeError{"Expected an object."});
    Reader r{json, std::nullopt};
    DeckServiceRuntimeRequest request;
    request.kind = r.text("kind");
    request.realmID = r.text("realmID");
    request.nativeToken = r.text("nativeToken");
    request.op = r.text("op");
    request.slug = r.text("slug");
    request.opId = r.number("opId");
    request.bodyJSON = r.text("bodyJSON");
    request.client = r.text("client");
    if (r.error) return std::unexpected(*r.error);
    return request;
}

}  // namespace dudodozo
