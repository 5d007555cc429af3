#include "coordinator/unified/DeckUnifiedHistoryWriterPlan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
namespace Plan = DeckUnifiedHistoryWriterPlan;
using Precondition = FileStore::WritePrecondition;
using State = DeckUnifiedHistoryAuthoredState;
using platform::toBytes;

std::string sha(const std::string& text) {
    return platform::hexEncode(platform::Sha256::digest(toBytes(text)));
}

class WriterPlan : public ::testing::Test {
  protected:
    void SetUp() override {
        stdfs::create_directories(deck_);
        testing::writeText(deck_ / "deck.html", kDeck);
        source_ =
            *DeckSourceSnapshot::capture(*DeckSourceSnapshot::canonicalRootFor(deck_.string()));
        predecessors_ = {
            {"deck.html",
             Precondition::exact(source_.device, source_.inode, sha(kDeck), source_.permissions)},
            {"notes.md", Precondition::exact(7, 8, sha("notes"), 0644)},
            {"deck-presented.html", Precondition::exact(7, 9, sha("old"), 0644)},
            {"review.md", Precondition::absent()},
            {"hidden-slides.js", Precondition::absent()},
        };
        creations_ = {{"review.md", {source_.rootDevice, source_.rootInode, 0644}},
                      {"hidden-slides.js", {source_.rootDevice, source_.rootInode, 0644}}};
    }

    UnifiedHistoryResult<DeckUnifiedHistoryAuthoredPlan> plan(
        std::map<std::string, State> surgery,
        DeckUnifiedHistoryDerivedOutcome derived = {std::map<std::string, State>{}, std::nullopt},
        std::optional<std::vector<std::string>> managed = std::nullopt,
        std::map<std::string, std::uint16_t> replay = {}) {
        return Plan::authoredPlan(source_, {"notes.md"}, surgery, derived, predecessors_,
                                  creations_, managed, replay);
    }

    static std::string failureOf(const UnifiedHistoryResult<DeckUnifiedHistoryAuthoredPlan>& r) {
        return r ? std::string("planned") : r.error().description();
    }

    static constexpr const char* kDeck = "<section data-id=\"s1\">one</section>";
    testing::TempDir temp_{"plan"};
    stdfs::path deck_ = temp_ / "deck";
    DeckSourceSnapshot source_;
    Plan::Preconditions predecessors_;
    Plan::Creations creations_;
};

TEST_F(WriterPlan, AnEditWithDerivedOutputs) {
    const std::map<std::string, State> derivedFiles = {
        {"deck-presented.html", State::file(toBytes("presented"))},
        {"notes.md", State::file(toBytes("notes reordered"))}};
    auto planned =
        plan({{"deck.html", State::file(toBytes("new deck"))}}, {derivedFiles, std::nullopt});
    ASSERT_TRUE(planned) << failureOf(planned);
    ASSERT_EQ(planned->sourceBatch.targets.size(), 1u);
    EXPECT_EQ(planned->sourceBatch.targets[0].state.permissions, source_.permissions);
    EXPECT_EQ(planned->sourceBatch.walMutations[0].predecessor.kind,
              DeckContentWALPredecessor::Kind::exact);
    ASSERT_EQ(planned->derivedBatch.targets.size(), 2u);
    EXPECT_EQ(planned->derivedBatch.targets[0].relativePath, "deck-presented.html");
    EXPECT_EQ(planned->derivedBatch.predecessors.at("deck-presented.html").kind,
              DeckUnifiedHistoryDerivedPredecessor::Kind::current);
    // The terminal targets lay the derived notes over the surgery, not the presented deck.
    ASSERT_EQ(planned->terminalTargets.size(), 2u);
    EXPECT_EQ(planned->terminalTargets[0].relativePath, "deck.html");
    EXPECT_EQ(planned->terminalTargets[1].relativePath, "notes.md");
    EXPECT_EQ(planned->authority.paths(),
              (std::vector<std::string>{"deck.html", "hidden-slides.js", "notes.md", "review.md"}));
}

TEST_F(WriterPlan, DerivedOverASourceWriteTakesTheSourceTargetAsPredecessor) {
    auto planned = plan(
        {{"notes.md", State::file(toBytes("edited"))}},
        {std::map<std::string, State>{{"notes.md", State::file(toBytes("fmt"))}}, std::nullopt});
    ASSERT_TRUE(planned) << failureOf(planned);
    const auto& predecessor = planned->derivedBatch.predecessors.at("notes.md");
    EXPECT_EQ(predecessor.kind, DeckUnifiedHistoryDerivedPredecessor::Kind::sourceTarget);
    EXPECT_EQ(predecessor.sha256, sha("edited"));
    EXPECT_EQ(planned->terminalTargets[0].state.data, toBytes("fmt"));
}

TEST_F(WriterPlan, Refusals) {
    using Surgery = std::map<std::string, State>;
    const auto file = [](const char* text) { return State::file(toBytes(text)); };
    EXPECT_EQ(failureOf(plan({})), "unified history source surgery is empty");
    EXPECT_EQ(failureOf(plan({{"deck.html", State::absent()}})),
              "unified history cannot delete the selected source");
    EXPECT_EQ(failureOf(plan({{"notes.md", file("x")}},
                             {Surgery{{"deck.html", State::absent()}}, std::nullopt})),
              "unified history cannot delete the selected source");
    EXPECT_EQ(failureOf(plan({{".dudodozo/x.json", file("x")}})),
              "unified history source path is unmanaged: .dudodozo/x.json");
    EXPECT_EQ(failureOf(plan({{"notes.md", file("x")}}, {Surgery{}, std::nullopt},
                             std::vector<std::string>{"review.md", "deck.html", "hidden-slides.js",
                                                      "notes.md"})),
              "unified history source path is unmanaged: <authority>");

    predecessors_["deck.html"].sha256 = sha("changed since");
    EXPECT_EQ(failureOf(plan({{"deck.html", file("x")}})),
              "unified history selected-source authority changed");
    SetUp();

    predecessors_["notes.md"] = Precondition::exact(7, 8, sha("notes"));
    EXPECT_EQ(failureOf(plan({{"notes.md", file("x")}})),
              "unified history predecessor has no permission authority: notes.md");
    SetUp();

    creations_.erase("review.md");
    EXPECT_EQ(failureOf(plan({{"review.md", file("x")}})),
              "unified history creation authority is missing: review.md");
    creations_["review.md"].parentInode = 0;
    EXPECT_EQ(failureOf(plan({{"review.md", file("x")}})),
              "unified history creation authority is invalid: review.md");
    SetUp();

    EXPECT_EQ(failureOf(plan({{"notes.md", State::absent()}},
                             {Surgery{{"notes.md", file("x")}}, std::nullopt})),
              "unified history derived overlap has no written source target: notes.md");
    EXPECT_EQ(failureOf(plan({{"notes.md", file("x")}}, {Surgery{}, std::nullopt}, std::nullopt,
                             {{"notes.md", 01000}})),
              "unified history creation authority is invalid: notes.md");
}

TEST_F(WriterPlan, UnchangedOutputsPlanNothingButAModeRestoreDoes) {
    auto same = plan({{"notes.md", State::file(toBytes("notes"))}});
    ASSERT_TRUE(same) << failureOf(same);
    EXPECT_TRUE(same->sourceBatch.targets.empty());
    EXPECT_TRUE(same->sourceBatch.walMutations.empty());
    EXPECT_TRUE(same->terminalTargets.empty());

    auto restored =
        plan({{"notes.md", State::file(toBytes("notes"))}},
             {std::map<std::string, State>{}, std::nullopt}, std::nullopt, {{"notes.md", 0600}});
    ASSERT_TRUE(restored) << failureOf(restored);
    ASSERT_EQ(restored->sourceBatch.targets.size(), 1u);
    EXPECT_EQ(restored->sourceBatch.fileMutations.at("notes.md"),
              FileStore::FileMutation::write(toBytes("notes"), 0600));
}

TEST_F(WriterPlan, AFailedDerivationTravelsInThePlan) {
    auto failure = DeckContentWALDerivedFailure::make(
        DeckContentWALDerivedFailureCode::derivationFailed, "pipeline-incomplete");
    auto planned = plan({{"deck.html", State::file(toBytes("new"))}}, {std::nullopt, *failure});
    ASSERT_TRUE(planned) << failureOf(planned);
    EXPECT_TRUE(planned->derivedBatch.targets.empty());
    EXPECT_EQ(planned->derivedFailure, *failure);
}

TEST_F(WriterPlan, ReplayBatches) {
    auto twice =
        Plan::replayBatch({{"notes.md", DeckTransactionReplayPathState::file(toBytes("a"), 0644)},
                           {"notes.md", DeckTransactionReplayPathState::absent()}},
                          predecessors_);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().description(), "unified history target is duplicated: notes.md");
    auto deletion = Plan::replayBatch({{"review.md", DeckTransactionReplayPathState::absent()}},
                                      predecessors_, creations_);
    ASSERT_FALSE(deletion);
    EXPECT_EQ(deletion.error().description(),
              "unified history deletion has no exact predecessor: review.md");
    auto creation =
        Plan::replayBatch({{"review.md", DeckTransactionReplayPathState::file(toBytes("r"), 0600)}},
                          predecessors_, creations_);
    ASSERT_FALSE(creation);  // the creation authority says 0644
    EXPECT_EQ(creation.error().description(),
              "unified history creation authority is invalid: review.md");
    EXPECT_EQ(DeckUnifiedHistoryCreationAuthority::make(1, 0, 0644).error().description(),
              "unified history creation authority is invalid: <value>");
}

}  // namespace
}  // namespace dudodozo
