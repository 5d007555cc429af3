// The native deck service facade: validation, refusals, routes and compound writes.
#include "coordinator/service/NativeDeckService.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "model/DeckContextFixture.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;

class NativeDeckServiceTest : public testing::CoordinatorDeckTest {
  protected:
    DeckContext contextOf(const stdfs::path& deck) {
        DeckContext context = testing::deckContext(3, "deck");
        context.registeredPath = deck.string();
        context.canonicalRoot = stdfs::canonical(deck).string();
        return context;
    }
    DeckServiceRequest request(const DeckContext& context, DeckServiceCall call) {
        return DeckServiceRequest(DeckTransport::native, context, "r-1", std::move(call));
    }
    CoordinatorWriteObservationSink sink() {
        auto ok = [](auto&&...) -> std::expected<void, std::string> { return {}; };
        return {.begin = ok, .checkpoint = ok, .finish = ok};
    }
};

TEST_F(NativeDeckServiceTest, ProtocolFailuresAreRefusedWithTheirStatus) {
    auto deck = makeDeck(false);
    NativeDeckService service(contextOf(deck), engine());
    auto newer = request(service.context(), DeckServiceCall::of(DeckServiceOperation::sections));
    newer.protocolVersion = 2;
    auto refused = service.perform(newer);
    EXPECT_EQ(refused.status, 426);
    EXPECT_EQ(refused.body, (Json{{"ok", false},
                                  {"error", "deck-service-protocol-unsupported"},
                                  {"source", "refused"},
                                  {"derived", "failed"},
                                  {"history", "disabled"}}));
    auto stale = service.perform(request(testing::deckContext(9, "other"),
                                         DeckServiceCall::of(DeckServiceOperation::sections)));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.body["error"], "deck-service-stale-context");

    struct Case {
        DeckServiceFailure failure;
        int status;
        std::optional<std::int64_t> limit;
    } cases[] = {{DeckServiceFailure::offlineTransport, 403, std::nullopt},
                 {DeckServiceFailure::invalidPayload, 400, std::nullopt},
                 {DeckServiceFailure::imagePayloadTooLarge, 413, 12582912},
                 {DeckServiceFailure::reviewPayloadTooLarge, 413, 16777216},
                 {DeckServiceFailure::replayedRequest, 409, std::nullopt}};
    for (const auto& c : cases) {
        auto response = NativeDeckService::refusal(c.failure);
        EXPECT_EQ(response.status, c.status) << code(c.failure);
        EXPECT_EQ(response.body["error"], code(c.failure));
        EXPECT_FALSE(response.body.contains("detail"));
        if (c.limit) {
            EXPECT_EQ(response.body["limit_bytes"], *c.limit);
        }
    }
}

TEST_F(NativeDeckServiceTest, CompoundWritesNeedTheWatchersSink) {
    auto deck = makeDeck(false);
    NativeDeckService service(contextOf(deck), engine());
    const auto image = DeckServiceCall::image("p.png", "data:image/png;base64,AA==", "s1", "t",
                                              "<section></section>", "i-1");
    auto response = service.perform(request(service.context(), image));
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body["error"], "native-watcher-unavailable");
    EXPECT_TRUE(response.wrote.empty());
    EXPECT_FALSE(stdfs::exists(deck / "assets"));
    // The body the core would get: members sorted, the data address's slashes as they are.
    EXPECT_EQ(NativeDeckService::compoundWriteBody(image),
              R"({"dataURL":"data:image/png;base64,AA==","gesture":"image",)"
              R"("html":"<section></section>","id":"s1","interactionID":"i-1","name":"p.png",)"
              R"("token":"t"})");
    EXPECT_EQ(NativeDeckService::compoundWriteBody(DeckServiceCall::review("x")), std::nullopt);
}

TEST_F(NativeDeckServiceTest, GitCallsGoToTheDecksGitService) {
    auto deck = makeDeck(true);
    NativeDeckService service(contextOf(deck), engine());
    auto state = service.perform(
        request(service.context(), DeckServiceCall::of(DeckServiceOperation::gitState)));
    EXPECT_EQ(state, service.git().state());
    EXPECT_EQ(state.status, 200) << state.json();
    // A restore from a commit the git service cannot read answers its refusal unchanged.
    const std::string missing(40, 'e');
    auto restore = service.perform(
        request(service.context(), DeckServiceCall::slideRevert("s1", missing, "t", "i-1")),
        std::nullopt, sink());
    EXPECT_EQ(restore, *service.git().historicalSelectedSource(missing).refusal);
    EXPECT_NE(restore.status, 200);
}

TEST_F(NativeDeckServiceTest, PageReadsAnswerAlike) {
    auto deck = makeDeck(false);
    NativeDeckService service(contextOf(deck), engine());
    auto perform = [&](DeckServiceCall call) {
        return service.perform(request(service.context(), std::move(call)));
    };
    EXPECT_EQ(perform(DeckServiceCall::of(DeckServiceOperation::queueDrain)),
              perform(DeckServiceCall::of(DeckServiceOperation::receiptSnapshot)));
    EXPECT_EQ(perform(DeckServiceCall::conflictRefresh("s1", std::nullopt, false)),
              perform(DeckServiceCall::of(DeckServiceOperation::sections)));
}

}  // namespace
}  // namespace dudodozo
