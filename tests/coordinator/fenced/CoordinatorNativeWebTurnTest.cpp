// The start of a native web turn under the writer fence: proven against the ownership, the deck
// root and the admission ledger, previewed, then moved from issued to started exactly once.
#include "coordinator/fenced/CoordinatorNativeWebTurn.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/fenced/CoordinatorAgentTurn.h"
#include "coordinator/fenced/CoordinatorConstants.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using Admission = DeckWebTurnAdmission;
using platform::Json;
using testing::readText;
using testing::slideSection;

class Ownership : public CoordinatorCore::CoordinatorWebTurnOwnership {
  public:
    DeckContentWALTurnBinding bound;
    std::optional<Admission::Ticket> ticket;
    bool issues = true;
    DeckContentWALTurnBinding binding() const override { return bound; }
    std::optional<Admission::Ticket> expectedTicket() const override { return ticket; }
    bool permitsIssue() const override { return issues; }
    std::expected<void, std::string> validateCurrent() const override { return {}; }
};

class NativeWebTurn : public testing::CoordinatorDeckTest {
  protected:
    void SetUp() override {
        CoordinatorDeckTest::SetUp();
        deck_ = makeDeck(false);
        path_ = stdfs::canonical(deck_).string();
        std::string html = readText(deck_ / "deck.html");
        const std::string old = slideSection("s1", "s1", 1);
        html.replace(html.find(old), old.size(), slideSection("s1", "Turned", 1));
        auto& hooks = engine().agentTurnHooks;
        hooks.planner = [this, html](const CoordinatorCore::AgentTurnInput&)
            -> CoordinatorCore::AgentTurnHookResult<CoordinatorCore::AgentTurnPlan> {
            if (problem_) return std::unexpected(*problem_);
            CoordinatorCore::AgentTurnPlan plan;
            plan.html = html;
            plan.commitMessage = "AI turn";
            return plan;
        };
        hooks.historyPreflight =
            [](const std::string&) -> CoordinatorCore::AgentTurnHookResult<void> { return {}; };
        hooks.commitVerifier = [](const CoordinatorCore::AgentTurnCommitClaim&)
            -> CoordinatorCore::AgentTurnHookResult<std::optional<std::string>> {
            return std::nullopt;
        };
        // The ledger issues a ticket for the turn.
        ownership_ = std::make_shared<Ownership>();
        auto& bound = ownership_->bound;
        bound.sessionID = "session-1";
        bound.turnID = "turn-1";
        bound.deckID = Admission::rootDigest(path_);
        bound.proposalSHA256 = CoordinatorCore::sha256(proposal_);
        auto authority = CoordinatorCore::captureReceiptRootAuthority(path_);
        ASSERT_TRUE(authority);
        auto store = CoordinatorCore::makeReceiptStore(engine(), *authority);
        ASSERT_TRUE(store);
        auto enrolled = store->enrollWebTurnAdmission();
        ASSERT_TRUE(enrolled);
        auto issued = store->transitionWebTurnAdmission(
            enrolled->cursor(),
            Admission::Mutation::issue({bound.sessionID, bound.turnID, bound.deckID,
                                        bound.proposalSHA256, bound.assetSHA256},
                                       std::nullopt));
        ASSERT_TRUE(issued);
        ownership_->ticket = issued->sessions.at("session-1").ticket;
    }

    Json body() const {
        return Json{
            {"gesture", "webllm-turn"}, {"interactionID", "turn-1"}, {"webLLMTurnJSON", proposal_}};
    }
    CoordinatorCore::NativeWebTurnResult<CoordinatorCore::NativeWebTurnStart> start(
        const Json& body, const std::string& operation = "state") {
        return CoordinatorCore::startNativeWebTurnUnderWriterFence(engine(), path_, operation,
                                                                   "deck", body, ownership_);
    }
    Admission::State state() {
        auto store = DeckReceiptStore::make(path_);
        return store->webTurnAdmission()->sessions.at("session-1").state;
    }

    stdfs::path deck_;
    std::string path_;
    std::string proposal_ = R"({"operations": []})";
    std::shared_ptr<Ownership> ownership_;
    std::optional<WebLLMProblem> problem_;
};

TEST_F(NativeWebTurn, AnIssuedTurnStartsOnceWithTheTicketsAttempt) {
    auto started = start(body());
    ASSERT_TRUE(started) << started.error().description();
    EXPECT_EQ(state(), Admission::State::started);
    ASSERT_TRUE(started->contentBinding.nativeAttempt);
    EXPECT_EQ(started->contentBinding.nativeAttempt->attemptID, ownership_->ticket->attemptID);
    EXPECT_FALSE(started->proposalBinding.nativeAttempt);
    // The same ticket again finds the turn started.
    auto again = start(body());
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<Admission::Failure>(again.error().value));
    EXPECT_EQ(state(), Admission::State::started);
}

TEST_F(NativeWebTurn, ConflictsAndPreviewProblemsLeaveTheTurnIssued) {
    Json otherProposal = body();
    otherProposal["webLLMTurnJSON"] = proposal_ + " ";
    Json otherTurn = body();
    otherTurn["interactionID"] = "turn-2";
    Json noGesture = body();
    noGesture.erase("gesture");
    const struct {
        const char* name;
        Json body;
        std::string operation;
    } conflicts[] = {
        {"a proposal one byte off", otherProposal, "state"},
        {"another turn", otherTurn, "state"},
        {"no gesture", noGesture, "state"},
        {"another operation", body(), "edit"},
    };
    for (const auto& c : conflicts) {
        SCOPED_TRACE(c.name);
        auto refused = start(c.body, c.operation);
        ASSERT_FALSE(refused);
        const auto* failure = std::get_if<Admission::Failure>(&refused.error().value);
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, Admission::Failure::conflict);
        EXPECT_EQ(state(), Admission::State::issued);
    }
    ownership_->issues = false;
    EXPECT_FALSE(start(body()));
    ownership_->issues = true;
    // The preview's problem reaches the caller with its code and field; the turn may be tried
    // again.
    problem_ = WebLLMProblem{"edit", "$.operations[0]", "bad slide", ""};
    auto previewRefused = start(body());
    ASSERT_FALSE(previewRefused);
    ASSERT_TRUE(previewRefused.error().problem());
    EXPECT_EQ(previewRefused.error().problem()->code, "edit");
    EXPECT_EQ(previewRefused.error().problem()->field, "$.operations[0]");
    EXPECT_EQ(state(), Admission::State::issued);
    problem_.reset();
    EXPECT_TRUE(start(body()));
}

}  // namespace
}  // namespace dudodozo
