// The history host around AI web turns (drains, adoptions, returns) and feedback recovery.
#include "coordinator/historyhost/HistoryHostFixture.h"

namespace dudodozo::testing {
namespace {

using TurnTest = HistoryHostFixture;
using Drain = std::shared_ptr<EnrollmentWriterDrain>;

struct DrainResult {
    bool settled = false;
    std::optional<EnrollmentDrainFailure> failure;
};

Drain close(MacUnifiedHistoryR3Host& host, const DeckContext& context, const WebViewRef& page,
            DrainResult& result) {
    auto drain = host.closeEnrollmentWriterAdmission(context, page, [] { return true; },
                                                     [&result](auto outcome) {
                                                         if (outcome) {
                                                             result.settled = true;
                                                         } else {
                                                             result.failure = outcome.error();
                                                         }
                                                     });
    return drain ? *drain : nullptr;
}

TEST_F(TurnTest, ADrainSettlesAfterEarlierWritersAndClosesAdmission) {
    ASSERT_TRUE(write(1));
    DrainResult result;
    Drain drain = close(*host, context, page, result);
    ASSERT_TRUE(drain);
    pump();
    EXPECT_FALSE(result.settled) << "a writer is still outstanding";
    DrainResult second;
    EXPECT_FALSE(close(*host, context, page, second)) << "one drain at a time";

    EXPECT_FALSE(write(2));
    pump();
    EXPECT_EQ(pageResults().back()["nativeResult"],
              Json::parse(terminalRefusal("native-web-turn-admission-closed")));
    answer(1, savedResult("tx-1"));
    EXPECT_TRUE(result.settled);
    EXPECT_TRUE(host->releaseEnrollmentWriterAdmission(drain));
    EXPECT_TRUE(write(3));
}

TEST_F(TurnTest, AStartedTurnIsAdoptedOnceAndItsReturnIsRevokedByTheNextWrite) {
    DrainResult result;
    Drain drain = close(*host, context, page, result);
    pump();
    ASSERT_TRUE(result.settled);

    std::optional<std::expected<std::shared_ptr<WebTurnProjectionAdoption>, WebTurnAdoptionError>> mismatch;
    host->adoptWebTurnProjection(savedResult("tx-turn"), {"tx-other", std::nullopt, std::nullopt},
                                 drain, [] { return true; }, [&](auto r) { mismatch = r; });
    ASSERT_TRUE(mismatch && !*mismatch);
    EXPECT_TRUE(logged("[web-turn-terminal] stage=host-projection-prefix-refused "
                       "type=dudodozo::DeckWriterProjectionHostFailure"));
    EXPECT_EQ(host->readoptionGeneration(), 0) << "refused before any state changed";

    std::optional<std::expected<std::shared_ptr<WebTurnProjectionAdoption>, WebTurnAdoptionError>> adopted;
    host->adoptWebTurnProjection(savedResult("tx-turn"), {"tx-turn", std::nullopt, std::nullopt},
                                 drain, [] { return true; }, [&](auto r) { adopted = r; });
    pump();
    ASSERT_TRUE(adopted && *adopted);
    EXPECT_TRUE(logged("stage=host-projection-contract-accepted"));
    EXPECT_EQ(count("__deckHostInvokeWriterProjection"), 1u);
    auto token = host->returnWebTurnWriterAdmission(drain, **adopted);
    ASSERT_TRUE(token);
    EXPECT_TRUE((*token)->validateCurrent());
    ASSERT_TRUE(write(1));
    EXPECT_FALSE((*token)->validateCurrent()) << "the next admitted write revokes the return";
}

TEST_F(TurnTest, AdoptionsStopAtTheGenerationCeiling) {
    DrainResult result;
    Drain drain = close(*host, context, page, result);
    pump();
    host->setReadoptionGenerationForTesting(9007199254740991);
    std::optional<std::expected<std::shared_ptr<NotStartedWebTurnProjectionAdoption>, WebTurnAdoptionError>> outcome;
    host->adoptNotStartedWebTurnCurrentView("{}", drain, [] { return true; },
                                            [&](auto r) { outcome = r; });
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(std::get<EnrollmentDrainFailure>(outcome->error()), EnrollmentDrainFailure::unavailable);
}

TEST_F(TurnTest, ANotStartedTurnWithoutTheApplicatorIsInvalidated) {
    scripts["createCurrentViewApplicationPlan"] = [](const FakeWebView::Call&) -> std::optional<ScriptResult> {
        return Json("current-plan");
    };
    scripts["__deckHostInvokeWriterProjection"] = [](const FakeWebView::Call&) -> std::optional<ScriptResult> {
        return std::unexpected(ScriptError{"native-current-view-consumer-unavailable"});
    };
    DrainResult result;
    Drain drain = close(*host, context, page, result);
    pump();
    std::optional<std::expected<std::shared_ptr<NotStartedWebTurnProjectionAdoption>, WebTurnAdoptionError>> outcome;
    host->adoptNotStartedWebTurnCurrentView("{\"kind\":\"deck-native-current-view\"}", drain,
                                            [] { return true; }, [&](auto r) { outcome = r; });
    pump();
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(std::get<EnrollmentDrainFailure>(outcome->error()), EnrollmentDrainFailure::invalidated);
    EXPECT_TRUE(host->releaseEnrollmentWriterAdmission(drain)) << "the pending field was cleared";
}

TEST_F(TurnTest, SwitchingThePageInvalidatesTheDrain) {
    DrainResult result;
    Drain drain = close(*host, context, page, result);
    pump();
    planner = presenter;
    EXPECT_EQ(drain->validateCurrent(), std::unexpected(EnrollmentDrainFailure::invalidated));
    host->invalidate();
    EXPECT_TRUE(write(1)) << "invalidate revokes the drain";
}

// A "state" feedback edit that ended in the terminal state.
class FeedbackTest : public HistoryHostFixture {
  protected:
    void makeTerminal(const std::string& body = R"({"gesture":"feedback-edit","requestID":"req-1"})") {
        readoptResponse = Json{{"ok", false}, {"detail", "no projection"}};
        ASSERT_TRUE(write(4, "state", body));
        answer(4, R"({"ok":false,"source":"saved","transactionID":"tx-fb"})");
        ASSERT_TRUE(host->isTerminal(context));
        readoptResponse = Json::parse(savedResult("tx-fb", "rev-fb"));
    }
    std::optional<ScriptResult> respond(const FakeWebView::Call& call) override {
        const std::string fn = pageFunctionOf(call);
        if (fn == "__deckBeginFeedbackRecovery" || fn == "__deckFinishFeedbackRecovery") {
            if (missingPageFunctions) return Json(nullptr);
            return Json{{"accepted", true},
                        {"correlation", call.arguments["correlation"]},
                        {"realmID", call.arguments["realm"]},
                        {"requestID", "req-1"},
                        {"receiptID", "tx-fb"}};
        }
        return HistoryHostFixture::respond(call);
    }
    Json receipt() const {
        return Json{{"receiptID", "tx-fb"}, {"writer", "native"}, {"source", "saved"},
                    {"derived", "current"}, {"history", "recorded"}};
    }
    bool hold(const std::shared_ptr<FeedbackRecovery>& recovery) {
        std::optional<bool> held;
        host->holdFeedbackRecovery(recovery, [&](bool ok) { held = ok; });
        pump();
        return held.value_or(false);
    }
    bool missingPageFunctions = false;
};

TEST_F(FeedbackTest, AStuckFeedbackEditIsRecoveredAndTheWindowLeavesItsTerminalState) {
    makeTerminal();
    EXPECT_EQ(pageResults().back()["nativeResult"]["presentationFailure"], "no projection");
    auto recovery = host->beginFeedbackRecovery(context, "req-1");
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->receiptID(), "tx-fb");
    EXPECT_TRUE(historyBusy);
    EXPECT_FALSE(host->beginFeedbackRecovery(context, "req-1")) << "one at a time";
    ASSERT_TRUE(hold(recovery));
    std::optional<bool> done;
    host->completeFeedbackRecovery(recovery, receipt(), [&](bool ok) { done = ok; });
    pump();
    ASSERT_EQ(done, true);
    EXPECT_FALSE(host->isTerminal(context));
    EXPECT_FALSE(historyBusy);
    EXPECT_TRUE(write(5));
}

TEST_F(FeedbackTest, ReceiptsThatDoNotProveTheSaveAreRefusedWithoutTheCoordinator) {
    makeTerminal();
    auto recovery = host->beginFeedbackRecovery(context, "req-1");
    ASSERT_TRUE(recovery);
    ASSERT_TRUE(hold(recovery));
    const std::size_t before = readoptions.size();
    for (auto edit : std::vector<std::function<void(Json&)>>{
             [](Json& r) { r["receiptPersistence"] = "failed"; },
             [](Json& r) { r["sourceRecovery"] = Json::object(); },
             [](Json& r) { r["derived"] = "stale"; },
             [](Json& r) { r["history"] = "pending"; },
             [](Json& r) { r["receiptID"] = "tx-other"; }}) {
        Json bad = receipt();
        edit(bad);
        std::optional<bool> done;
        host->completeFeedbackRecovery(recovery, bad, [&](bool ok) { done = ok; });
        pump();
        EXPECT_EQ(done, false) << bad.dump();
    }
    EXPECT_EQ(readoptions.size(), before);
    bool cancelled = false;
    host->cancelFeedbackRecovery(recovery, [&] { cancelled = true; });
    pump();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(host->isTerminal(context)) << "cancel keeps the terminal state";
    EXPECT_TRUE(host->beginFeedbackRecovery(context, "req-1")) << "and allows a retry";
}

TEST_F(FeedbackTest, OnlyASingleFeedbackEditIsRecoverable) {
    makeTerminal(R"({"gesture":"reorder","requestID":"req-1"})");
    EXPECT_FALSE(host->beginFeedbackRecovery(context, "req-1"));
}

TEST_F(FeedbackTest, APageWithoutTheRecoveryFunctionsCannotHold) {
    makeTerminal();
    missingPageFunctions = true;
    auto recovery = host->beginFeedbackRecovery(context, "req-1");
    ASSERT_TRUE(recovery);
    EXPECT_FALSE(hold(recovery));
}

}  // namespace
}  // namespace dudodozo::testing
