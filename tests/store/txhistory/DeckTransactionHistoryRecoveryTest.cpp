// Recovery of prepared intents, the settled-intent ledger, and real crashes at every step between
// intent, landing and settlement.
#include <gtest/gtest.h>

#include "platform/Json.h"
#include "store/txhistory/HistoryStoreFixture.h"
#include "support/CrashHarness.h"

namespace dudodozo::historytest {
namespace {

using platform::Json;
using testing::ChildEnding;

std::string ledgerText(const Store& store) {
    return stdfs::exists(store.settledIntentPath()) ? testing::readText(store.settledIntentPath())
                                                    : std::string();
}

// ---- The decision, situation by situation ----------------------------------------------------

TEST(DeckTransactionHistoryRecovery, FreshStore) {
    DeckFixture f;
    Store store = f.open();
    auto files = listing(store.storeRoot());
    EXPECT_EQ(store.recover().status, Status::uninitialized);
    EXPECT_EQ(listing(store.storeRoot()), files);
    EXPECT_EQ(store.recover(DeckTransactionSettlementExpectation{"i", sha("a"), sha("b")}).status,
              Status::failed);
    // With the opening source proven.
    EXPECT_EQ(store.recover(f.claim(), std::nullopt)->status, Status::uninitialized);
    auto wrong = f.claim();
    wrong.sha256 = sha("x");
    EXPECT_FALSE(store.recover(wrong, std::nullopt));
}

TEST(DeckTransactionHistoryRecovery, LedgerWithoutStateFails) {
    DeckFixture f;
    Store store = f.started();
    f.write(store, {fileChange("review.md", "x")}, "e1");
    stdfs::remove(store.statePath());
    EXPECT_EQ(store.recover().status, Status::failed);
}

TEST(DeckTransactionHistoryRecovery, LandedBeforeSettleRecoversTheTarget) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "landed")}, "e1");
    ASSERT_TRUE(prepared);
    f.land(prepared->targets);
    Store after = f.open();
    auto state = after.recover();
    EXPECT_EQ(state.status, Status::recovered);
    EXPECT_EQ(state.timeline->undoTopEntryID, "e1");
    EXPECT_FALSE(stdfs::exists(after.intentPath()));
    EXPECT_NE(ledgerText(after).find("\"resolution\":\"target\""), std::string::npos);
    // The caller that lost track of its intent can prove how it settled.
    EXPECT_EQ(after.recover(expectationOf(prepared->append)).status, Status::recovered);
    EXPECT_EQ(after
                  .recover(DeckTransactionSettlementExpectation{
                      "other", prepared->append.beforeManifestID, prepared->append.afterManifestID})
                  .status,
              Status::failed);
}

TEST(DeckTransactionHistoryRecovery, NotLandedRecoversTheSource) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "never")}, "e1");
    ASSERT_TRUE(prepared);
    // An expectation naming another intent leaves the pending one in place.
    EXPECT_EQ(store.recover(DeckTransactionSettlementExpectation{"x", sha("a"), sha("b")}).status,
              Status::failed);
    EXPECT_TRUE(stdfs::exists(store.intentPath()));
    auto state = store.recover();
    EXPECT_EQ(state.status, Status::recovered);
    EXPECT_FALSE(state.timeline->canUndo);
    EXPECT_NE(ledgerText(store).find("\"resolution\":\"source\""), std::string::npos);
}

TEST(DeckTransactionHistoryRecovery, ThirdStateDisablesAndRecordsIt) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "ours")}, "e1");
    ASSERT_TRUE(prepared);
    f.put("review.md", "theirs");
    auto state = store.recover();
    EXPECT_EQ(state.status, Status::disabled);
    ASSERT_TRUE(state.disabledManifestID);
    EXPECT_FALSE(stdfs::exists(store.intentPath()));
    auto ledger = Json::parse(ledgerText(store));
    auto receipt = ledger["receipts"].back();
    EXPECT_EQ(receipt["resolution"], "disabledThird");
    EXPECT_EQ(receipt["resolvedManifestID"], *state.disabledManifestID);
    // Both candidates were retired before the disabled state was installed.
    int retired = 0;
    for (const auto& name : listing(store.storeRoot()))
        retired += name.starts_with("retired-state-");
    EXPECT_GE(retired, 2);
}

TEST(DeckTransactionHistoryRecovery, RepeatedInstallKeepsOneReceipt) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "landed")}, "e1");
    ASSERT_TRUE(prepared);
    f.land(prepared->targets);
    auto intentBytes = testing::readText(store.intentPath());
    ASSERT_EQ(store.recover().status, Status::recovered);
    // As if the intent's removal had not happened before a crash.
    testing::writeText(store.intentPath(), intentBytes);
    stdfs::permissions(store.intentPath(), stdfs::perms(0600));
    EXPECT_EQ(store.recover().status, Status::recovered);
    EXPECT_FALSE(stdfs::exists(store.intentPath()));
    EXPECT_EQ(Json::parse(ledgerText(store))["receipts"].size(), 1u);
}

TEST(DeckTransactionHistoryRecovery, SettledThenEditedOutside) {
    DeckFixture f;
    Store store = f.started();
    auto prepared = preparePlainWrite(store, {fileChange("review.md", "landed")}, "e1");
    ASSERT_TRUE(prepared);
    f.land(prepared->targets);
    ASSERT_TRUE(store.settleAppend(prepared->append));
    f.put("review.md", "edited outside");
    // The settlement is proven without recording the edit.
    auto proven = store.recover(expectationOf(prepared->append));
    EXPECT_EQ(proven.status, Status::recovered);
    EXPECT_EQ(proven.timeline->undoTopEntryID, "e1");
    // Without an expectation the edit becomes a step.
    auto recorded = store.recover();
    EXPECT_EQ(recorded.status, Status::recorded);
    EXPECT_NE(recorded.timeline->undoTopEntryID, "e1");
}

TEST(DeckTransactionHistoryRecovery, FreshBoundaryRecoveredToItsTargetRetiresTheSource) {
    DeckFixture f;
    Store store = f.started();
    auto source = store.loadEnvelope().value();
    auto boundary = store.prepareFreshBoundary({fileChange("deck.html", "help deck")});
    ASSERT_TRUE(boundary && boundary->intentID);
    f.land(boundary->targets);
    EXPECT_EQ(store.recover().status, Status::recovered);
    EXPECT_TRUE(stdfs::exists(store.storeRoot() + "/retired-state-" +
                              Store::candidate(source).sha256 + ".json"));
    EXPECT_FALSE(store.recover().timeline->canUndo);
}

// ---- The ledger ------------------------------------------------------------------------------

TEST(DeckTransactionHistoryLedger, BoundedAndStrict) {
    DeckFixture f;
    Store store = f.started();
    Store::SettledIntentReceipt receipt{
        "i0", sha("s"), sha("t"), sha("t"), Store::SettledIntentResolution::target, sha("env")};
    auto write = [&](const std::string& text) {
        testing::writeText(store.settledIntentPath(), text);
        stdfs::permissions(store.settledIntentPath(), stdfs::perms(0600));
    };
    // 65 receipts: the oldest goes.
    for (int i = 0; i < 65; ++i) {
        receipt.intentID = "i" + std::to_string(i);
        auto bytes = store.settledIntentLedgerData(receipt);
        ASSERT_TRUE(bytes) << i;
        write(*bytes);
    }
    auto ledger = store.loadSettledIntentLedger().value();
    ASSERT_EQ(ledger.receipts.size(), 64u);
    EXPECT_EQ(ledger.receipts.front().intentID, "i1");
    // The same receipt again leaves the ledger as it is; another resolution is refused.
    auto same = store.settledIntentLedgerData(receipt);
    EXPECT_EQ(same.value(), testing::readText(store.settledIntentPath()));
    auto other = receipt;
    other.resolution = Store::SettledIntentResolution::disabledThird;
    other.resolvedManifestID = sha("third");
    EXPECT_EQ(failureOf(store.settledIntentLedgerData(other)), FailureKind::malformedState);

    auto valid = Json::parse(R"({"version":3,"receipts":[]})");
    Json r = receipt.toJSON();
    struct Case {
        const char* what;
        Json ledgerJSON;
    };
    auto with = [&](std::function<void(Json&)> change) {
        Json l = valid;
        Json copy = r;
        change(copy);
        l["receipts"].push_back(copy);
        return l;
    };
    Json extraTop = valid;
    extraTop["x"] = 1;
    Json twice = valid;
    twice["receipts"] = Json::array({r, r});
    Json version = valid;
    version["version"] = 2;
    const Case cases[] = {
        {"extra top-level key", extraTop},
        {"seventh key", with([](Json& j) { j["x"] = "y"; })},
        {"numeric intent", with([](Json& j) { j["intentID"] = 1; })},
        {"duplicate intents", twice},
        {"version 2", version},
        {"source resolved at target", with([&](Json& j) { j["resolution"] = "source"; })},
        {"third at the source", with([&](Json& j) {
             j["resolution"] = "disabledThird";
             j["resolvedManifestID"] = j["sourceManifestID"];
         })},
    };
    for (const auto& c : cases) {
        write(platform::writeCanonicalJson(c.ledgerJSON).value());
        EXPECT_EQ(failureOf(store.loadSettledIntentLedger()), FailureKind::malformedState)
            << c.what;
    }
}

// ---- Real crashes ----------------------------------------------------------------------------

struct CrashCheck {
    std::string oldText;
    std::string newText;
};

// Runs a transaction crashed before each of its mutating steps in turn and checks, after the
// recovery a fresh store makes, that the deck holds the old or the new bytes and that the history
// stands exactly where the deck is.
void crashAtEveryStep(const std::function<void(DeckFixture&, Store&)>& setUp,
                      const std::function<bool(DeckFixture&)>& transaction,
                      const std::function<void(DeckFixture&, const std::string& reviewText,
                                               const DeckTransactionHistoryPublicState&)>& check) {
    std::uint64_t steps = 0;
    {
        DeckFixture f;
        Store store = f.started();
        setUp(f, store);
        auto counted = testing::countMutatingCalls([&] { return transaction(f); });
        ASSERT_TRUE(counted) << counted.error();
        steps = *counted;
    }
    ASSERT_GT(steps, 5u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        DeckFixture f;
        Store store = f.started();
        setUp(f, store);
        auto child = testing::runCrashingBefore(n, [&] { return transaction(f); });
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << "step " << n << ": " << child;
        Store after = f.open();
        auto state = after.recover();
        ASSERT_TRUE(state.status == Status::recovered || state.status == Status::current)
            << "step " << n << ": " << toString(state.status);
        EXPECT_FALSE(stdfs::exists(after.intentPath())) << "step " << n;
        EXPECT_TRUE(after.loadSettledIntentLedger()) << "step " << n;
        auto envelope = after.loadEnvelope();
        ASSERT_TRUE(envelope) << "step " << n;
        EXPECT_EQ(envelope->manifestID, after.captureManagedManifest(false, {})->manifestID)
            << "step " << n;
        check(f, f.read("review.md"), state);
        // The recovered history stays usable.
        f.write(after, {fileChange("review.md", "after recovery " + std::to_string(n))},
                "later-" + std::to_string(n));
        EXPECT_EQ(after.undoTopEntry()->value().entryID(), "later-" + std::to_string(n));
    }
}

TEST(DeckTransactionHistoryCrash, WriteCrashedAtEveryStepRecoversSourceOrTarget) {
    std::map<std::string, int> outcomes;
    crashAtEveryStep(
        [](DeckFixture&, Store&) {},
        [](DeckFixture& f) {
            Store store = f.open();
            auto prepared = preparePlainWrite(store, {fileChange("review.md", "new review")}, "e1");
            if (!prepared) return false;
            f.land(prepared->targets);
            return store.settleAppend(prepared->append).has_value();
        },
        [&](DeckFixture&, const std::string& review, const DeckTransactionHistoryPublicState& s) {
            ASSERT_TRUE(review == "# Review\n" || review == "new review") << review;
            outcomes[review + " " + std::string(toString(s.status))] += 1;
            if (review == "new review") {
                EXPECT_EQ(s.timeline->undoTopEntryID, "e1");
            } else {
                EXPECT_FALSE(s.timeline->canUndo);
            }
        });
    // Crashes fell before the intent, between intent and landing, and after landing.
    EXPECT_GT(outcomes["# Review\n current"], 0);
    EXPECT_GT(outcomes["# Review\n recovered"], 0);
    EXPECT_GT(outcomes["new review recovered"], 0);
}

TEST(DeckTransactionHistoryCrash, UndoCrashedAtEveryStepRecoversSourceOrTarget) {
    crashAtEveryStep(
        [](DeckFixture& f, Store& store) {
            f.write(store, {fileChange("review.md", "written")}, "e1");
        },
        [](DeckFixture& f) {
            Store store = f.open();
            auto t = store.recover().timeline;
            if (!t) return false;
            auto prepared = store.prepareCommand(
                {DeckHistoryDirection::undo, t->revisionID, "e1", "undo-1", t->currentManifestID});
            if (!prepared) return false;
            f.land(prepared->targets);
            return store.settleCommand(*prepared).has_value();
        },
        [](DeckFixture&, const std::string& review, const DeckTransactionHistoryPublicState& s) {
            ASSERT_TRUE(review == "# Review\n" || review == "written") << review;
            if (review == "written") {
                EXPECT_EQ(s.timeline->undoTopEntryID, "e1");
            } else {
                EXPECT_FALSE(s.timeline->canUndo);
                EXPECT_EQ(s.timeline->redoTopEntryID, "e1");
            }
        });
}

TEST(DeckTransactionHistoryCrash, RecoveryCrashedAtEveryStepIsRepeatable) {
    // The interrupted transaction: landed, not settled. Then recovery itself crashes.
    auto setUp = [](DeckFixture& f, Store& store) {
        auto prepared = preparePlainWrite(store, {fileChange("review.md", "landed")}, "e1");
        ASSERT_TRUE(prepared);
        f.land(prepared->targets);
    };
    crashAtEveryStep(
        setUp,
        [](DeckFixture& f) {
            Store store = f.open();
            return store.recover().status == Status::recovered;
        },
        [](DeckFixture&, const std::string& review, const DeckTransactionHistoryPublicState& s) {
            EXPECT_EQ(review, "landed");
            EXPECT_EQ(s.timeline->undoTopEntryID, "e1");
        });
}

}  // namespace
}  // namespace dudodozo::historytest
