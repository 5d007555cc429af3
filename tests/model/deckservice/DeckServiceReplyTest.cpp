// Replies tied to their requests, and events checked against their deck.
#include <gtest/gtest.h>

#include "model/deckservice/DeckServiceReply.h"
#include "model/DeckContextFixture.h"

namespace dudodozo {
namespace {

using platform::Json;
using testing::deckContext;
using F = DeckServiceFailure;
using Body = DeckServiceEventBody;

TEST(DeckServiceEventBody, WellFormedness) {
    struct Case {
        const char* what;
        Body body;
        bool ok;
    };
    const Case cases[] = {
        {"relative paths", Body::filesChanged({"assets/a.png", ".dudodozo/x.json"}, "r1"), true},
        {"leading slash", Body::filesChanged({"/a"}, "r"), false},
        {"double slash", Body::filesChanged({"a//b"}, "r"), false},
        {"trailing slash", Body::filesChanged({"a/"}, "r"), false},
        {"dot", Body::filesChanged({"a/./b"}, "r"), false},
        {"dot dot", Body::filesChanged({"../b"}, "r"), false},
        {"no paths", Body::filesChanged({}, "r"), false},
        {"4097-byte path", Body::filesChanged({std::string(4097, 'p')}, "r"), false},
        {"empty revision", Body::filesChanged({"a"}, ""), false},
        {"receipts", Body::receiptsChanged({"op-1"}), true},
        {"no receipts", Body::receiptsChanged({}), false},
        {"receipt with space", Body::receiptsChanged({"op 1"}), false},
        {"watcher", Body::watcherUnavailable("gone", std::string(16'384, 'd')), true},
        {"empty detail", Body::watcherUnavailable("gone", ""), false},
        {"16385-byte detail", Body::watcherUnavailable("gone", std::string(16'385, 'd')), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.body.isWellFormed(), c.ok) << c.what;
        EXPECT_EQ(Body::fromJSON(c.body.toJSON()), c.body) << c.what;
    }
}

TEST(DeckServiceEvent, Validation) {
    const DeckContext deck = deckContext();
    auto event = [&](std::uint64_t sequence, const DeckContext& c) {
        return DeckServiceEvent{1, DeckTransport::native, NativeDeckTransportContext(c), sequence,
                                Body::receiptsChanged({"op-1"})};
    };
    EXPECT_TRUE(event(4, deck).validate(DeckTransport::native, deck));
    EXPECT_EQ(event(0, deck).validate(DeckTransport::native, deck), std::unexpected(F::invalidEvent));
    EXPECT_EQ(event(0, deckContext(2)).validate(DeckTransport::native, deck),
              std::unexpected(F::staleContext));
    auto offline = event(1, deck);
    offline.transport = DeckTransport::offline;
    EXPECT_EQ(offline.validate(DeckTransport::offline, deck), std::unexpected(F::offlineTransport));
    EXPECT_EQ(DeckServiceEvent::fromJSON(event(9, deck).toJSON()), event(9, deck));
}

TEST(DeckServiceReply, AnswersExactlyItsRequest) {
    const DeckContext deck = deckContext();
    const DeckServiceRequest request(DeckTransport::native, deck, "5",
                                     DeckServiceCall::of(DeckServiceOperation::sections));
    auto reply = [&](DeckServiceReplyOutcome outcome) {
        return DeckServiceReply{1, DeckTransport::native, NativeDeckTransportContext(deck), "5",
                                DeckServiceOperation::sections, std::move(outcome)};
    };
    EXPECT_TRUE(reply(DeckServiceReplyOutcome::success(Json{{"ok", true}}))
                    .validate(request, DeckTransport::native, deck));
    EXPECT_EQ(reply(DeckServiceReplyOutcome::refused({"busy", "", false}))
                  .validate(request, DeckTransport::native, deck),
              std::unexpected(F::replyMismatch));
    auto otherOperation = reply(DeckServiceReplyOutcome::success(nullptr));
    otherOperation.operation = DeckServiceOperation::history;
    EXPECT_EQ(otherOperation.validate(request, DeckTransport::native, deck),
              std::unexpected(F::replyMismatch));
    const DeckServiceRequest stale(DeckTransport::native, deckContext(2), "5",
                                   DeckServiceCall::of(DeckServiceOperation::sections));
    EXPECT_EQ(reply(DeckServiceReplyOutcome::success(nullptr))
                  .validate(stale, DeckTransport::native, deck),
              std::unexpected(F::staleContext));
    const auto refused = reply(DeckServiceReplyOutcome::refused({"busy", "later", true}));
    EXPECT_EQ(DeckServiceReply::fromJSON(refused.toJSON()), refused);
    auto both = DeckServiceReplyOutcome::fromJSON(
        Json{{"success", {{"_0", 1}}}, {"refused", {{"_0", Json::object()}}}});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "Invalid number of keys found, expected one.");
}

}  // namespace
}  // namespace dudodozo
