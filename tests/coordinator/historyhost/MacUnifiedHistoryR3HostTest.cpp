// The history host: admission, the delivery queue, acknowledgements, planning and page
// application, the bounded readoption and the terminal state.
#include "coordinator/historyhost/HistoryHostFixture.h"

namespace dudodozo::testing {
namespace {

using HostTest = HistoryHostFixture;

std::size_t indexOf(const FakeWebView& view, const std::string& fn, std::int64_t opID = -1) {
    for (std::size_t i = 0; i < view.calls().size(); ++i) {
        const auto& call = view.calls()[i];
        if (pageFunctionOf(call) != fn) continue;
        if (opID < 0 || call.arguments.value("nativeOpID", -1) == opID) return i;
    }
    return view.calls().size();
}

TEST(HostAcknowledgement, OnlyTheExactEchoIsAccepted) {
    struct Case {
        const char* what;
        Json value;
        bool accepted;
    };
    const Case cases[] = {
        {"exact", Json::parse(R"({"accepted":true,"realmID":"r","opID":7})"), true},
        {"float that is whole", Json::parse(R"({"accepted":true,"realmID":"r","opID":7.0})"), true},
        {"7.5", Json::parse(R"({"accepted":true,"realmID":"r","opID":7.5})"), false},
        {"string 7", Json::parse(R"({"accepted":true,"realmID":"r","opID":"7"})"), false},
        {"Boolean", Json::parse(R"({"accepted":true,"realmID":"r","opID":true})"), false},
        {"extra key", Json::parse(R"({"accepted":true,"realmID":"r","opID":7,"x":1})"), false},
        {"accepted 1", Json::parse(R"({"accepted":1,"realmID":"r","opID":7})"), false},
        {"other realm", Json::parse(R"({"accepted":true,"realmID":"s","opID":7})"), false},
        {"not an object", Json(true), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacUnifiedHistoryR3Host::acceptsNativeResultAcknowledgement(c.value, "r", 7),
                  c.accepted)
            << c.what;
    }
}

TEST_F(HostTest, WritesAreDeliveredOneAtATimeInArrivalOrder) {
    ASSERT_TRUE(write(1));
    ASSERT_TRUE(write(2));
    EXPECT_EQ(host->outstandingAdmissions(), 2u);
    replies.at(1)(savedResult("tx-1"));
    replies.at(2)(savedResult("tx-2"));
    pump();
    const auto results = pageResults();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["nativeOpID"], 1);
    EXPECT_EQ(results[0]["nativeResult"]["projectionApplied"], true);
    EXPECT_FALSE(results[0]["nativeResult"].contains("writerProjection"));
    EXPECT_EQ(results[1]["nativeOpID"], 2);
    EXPECT_EQ(phases, (std::vector<std::string>{"planning:1", "planning:2", "applying:1", "applying:2"}));
    // The second write's planning starts only after the first one's final result.
    std::size_t firstResult = indexOf(*page, "__deckNativeResult", 1);
    std::size_t plans = 0;
    for (std::size_t i = 0; i < page->calls().size(); ++i) {
        if (pageFunctionOf(page->calls()[i]) == "createApplicationPlan" && ++plans == 2) {
            EXPECT_GT(i, firstResult);
        }
    }
    EXPECT_EQ(page->calls()[indexOf(*page, "createApplicationPlan")].world,
              MacUnifiedHistoryR3Host::writerProjectionWorld());
    EXPECT_EQ(host->outstandingAdmissions(), 0u);
}

TEST_F(HostTest, AProvedRefusalGoesStraightToThePage) {
    scripts["createApplicationPlan"] = [](const FakeWebView::Call&) -> std::optional<ScriptResult> {
        return std::nullopt;  // the first delivery stays in flight
    };
    ASSERT_TRUE(write(1));
    ASSERT_TRUE(write(2));
    answer(1, savedResult("tx-1"));
    ASSERT_TRUE(host->deliveryInFlight());
    answer(2, R"({"ok":false,"source":"refused","error":"deck-busy","writerProjection":{}})");
    const auto results = pageResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["nativeOpID"], 2);
    EXPECT_EQ(results[0]["nativeResult"], Json::parse(R"({"ok":false,"source":"refused","error":"deck-busy"})"));
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "applying:2"), 0);
}

TEST_F(HostTest, RefusalsAtAdmission) {
    struct Case {
        const char* what;
        std::string op;
        std::string claimedSlug;
        std::string error;
        const char* log;
    };
    const Case cases[] = {
        {"not an operation", "drop-tables", "demo", "bridge-refused", "op=drop-tables slug=demo: "},
        {"another deck", "edit", "other", "bridge-refused", "op=edit slug=other: "},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(host->admit(c.op, c.claimedSlug, context.slug, std::nullopt, context, realm,
                                 page, "realm-1", "token-1", 5, "{}", [](auto) { FAIL(); }))
            << c.what;
        pump();
        ASSERT_FALSE(pageResults().empty());
        EXPECT_EQ(pageResults().back()["nativeResult"], Json::parse(terminalRefusal(c.error))) << c.what;
        EXPECT_TRUE(logged(c.log)) << c.what;
    }
}

TEST_F(HostTest, AnUnacknowledgedResultStartsTheOneReadoption) {
    scripts["__deckNativeResult"] = [](const FakeWebView::Call& call) -> std::optional<ScriptResult> {
        if (call.arguments["nativeResult"].contains("readoptionGeneration")) {
            return Json{{"accepted", true}, {"realmID", "realm-1"}, {"opID", call.arguments["nativeOpID"]}};
        }
        return Json{{"accepted", true}, {"realmID", "realm-1"}, {"opID", 7.5}};
    };
    ASSERT_TRUE(write(7));
    answer(7, savedResult("tx-7"));
    EXPECT_TRUE(logged("native result acknowledgment mismatch slug=demo op=edit id=7 value="));
    EXPECT_TRUE(logged("writer projection readoption slug=demo revision=rev-1: Final native result "
                       "acknowledgment failed: native-result-acknowledgement-mismatch"));
    ASSERT_EQ(readoptions.size(), 1u);
    EXPECT_EQ(readoptions[0].transactionID, "tx-7");
    const auto results = pageResults();
    ASSERT_EQ(results.size(), 2u);
    const Json readopted = results[1]["nativeResult"];
    EXPECT_EQ(readopted["ok"], true);
    EXPECT_EQ(readopted["source"], "saved");
    EXPECT_EQ(readopted["projectionRevisionID"], "rev-re");
    EXPECT_EQ(readopted["readoptionGeneration"], 1);
    EXPECT_FALSE(readopted.contains("writerProjection"));
    EXPECT_FALSE(host->hasPendingReadoption());
    EXPECT_FALSE(historyBusy);
    EXPECT_TRUE(write(8)) << "a settled readoption admits writes again";
}

TEST_F(HostTest, ASavedNonSuccessIsReadoptedAndJoinsOneCohort) {
    holdBarrier = true;
    ASSERT_TRUE(write(1));
    ASSERT_TRUE(write(2));
    answer(1, R"({"ok":false,"source":"saved","transactionID":"tx-1","projectionRevisionID":"rev-1","error":"late"})");
    EXPECT_TRUE(host->hasPendingReadoption());
    EXPECT_FALSE(write(3)) << "writes wait for visual convergence";
    pump();
    EXPECT_EQ(pageResults().back()["nativeResult"],
              Json::parse(terminalRefusal("writer-visual-convergence-pending")));
    answer(2, R"({"ok":false,"source":"pending","transactionID":"tx-2","projectionRevisionID":"rev-2"})");
    EXPECT_EQ(barriers, 1) << "no second readoption";
    heldBarrier();
    pump();
    ASSERT_EQ(readoptions.size(), 1u);
    EXPECT_EQ(readoptions[0].transactionID, "tx-2") << "the newest writer identity";
    auto results = pageResults();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["nativeOpID"], 1);
    EXPECT_EQ(results[2]["nativeOpID"], 2);
    for (int i : {1, 2}) {
        EXPECT_EQ(results[i]["nativeResult"]["source"], "saved");
        EXPECT_FALSE(results[i]["nativeResult"].contains("error"));
    }
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "readopting:1"), 1);
}

TEST_F(HostTest, AnAnswerArrivingAfterTheCohortWasTakenEndsTheReadoption) {
    scripts["createApplicationPlan"] = [](const FakeWebView::Call&) -> std::optional<ScriptResult> {
        return std::nullopt;
    };
    ASSERT_TRUE(write(1));
    ASSERT_TRUE(write(2));
    answer(1, R"({"ok":false,"source":"saved","transactionID":"tx-1"})");
    ASSERT_EQ(readoptions.size(), 1u) << "the cohort [1] was taken";
    answer(2, savedResult("tx-2"));
    EXPECT_EQ(host->queuedDeliveries(), 1u) << "queued behind the readoption";
    page->answer(page->heldCalls().at(0), Json("plan-text"));
    pump();
    ASSERT_FALSE(terminalReports.empty());
    EXPECT_EQ(terminalReports[0], "The retained writer cohort changed during readoption.");
    const auto results = pageResults();
    ASSERT_EQ(results.size(), 2u) << "both writers get a terminal result";
    EXPECT_EQ(results[0]["nativeOpID"], 1);
    EXPECT_EQ(results[1]["nativeOpID"], 2);
    EXPECT_EQ(host->outstandingAdmissions(), 0u);
}

TEST_F(HostTest, AFailedReadoptionIsTerminalUntilTheDeckIsReopened) {
    readoptResponse = Json{{"ok", false}};
    ASSERT_TRUE(write(1));
    answer(1, R"({"ok":false,"source":"saved","transactionID":"tx-1"})");
    ASSERT_EQ(terminalReports.size(), 1u);
    EXPECT_EQ(terminalReports[0], "The current writer projection could not be read exactly.");
    EXPECT_TRUE(host->isTerminal(context));
    EXPECT_EQ(pageResults().back()["nativeResult"]["presentationFailure"],
              "The current writer projection could not be read exactly.");

    EXPECT_FALSE(write(2));
    pump();
    EXPECT_TRUE(logged("op=edit slug=demo: writer visual convergence requires explicit deck re-adoption"));
    EXPECT_EQ(pageResults().back()["nativeResult"]["presentationFailure"],
              "The window is awaiting explicit deck reopening.");
    EXPECT_EQ(terminalReports.size(), 1u) << "reported once per context epoch";

    context = deckContext(4);
    EXPECT_TRUE(write(3)) << "another context epoch";
}

TEST_F(HostTest, InvalidateSilencesEarlierWork) {
    scripts["createApplicationPlan"] = [](const FakeWebView::Call&) -> std::optional<ScriptResult> {
        return std::nullopt;
    };
    ASSERT_TRUE(write(1));
    answer(1, savedResult("tx-1"));
    const auto held = page->heldCalls();
    ASSERT_EQ(held.size(), 1u);
    host->invalidate();
    page->answer(held[0], Json("plan-text"));
    pump();
    EXPECT_EQ(count("__deckHostInvokeWriterProjection"), 0u);
    EXPECT_TRUE(pageResults().empty());
    scripts.clear();
    ASSERT_TRUE(write(2));
    answer(2, savedResult("tx-2"));
    ASSERT_EQ(pageResults().size(), 1u);
    EXPECT_EQ(pageResults()[0]["nativeOpID"], 2);
}

TEST_F(HostTest, PlanningNeedsBothPageScriptsAndReportsPlannerFailures) {
    host->setApplicatorSealInstalled(false);
    ASSERT_TRUE(write(1));
    answer(1, savedResult("tx-1"));
    EXPECT_EQ(count("createApplicationPlan"), 0u);
    EXPECT_TRUE(logged("Writer projection adoption failed: writer returned an invalid response"));

    host->invalidate();
    host->resetForOrdinaryAdoption();
    host->setApplicatorSealInstalled(true);
    scripts["createApplicationPlan"] = [](const FakeWebView::Call&) -> std::optional<ScriptResult> {
        return std::unexpected(ScriptError{"writer-projection-consumer-unavailable"});
    };
    ASSERT_TRUE(write(2));
    answer(2, savedResult("tx-2"));
    EXPECT_TRUE(logged("writer projection planner JavaScript failed: writer-projection-consumer-unavailable"));
}

TEST_F(HostTest, PageRefusalsAreLoggedWithBoundedValues) {
    const std::string longError(300, 'e');
    scripts["__deckHostInvokeWriterProjection"] = [&](const FakeWebView::Call&) -> std::optional<ScriptResult> {
        return Json{{"error", longError}, {"required", ""}, {"actual", "x"}};
    };
    ASSERT_TRUE(write(1));
    answer(1, savedResult("tx-1"));
    EXPECT_TRUE(logged("writer projection page refusal: error=" + std::string(256, 'e') + " actual=x"));
    EXPECT_FALSE(logged("error=" + std::string(257, 'e')));
}

TEST_F(HostTest, ImageAdoptionsAreConfirmedOncePerPicture) {
    auto delivery = [&](std::int64_t opID) {
        NativeWriterProjectionDelivery d;
        d.context = context;
        d.sourceWebView = page;
        d.opID = opID;
        d.imageConfirmation.kind = DeckWriterProjectionImageConfirmation::Kind::saved;
        d.imageConfirmation.adoption = {"s1", "i1", "r", "assets/a.png"};
        return d;
    };
    auto twice = host->confirmedImageAdoptions({delivery(1), delivery(2)}, context);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, DeckWriterProjectionHostFailure::Kind::invalidWriterResponse);
    originOwned = false;
    auto gone = host->confirmedImageAdoptions({delivery(1)}, context);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->empty()) << "a picture whose page is gone is not handed to the plan";
    originOwned = true;
    auto other = host->confirmedImageAdoptions({delivery(1)}, deckContext(9));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, DeckWriterProjectionHostFailure::Kind::wrongDeckBinding);
}

TEST_F(HostTest, SwitchingDecksWhileThePlannerRunsDropsItsAnswer) {
    scripts["createApplicationPlan"] = [](const FakeWebView::Call&) -> std::optional<ScriptResult> {
        return std::nullopt;
    };
    std::optional<HostResult<DeckWriterProjectionHostPreparation>> outcome;
    host->adopt(savedResult("tx-1"), context, 0, host->deliveryGeneration(), {},
                [&](HostResult<DeckWriterProjectionHostPreparation> r) { outcome = std::move(r); });
    slug = "other";
    page->answer(page->heldCalls().at(0), Json("plan-text"));
    pump();
    EXPECT_FALSE(outcome.has_value());
}

}  // namespace
}  // namespace dudodozo::testing
