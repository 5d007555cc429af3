// Request envelopes, runtime requests and transport contexts: checks in order, and JSON forms.
#include <gtest/gtest.h>

#include "model/deckservice/DeckServiceRequest.h"
#include "model/DeckContextFixture.h"

namespace dudodozo {
namespace {

using platform::Json;
using testing::deckContext;
using F = DeckServiceFailure;

DeckServiceRuntimeRequest runtimeRequest(std::string op = "/sections", std::string body = "null",
                                         std::int64_t opId = 7) {
    DeckServiceRuntimeRequest r;
    r.realmID = "realm-1";
    r.nativeToken = "token-1";
    r.op = std::move(op);
    r.slug = "demo";
    r.opId = opId;
    r.bodyJSON = std::move(body);
    r.client = "deck-page";
    return r;
}

std::optional<F> failureOf(const std::expected<DeckServiceRequest, F>& result) {
    return result ? std::nullopt : std::optional<F>(result.error());
}

TEST(NativeDeckTransportContext, WellFormedness) {
    const DeckContext deck = deckContext();
    struct Case {
        const char* what;
        void (*edit)(NativeDeckTransportContext&);
        bool wellFormed;
    };
    const Case cases[] = {
        {"as made", [](NativeDeckTransportContext&) {}, true},
        {"upper-case digest", [](NativeDeckTransportContext& c) { c.canonicalPathSHA256 = std::string(64, 'A'); }, false},
        {"63 digits", [](NativeDeckTransportContext& c) { c.payloadSHA256 = std::string(63, 'a'); }, false},
        {"65 digits", [](NativeDeckTransportContext& c) { c.releaseManifestSHA256 = std::string(65, 'a'); }, false},
        {"epoch 0", [](NativeDeckTransportContext& c) { c.epoch = 0; }, false},
        {"empty slug", [](NativeDeckTransportContext& c) { c.slug = ""; }, false},
        {"NUL in release", [](NativeDeckTransportContext& c) { c.releaseID = std::string("r\0", 2); }, false},
        {"empty runtime", [](NativeDeckTransportContext& c) { c.runtimeVersion = ""; }, false},
        {"sequence 0", [](NativeDeckTransportContext& c) { c.releaseSequence = 0; }, true},
    };
    for (const auto& c : cases) {
        NativeDeckTransportContext context(deck);
        c.edit(context);
        EXPECT_EQ(context.isWellFormed(), c.wellFormed) << c.what;
        EXPECT_EQ(transportContextFromJSON(toJSON(context)), context) << c.what;
    }
}

TEST(DeckServiceRequest, ValidationOrder) {
    const DeckContext deck = deckContext();
    DeckContext earlier = deckContext(2);
    auto request = [&](DeckTransport t, const DeckContext& c, std::string id,
                       DeckServiceCall call = DeckServiceCall::of(DeckServiceOperation::gitState)) {
        return DeckServiceRequest(t, c, std::move(id), std::move(call));
    };
    DeckServiceRequest v2 = request(DeckTransport::native, deck, "1");
    v2.protocolVersion = 2;
    struct Case {
        const char* what;
        DeckServiceRequest request;
        DeckTransport expected;
        std::optional<F> failure;
    };
    const Case cases[] = {
        {"valid", request(DeckTransport::native, deck, "abc"), DeckTransport::native, std::nullopt},
        {"version 2", v2, DeckTransport::native, F::unsupportedProtocol},
        {"offline expected offline", request(DeckTransport::offline, deck, "1"), DeckTransport::offline, F::offlineTransport},
        {"server", request(DeckTransport::server, deck, "1"), DeckTransport::native, F::transportMismatch},
        {"earlier context before a bad id", request(DeckTransport::native, earlier, "bad id"), DeckTransport::native, F::staleContext},
        {"bad id", request(DeckTransport::native, deck, "bad id"), DeckTransport::native, F::invalidRequestID},
        {"bad call", request(DeckTransport::native, deck, "1", DeckServiceCall::gitCommit("")), DeckTransport::native, F::invalidPayload},
    };
    for (const auto& c : cases) {
        auto valid = c.request.validate(c.expected, deck);
        EXPECT_EQ(valid ? std::nullopt : std::optional<F>(valid.error()), c.failure) << c.what;
    }
    const auto original = request(DeckTransport::native, deck, "9", DeckServiceCall::review("x"));
    EXPECT_EQ(DeckServiceRequest::fromJSON(original.toJSON()), original);
}

TEST(DeckServiceRuntimeRequest, Decode) {
    const DeckContext deck = deckContext();
    auto decoded = runtimeRequest().decode(deck, "realm-1", "token-1");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->requestID, "7");
    EXPECT_EQ(decoded->call.operation, DeckServiceOperation::sections);
    EXPECT_EQ(decoded->context, NativeDeckTransportContext(deck));

    const std::string big(67'108'865, ' ');
    struct Case {
        const char* what;
        DeckServiceRuntimeRequest request;
        std::optional<F> failure;
    };
    DeckServiceRuntimeRequest otherSlug = runtimeRequest();
    otherSlug.slug = "other";
    DeckServiceRuntimeRequest notRequest = runtimeRequest();
    notRequest.kind = "reply";
    DeckServiceRuntimeRequest badClient = runtimeRequest();
    badClient.client = "a b";
    const Case cases[] = {
        {"another slug", otherSlug, F::staleContext},
        {"kind", notRequest, F::invalidPayload},
        {"opId 0", runtimeRequest("/sections", "null", 0), F::invalidRequestID},
        {"opId negative", runtimeRequest("/sections", "null", -4), F::invalidRequestID},
        {"client", badClient, F::invalidPayload},
        {"unknown op", runtimeRequest("/nope"), F::invalidPayload},
        {"huge image body", runtimeRequest("/image", big), F::imagePayloadTooLarge},
        {"huge review body", runtimeRequest("/review", big), F::reviewPayloadTooLarge},
        {"huge sections body", runtimeRequest("/sections", big), F::invalidPayload},
        {"bad body", runtimeRequest("/sections", "{}"), F::invalidPayload},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(c.request.decode(deck, "realm-1", "token-1")), c.failure) << c.what;
    }
    EXPECT_EQ(failureOf(runtimeRequest().decode(deck, "realm-2", "token-1")), F::staleContext);
    EXPECT_EQ(failureOf(runtimeRequest().decode(deck, "realm-1", "token-2")), F::staleContext);
}

TEST(DeckServiceRuntimeRequest, MadeFromNativeRequests) {
    const DeckContext deck = deckContext();
    auto made = DeckServiceRuntimeRequest::make(
        DeckServiceRequest(DeckTransport::native, deck, "12", DeckServiceCall::history("s")),
        "realm-1", "token-1", "deck-page");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->op, "/history");
    EXPECT_EQ(made->opId, 12);
    EXPECT_EQ(made->bodyJSON, R"({"id":"s"})");
    EXPECT_EQ(made->decode(deck, "realm-1", "token-1")->call, DeckServiceCall::history("s"));
    EXPECT_EQ(DeckServiceRuntimeRequest::fromJSON(made->toJSON()), *made);
    for (const char* id : {"abc", "0", "", "-3"}) {
        EXPECT_FALSE(DeckServiceRuntimeRequest::make(
            DeckServiceRequest(DeckTransport::native, deck, id, DeckServiceCall::history("s")),
            "realm-1", "token-1", "deck-page"))
            << id;
    }
    EXPECT_FALSE(DeckServiceRuntimeRequest::make(
        DeckServiceRequest(DeckTransport::native, deck, "1",
                           DeckServiceCall::of(DeckServiceOperation::queueDrain)),
        "realm-1", "token-1", "deck-page"));
}

TEST(DeckServiceFailure, CodesAndKeyedForm) {
    EXPECT_EQ(code(F::replayedRequest), "deck-service-request-replayed");
    EXPECT_EQ(code(F::imagePayloadTooLarge), "image-too-large");
    EXPECT_EQ(deckServiceFailureFromJSON(toJSON(F::invalidEvent)), F::invalidEvent);
    for (Json bad : {Json{{"staleContext", Json::object()}, {"offlineTransport", Json::object()}},
                     Json{{"nothing", Json::object()}}}) {
        EXPECT_EQ(deckServiceFailureFromJSON(bad),
                  std::unexpected(std::string("Invalid number of keys found, expected one.")));
    }
    EXPECT_EQ(deckServiceFailureFromJSON(Json{{"staleContext", Json::object()}, {"x", 1}}),
              F::staleContext);
}

}  // namespace
}  // namespace dudodozo
