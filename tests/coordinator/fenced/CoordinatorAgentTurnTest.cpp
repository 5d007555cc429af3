// An AI turn before it is applied: the snapshot it receives, and the preview of its proposal
// admitted against one write-ahead record, tested at the record's byte limit.
#include "coordinator/fenced/CoordinatorAgentTurn.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/history/CoordinatorAgentMutation.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using CoordinatorCore::AgentTurnPlan;
using platform::Json;
using testing::readText;
using testing::slideSection;

class AgentTurn : public testing::CoordinatorDeckTest {
  protected:
    void SetUp() override {
        CoordinatorDeckTest::SetUp();
        deck_ = makeDeck(false);
        path_ = stdfs::canonical(deck_).string();
        auto& hooks = engine().agentTurnHooks;
        hooks.planner = [this](const CoordinatorCore::AgentTurnInput& input)
            -> CoordinatorCore::AgentTurnHookResult<AgentTurnPlan> {
            seen_ = input;
            if (problem_) return std::unexpected(*problem_);
            return plan_;
        };
        hooks.historyPreflight =
            [](const std::string&) -> CoordinatorCore::AgentTurnHookResult<void> { return {}; };
        hooks.commitVerifier = [](const CoordinatorCore::AgentTurnCommitClaim&)
            -> CoordinatorCore::AgentTurnHookResult<std::optional<std::string>> {
            return std::nullopt;
        };
        const std::string deck = readText(deck_ / "deck.html");
        const std::string old = slideSection("s1", "s1", 1);
        plan_.html = deck;
        plan_.html.replace(plan_.html.find(old), old.size(), slideSection("s1", "Turned", 1));
        plan_.commitMessage = "AI turn";
    }
    void TearDown() override { CoordinatorCore::setLookOnlyWords(nullptr); }

    CoordinatorResponse preview(const Json& body = Json::object()) {
        return CoordinatorCore::previewAgentTurn(engine(), path_, "deck", body);
    }

    stdfs::path deck_;
    std::string path_;
    AgentTurnPlan plan_;
    std::optional<WebLLMProblem> problem_;
    std::optional<CoordinatorCore::AgentTurnInput> seen_;
};

TEST_F(AgentTurn, APreviewAdmitsTheWholeTurnAndWritesNothing) {
    const std::string before = readText(deck_ / "deck.html");
    auto previewed = preview(Json{{"turn", 1}});
    ASSERT_EQ(previewed.status, 200) << previewed.json();
    EXPECT_EQ(previewed.body["ok"], true);
    EXPECT_GT(previewed.body["requiredTargetBytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(previewed.body["targetByteLimit"], 16777216);
    EXPECT_GT(previewed.body["mutationCount"].get<std::int64_t>(), 0);
    EXPECT_FALSE(previewed.body.contains("lookOnlyChanged"));
    EXPECT_FALSE(previewed.body.contains("lookOnlyUnchecked"));
    ASSERT_TRUE(seen_);
    EXPECT_EQ(seen_->body, (Json{{"turn", 1}}));
    EXPECT_EQ(previewed.body["snapshotRevision"], seen_->revision);
    EXPECT_EQ(seen_->html, before);
    EXPECT_EQ(readText(deck_ / "deck.html"), before);
    EXPECT_TRUE(previewed.wrote.empty());
}

TEST_F(AgentTurn, OneRecordHoldsATurnUpToItsByteLimitAndNotOneByteMore) {
    plan_.assets["assets/probe.bin"] = platform::Bytes(1, 'x');
    auto probe = preview();
    ASSERT_EQ(probe.status, 200) << probe.json();
    const std::int64_t others = probe.body["requiredTargetBytes"].get<std::int64_t>() - 1;
    const std::int64_t fits = 16777216 - others;
    plan_.assets["assets/probe.bin"] = platform::Bytes(static_cast<std::size_t>(fits), 'x');
    auto full = preview();
    ASSERT_EQ(full.status, 200) << full.body.dump().substr(0, 400);
    EXPECT_EQ(full.body["requiredTargetBytes"], 16777216);
    plan_.assets["assets/probe.bin"] = platform::Bytes(static_cast<std::size_t>(fits + 1), 'x');
    auto over = preview();
    EXPECT_EQ(over.status, 409);
    EXPECT_EQ(over.body["error"], "agent-turn-preview-refused");
    const std::string detail = over.body["detail"];
    EXPECT_TRUE(
        detail.starts_with("Complete native plan requires 16777217 target bytes (limit "
                           "16777216), "))
        << detail;
    EXPECT_TRUE(detail.ends_with("this turn is not split or partially applied.")) << detail;
}

TEST_F(AgentTurn, RefusalsOfThePlanAndItsSurgery) {
    const struct {
        const char* name;
        std::function<void(AgentTurnPlan&, std::optional<WebLLMProblem>&)> change;
        std::string error;
        std::string detail;
    } cases[] = {
        {"a planner's problem keeps its own code and field",
         [](AgentTurnPlan&, std::optional<WebLLMProblem>& problem) {
             problem = WebLLMProblem{"edit", "$.operations[0].slideID", "bad slide", ""};
         },
         "edit", "bad slide"},
        {"notes of an undeclared language",
         [](AgentTurnPlan& plan, std::optional<WebLLMProblem>&) { plan.notes["fr"] = ""; },
         "agent-turn-preview-refused", "The new slide's notes language is not declared."},
        {"a picture outside assets",
         [](AgentTurnPlan& plan, std::optional<WebLLMProblem>&) {
             plan.assets["../x.png"] = platform::Bytes(1, 'x');
         },
         "agent-turn-preview-refused", "The proposed asset path is unsafe."},
        {"a plan that changes nothing",
         [this](AgentTurnPlan& plan, std::optional<WebLLMProblem>&) {
             plan.html = readText(deck_ / "deck.html");
         },
         "agent-turn-preview-refused", "The final native plan changes no authored content."},
    };
    const AgentTurnPlan original = plan_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plan_ = original;
        problem_.reset();
        c.change(plan_, problem_);
        auto refused = preview();
        EXPECT_EQ(refused.status, 409) << refused.json();
        EXPECT_EQ(refused.body["error"], c.error);
        EXPECT_EQ(refused.body["detail"], c.detail);
        EXPECT_EQ(refused.body["agentTurnNotStarted"], true);
    }
    problem_ = WebLLMProblem{"edit", "$.operations[0].slideID", "bad slide", ""};
    EXPECT_EQ(preview().body["field"], "$.operations[0].slideID");
}

TEST_F(AgentTurn, KeptWordsAreComparedWhenTheComparisonIsInstalled) {
    auto unchecked = preview(Json{{"wordsKept", true}});
    ASSERT_EQ(unchecked.status, 200) << unchecked.json();
    EXPECT_EQ(unchecked.body["lookOnlyUnchecked"], true);
    CoordinatorCore::setLookOnlyWords([](const std::string&, const std::string&,
                                         const std::map<std::string, std::string>&,
                                         const std::map<std::string, std::string>&) {
        std::vector<std::string> words;
        for (int i = 0; i < 25; ++i)
            words.push_back("w" + std::to_string(i));
        return words;
    });
    auto checked = preview(Json{{"wordsKept", true}});
    ASSERT_EQ(checked.status, 200) << checked.json();
    EXPECT_EQ(checked.body["lookOnlyChanged"].size(), 20u);
    EXPECT_FALSE(preview(Json{{"wordsKept", "true"}}).body.contains("lookOnlyChanged"));
}

TEST_F(AgentTurn, TheSnapshotComesFromTheInstalledBuilder) {
    auto missing = CoordinatorCore::agentSnapshot(engine(), path_, "deck", std::nullopt);
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(missing.body["error"], "agent-snapshot-unavailable");
    Json seenBody;
    engine().agentTurnHooks.snapshotBuilder = [&](const CoordinatorCore::AgentTurnInput& input)
        -> CoordinatorCore::AgentTurnHookResult<platform::Bytes> {
        seenBody = input.body;
        if (input.body.contains("snapshotSessionID") && input.body["snapshotSessionID"] == "big")
            return std::unexpected(WebLLMProblem{"snapshot-size", "$", "12 MB", "Too large."});
        return platform::toBytes(std::string("{\"slides\": 2}\xff"));
    };
    auto built = CoordinatorCore::agentSnapshot(engine(), path_, "deck", std::nullopt);
    ASSERT_EQ(built.status, 200) << built.json();
    EXPECT_EQ(built.body["snapshotJSON"], "{\"slides\": 2}\xef\xbf\xbd");
    EXPECT_EQ(seenBody, Json::object());
    auto refused = CoordinatorCore::agentSnapshot(engine(), path_, "deck", std::string("big"));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["error"], "agent-snapshot-refused");
    EXPECT_EQ(refused.body["detail"], "Too large.");
    EXPECT_EQ(seenBody, (Json{{"snapshotSessionID", "big"}}));
}

}  // namespace
}  // namespace dudodozo
