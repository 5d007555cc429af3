#include "model/deckservice/DeckServiceReply.h"

#include "platform/PathText.h"

namespace dudodozo {

using platform::Json;

namespace {

std::unexpected<DeckServiceDecodeError> decodeError(std::string message) {
    return std::unexpected(DeckServiceDecodeError{std::move(message)});
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool boundedText(std::string_view text, std::size_t max) {
    return !text.empty() && text.size() <= max && !hasNul(text);
}

bool relativePath(std::string_view path) {
    static constexpr platform::PathRule kRule{.maxBytes = 4096};
    return kRule.accepts(path);
}

std::optional<std::vector<std::string>> stringList(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *found) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The one key of `json` that names a case, among `names`.
std::expected<std::string, DeckServiceDecodeError> oneCase(
    const Json& json, std::initializer_list<const char*> names) {
    if (!json.is_object()) return decodeError("Expected an object.");
    std::string found;
    int count = 0;
    for (const char* name : names) {
        if (json.contains(name)) {
            found = name;
            ++count;
        }
    }
    if (count != 1) return decodeError(kInvalidNumberOfKeys);
    if (!json.at(found).is_object()) return decodeError("Expected an object for " + found + ".");
    return found;
}

std::expected<DeckServiceRefusal, DeckServiceDecodeError> refusalFromJSON(const Json& json) {
    auto code = platform::stringMember(json, "code");
    auto detail = platform::stringMember(json, "detail");
    auto retryable = platform::boolMember(json, "retryable");
    if (!code || !detail || !retryable) return decodeError("Expected code, detail and retryable.");
    return DeckServiceRefusal{*code, *detail, *retryable};
}

// The members every envelope shares.
struct Envelope {
    std::int64_t protocolVersion = 0;
    DeckTransport transport = DeckTransport::native;
    NativeDeckTransportContext context;
};

std::expected<Envelope, DeckServiceDecodeError> envelopeFromJSON(const Json& json) {
    if (!json.is_object()) return decodeError("Expected an object.");
    auto version = platform::int64Member(json, "protocolVersion");
    auto transport = platform::stringMember(json, "transport");
    if (!version || !transport || !json.contains("context")) {
        return decodeError("Expected protocolVersion, transport and context.");
    }
    auto parsed = parseDeckTransport(*transport);
    if (!parsed) return decodeError("Cannot initialize DeckTransport from invalid String value " + *transport);
    auto context = transportContextFromJSON(json.at("context"));
    if (!context) return std::unexpected(context.error());
    return Envelope{*version, *parsed, *context};
}

}  // namespace

Json DeckServiceReplyOutcome::toJSON() const {
    if (isSuccess()) return Json{{"success", {{"_0", std::get<Json>(value)}}}};
    const auto& refusal = std::get<DeckServiceRefusal>(value);
    return Json{{"refused",
                 {{"_0",
                   {{"code", refusal.code},
                    {"detail", refusal.detail},
                    {"retryable", refusal.retryable}}}}}};
}

std::expected<DeckServiceReplyOutcome, DeckServiceDecodeError> DeckServiceReplyOutcome::fromJSON(
    const Json& json) {
    auto which = oneCase(json, {"success", "refused"});
    if (!which) return std::unexpected(which.error());
    const Json& inner = json.at(*which);
    if (!inner.contains("_0")) return decodeError("Expected _0.");
    if (*which == "success") return success(inner.at("_0"));
    auto refusal = refusalFromJSON(inner.at("_0"));
    if (!refusal) return std::unexpected(refusal.error());
    return refused(*refusal);
}

std::expected<void, DeckServiceFailure> DeckServiceReply::validate(
    const DeckServiceRequest& request, DeckTransport expectedTransport,
    const DeckContext& deck) const {
    if (auto valid = request.validate(expectedTransport, deck); !valid) return valid;
    const bool answers = protocolVersion == DeckServiceProtocol::version &&
                         transport == request.transport && transport == expectedTransport &&
                         context == request.context &&
                         context == NativeDeckTransportContext(deck) &&
                         requestID == request.requestID &&
                         operation == request.call.operation;
    if (!answers) return std::unexpected(DeckServiceFailure::replyMismatch);
    if (!outcome.isSuccess()) {
        const auto& refusal = std::get<DeckServiceRefusal>(outcome.value);
        if (!DeckServiceValidation::validIdentifier(refusal.code) ||
            !boundedText(refusal.detail, 16'384)) {
            return std::unexpected(DeckServiceFailure::replyMismatch);
        }
    }
    return {};
}

Json DeckServiceReply::toJSON() const {
    return Json{{"protocolVersion", protocolVersion},
                {"transport", toString(transport)},
                {"context", dudodozo::toJSON(context)},
                {"requestID", requestID},
                {"operation", toString(operation)},
                {"outcome", outcome.toJSON()}};
}

std::expected<DeckServiceReply, DeckServiceDecodeError> DeckServiceReply::fromJSON(
    const Json& json) {
    auto envelope = envelopeFromJSON(json);
    if (!envelope) return std::unexpected(envelope.error());
    auto requestID = platform::stringMember(json, "requestID");
    auto operation = platform::stringMember(json, "operation");
    if (!requestID || !operation || !json.contains("outcome")) {
        return decodeError("Expected requestID, operation and outcome.");
    }
    auto parsedOperation = parseDeckServiceOperation(*operation);
    if (!parsedOperation) return decodeError("Cannot initialize DeckServiceOperation from invalid String value " + *operation);
    auto outcome = DeckServiceReplyOutcome::fromJSON(json.at("outcome"));
    if (!outcome) return std::unexpected(outcome.error());
    return DeckServiceReply{envelope->protocolVersion, envelope->transport, envelope->context,
                            *requestID, *parsedOperation, *outcome};
}

DeckServiceEventBody DeckServiceEventBody::filesChanged(std::vector<std::string> paths,
                                                        std::string materialRevision) {
    DeckServiceEventBody body;
    body.kind = Kind::filesChanged;
    body.paths = std::move(paths);
    body.materialRevision = std::move(materialRevision);
    return body;
}

DeckServiceEventBody DeckServiceEventBody::receiptsChanged(std::vector<std::string> operationIDs) {
    DeckServiceEventBody body;
    body.kind = Kind::receiptsChanged;
    body.operationIDs = std::move(operationIDs);
    return body;
}

DeckServiceEventBody DeckServiceEventBody::watcherUnavailable(std::string code,
                                                              std::string detail) {
    DeckServiceEventBody body;
    body.kind = Kind::watcherUnavailable;
    body.code = std::move(code);
    body.detail = std::move(detail);
    return body;
}

bool DeckServiceEventBody::isWellFormed() const {
    switch (kind) {
        case Kind::filesChanged:
            if (paths.empty()) return false;
            for (const auto& path : paths) {
                if (!relativePath(path)) return false;
            }
            return boundedText(materialRevision, 4096);
        case Kind::receiptsChanged:
            if (operationIDs.empty()) return false;
            for (const auto& id : operationIDs) {
                if (!DeckServiceValidation::validIdentifier(id)) return false;
            }
            return true;
        case Kind::watcherUnavailable:
            return DeckServiceValidation::validIdentifier(code) && boundedText(detail, 16'384);
    }
    return false;
}

Json DeckServiceEventBody::toJSON() const {
    switch (kind) {
        case Kind::filesChanged:
            return Json{{"filesChanged", {{"paths", paths}, {"materialRevision", materialRevision}}}};
        case Kind::receiptsChanged:
            return Json{{"receiptsChanged", {{"operationIDs", operationIDs}}}};
        case Kind::watcherUnavailable:
            return Json{{"watcherUnavailable", {{"code", code}, {"detail", detail}}}};
    }
    return Json::object();
}

std::expected<DeckServiceEventBody, DeckServiceDecodeError> DeckServiceEventBody::fromJSON(
    const Json& json) {
    auto which = oneCase(json, {"filesChanged", "receiptsChanged", "watcherUnavailable"});
    if (!which) return std::unexpected(which.error());
    const Json& inner = json.at(*which);
    if (*which == "filesChanged") {
        auto paths = stringList(inner, "paths");
        auto revision = platform::stringMember(inner, "materialRevision");
        if (!paths || !revision) return decodeError("Expected paths and materialRevision.");
        return filesChanged(*paths, *revision);
    }
    if (*which == "receiptsChanged") {
        auto ids = stringList(inner, "operationIDs");
        if (!ids) return decodeError("Expected operationIDs.");
        return receiptsChanged(*ids);
    }
    auto code = platform::stringMember(inner, "code");
    auto detail = platform::stringMember(inner, "detail");
    if (!code || !detail) return decodeError("Expected code and detail.");
    return watcherUnavailable(*code, *detail);
}

std::expected<void, DeckServiceFailure> DeckServiceEvent::validate(
    DeckTransport expectedTransport, const DeckContext& deck) const {
    using F = DeckServiceFailure;
    if (protocolVersion != DeckServiceProtocol::version) return std::unexpected(F::unsupportedProtocol);
    if (transport == DeckTransport::offline) return std::unexpected(F::offlineTransport);
    if (transport != expectedTransport) return std::unexpected(F::transportMismatch);
    if (!context.isWellFormed() || context != NativeDeckTransportContext(deck)) {
        return std::unexpected(F::staleContext);
    }
    if (sequence == 0 || !body.isWellFormed()) return std::unexpected(F::invalidEvent);
    return {};
}

Json DeckServiceEvent::toJSON() const {
    return Json{{"protocolVersion", protocolVersion},
                {"transport", toString(transport)},
                {"context", dudodozo::toJSON(context)},
                {"sequence", sequence},
                {"body", body.toJSON()}};
}

std::expected<DeckServiceEvent, DeckServiceDecodeError> DeckServiceEvent::fromJSON(
    const Json& json) {
    auto envelope = envelopeFromJSON(json);
    if (!envelope) return std::unexpected(envelope.error());
    auto sequence = platform::uint64Member(json, "sequence");
    if (!sequence || !json.contains("body")) return decodeError("Expected sequence and body.");
    auto body = DeckServiceEventBody::fromJSON(json.at("body"));
    if (!body) return std::unexpected(body.error());
    return DeckServiceEvent{envelope->protocolVersion, envelope->transport, envelope->context,
                            *sequence, *body};
}

}  // namespace dudodozo
