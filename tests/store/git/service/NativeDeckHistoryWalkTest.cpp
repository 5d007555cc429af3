#include <gtest/gtest.h>

#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Direction = NativeDeckHistoryDirection;
using FailureKind = NativeDeckHistoryFailure::Kind;
using Disposition = NativeDeckHistoryStorageDisposition;

std::string id(char c) {
    return std::string(40, c);
}

NativeDeckHistorySnapshot snapshot(std::vector<std::string> commits, bool dirty = false) {
    return *NativeDeckHistorySnapshot::make(std::move(commits), dirty);
}

// Plans a step that must be planned and lands it with the given new head.
NativeDeckHistoryWalk land(const NativeDeckHistoryWalk& walk, Direction direction,
                           const std::vector<std::string>& commits, const std::string& newHead,
                           const std::string& expectedTarget,
                           std::optional<std::string> expectedLogical = std::nullopt) {
    auto outcome = walk.plan(direction, snapshot(commits));
    EXPECT_TRUE(outcome.isPlanned()) << outcome.failure.description();
    if (!outcome.isPlanned()) return walk;
    EXPECT_EQ(outcome.planned->target, expectedTarget);
    EXPECT_EQ(outcome.planned->preActionHead, commits.front());
    EXPECT_EQ(outcome.planned->logicalTarget, expectedLogical);
    std::vector<std::string> after = {newHead};
    after.insert(after.end(), commits.begin(), commits.end());
    return NativeDeckHistoryWalk::afterLanded(*outcome.planned, snapshot(after));
}

TEST(NativeDeckHistoryWalk, TheWorkedExample) {
    const std::string h0 = id('0'), h1 = id('1'), h2 = id('2');
    const std::string r1 = id('a'), r2 = id('b'), r3 = id('c'), r4 = id('d');
    NativeDeckHistoryWalk walk;

    walk = land(walk, Direction::undo, {h0, h1, h2}, r1, h1);
    EXPECT_EQ(walk, (NativeDeckHistoryWalk{h1, r1, {h0}}));

    walk = land(walk, Direction::undo, {r1, h0, h1, h2}, r2, h2);
    EXPECT_EQ(walk, (NativeDeckHistoryWalk{h2, r2, {h0, r1}}));

    walk = land(walk, Direction::redo, {r2, r1, h0, h1, h2}, r3, r1, h1);
    EXPECT_EQ(walk, (NativeDeckHistoryWalk{h1, r3, {h0}}));

    walk = land(walk, Direction::redo, {r3, r2, r1, h0, h1, h2}, r4, h0, h0);
    EXPECT_EQ(walk, (NativeDeckHistoryWalk{h0, r4, {}}));

    // Nothing is left to redo.
    auto again = walk.plan(Direction::redo, snapshot({r4, r3, r2, r1, h0, h1, h2}));
    EXPECT_EQ(again.failure.kind, FailureKind::nothingToRedo);
}

TEST(NativeDeckHistoryWalk, Refusals) {
    const std::string h0 = id('0'), h1 = id('1'), other = id('e');
    const NativeDeckHistoryWalk afterUndo{h1, id('a'), {h0}};
    struct Case {
        std::string name;
        NativeDeckHistoryWalk walk;
        Direction direction;
        NativeDeckHistorySnapshot snapshot;
        FailureKind failure;
        NativeDeckHistoryWalk normalized;
    } cases[] = {
        {"one check-in", {}, Direction::undo, snapshot({h0}), FailureKind::nothingToUndo, {}},
        {"dirty undo", afterUndo, Direction::undo, snapshot({id('a'), h0, h1}, true),
         FailureKind::workingTreeDirty, afterUndo},
        {"dirty redo", afterUndo, Direction::redo, snapshot({id('a'), h0, h1}, true),
         FailureKind::workingTreeDirty, afterUndo},
        {"nothing to redo",
         {},
         Direction::redo,
         snapshot({h0, h1}),
         FailureKind::nothingToRedo,
         {}},
        {"stale redo",
         afterUndo,
         Direction::redo,
         snapshot({other, id('a'), h0, h1}),
         FailureKind::staleRedo,
         {std::nullopt, other, {}}},
        {"cursor gone",
         {id('9'), h0, {}},
         Direction::undo,
         snapshot({h0, h1}),
         FailureKind::invalidSnapshot,
         {id('9'), h0, {}}},
        {"cursor at the oldest",
         {h1, h0, {}},
         Direction::undo,
         snapshot({h0, h1}),
         FailureKind::nothingToUndo,
         {h1, h0, {}}},
    };
    for (const auto& c : cases) {
        auto outcome = c.walk.plan(c.direction, c.snapshot);
        ASSERT_FALSE(outcome.isPlanned()) << c.name;
        EXPECT_EQ(outcome.failure.kind, c.failure) << c.name;
        EXPECT_EQ(outcome.normalizedWalk, c.normalized) << c.name;
    }
    EXPECT_EQ(NativeDeckHistoryFailure::of(FailureKind::nothingToUndo).description(),
              "there is no earlier deck check-in to restore");

    // A check-in made after an Undo: the next Undo starts afresh from the new head.
    auto fresh = afterUndo.plan(Direction::undo, snapshot({other, id('a'), h0, h1}));
    ASSERT_TRUE(fresh.isPlanned());
    EXPECT_EQ(fresh.planned->target, id('a'));
    EXPECT_EQ(fresh.planned->normalizedWalk, (NativeDeckHistoryWalk{std::nullopt, other, {}}));
}

TEST(NativeDeckHistoryWalk, SnapshotsFromStateResponses) {
    auto body = [](platform::Json extra) {
        platform::Json b = {{"git", true},
                            {"repo", true},
                            {"dirty", false},
                            {"commits", {{{"commit", id('1')}}, {{"commit", id('2')}}}}};
        for (auto& [k, v] : extra.items())
            b[k] = v;
        return CoordinatorResponse{200, b, {}};
    };
    EXPECT_EQ(NativeDeckHistorySnapshot::fromResponse(body({}))->commits,
              (std::vector<std::string>{id('1'), id('2')}));
    struct Case {
        CoordinatorResponse response;
        FailureKind failure;
    } cases[] = {
        {body({{"refused", "x"}}), FailureKind::historyUnavailable},
        {body({{"repo", false}}), FailureKind::historyUnavailable},
        {body({{"dirty", nullptr}}), FailureKind::historyUnavailable},
        {CoordinatorResponse{409, body({}).body, {}}, FailureKind::historyUnavailable},
        {body({{"commits", {{{"commit", id('1')}}, {{"commit", id('1')}}}}}),
         FailureKind::invalidSnapshot},
        {body({{"commits", {{{"c", id('1')}}}}}), FailureKind::invalidSnapshot},
        {body({{"commits", platform::Json::array()}}), FailureKind::invalidSnapshot},
    };
    for (const auto& c : cases) {
        auto made = NativeDeckHistorySnapshot::fromResponse(c.response);
        ASSERT_FALSE(made) << c.response.body.dump();
        EXPECT_EQ(made.error().kind, c.failure) << c.response.body.dump();
    }
    EXPECT_EQ(NativeDeckHistoryDirections::fromRawValue("undo"), Direction::undo);
    EXPECT_FALSE(NativeDeckHistoryDirections::fromRawValue("Undo"));
}

TEST(NativeDeckHistoryWalk, ClassifyingARevert) {
    NativeDeckHistoryPlan plan{Direction::undo, id('1'), id('0'), {}, std::nullopt};
    struct Case {
        std::string name;
        CoordinatorResponse response;
        Disposition disposition;
    } cases[] = {
        {"landed",
         {200, {{"source", "saved"}, {"historyHead", id('a')}, {"wrote", {"a"}}}, {"a"}},
         Disposition::landed},
        {"saved without a head",
         {200, {{"source", "saved"}, {"wrote", platform::Json::array()}}, {}},
         Disposition::uncertain},
        {"refused",
         {409, {{"source", "refused"}, {"detail", "why"}}, {}},
         Disposition::prewriteRefused},
        {"refused yet written",
         {409, {{"source", "refused"}, {"wrote", {"a"}}}, {}},
         Disposition::uncertain},
        {"refused with response paths",
         {409, {{"source", "refused"}}, {"a"}},
         Disposition::uncertain},
    };
    for (const auto& c : cases) {
        auto execution = NativeDeckHistoryExecution::classify(c.response, plan);
        EXPECT_EQ(execution.disposition, c.disposition) << c.name;
    }
    auto refused = NativeDeckHistoryExecution::classify(cases[2].response, plan);
    EXPECT_EQ(refused.failure, NativeDeckHistoryFailure::prewriteRefused("why"));
    auto landed = NativeDeckHistoryExecution::classify(cases[0].response, plan);
    EXPECT_EQ(landed.historyHead, id('a'));
}

class NativeDeckHistoryTransition : public testing::DeckGitServiceTest {};

TEST_F(NativeDeckHistoryTransition, UndoAndRedoOnARealDeck) {
    write("deck.html", "2");
    commitAll("h2");
    write("deck.html", "1");
    commitAll("h1");
    write("deck.html", "0");
    commitAll("h0");

    NativeDeckHistoryWalk walk;
    auto step = [&](Direction direction, const std::string& expected) {
        auto execution = service().executeWholeDeckHistoryTransition(direction, walk);
        ASSERT_EQ(execution.disposition, Disposition::landed)
            << (execution.failure ? execution.failure->description()
                                  : execution.response->body.dump());
        EXPECT_EQ(read("deck.html"), expected);
        auto readopted = NativeDeckHistorySnapshot::fromResponse(service().state());
        ASSERT_TRUE(readopted);
        EXPECT_EQ(readopted->head(), execution.historyHead);
        walk = NativeDeckHistoryWalk::afterLanded(*execution.plan, *readopted);
    };
    step(Direction::undo, "1");
    step(Direction::undo, "2");
    step(Direction::redo, "1");
    step(Direction::redo, "0");

    write("deck.html", "dirty");
    auto dirty = service().executeWholeDeckHistoryTransition(Direction::undo, walk);
    EXPECT_EQ(dirty.disposition, Disposition::prewriteRefused);
    EXPECT_EQ(dirty.failure->kind, FailureKind::workingTreeDirty);
    EXPECT_EQ(read("deck.html"), "dirty");
}

}  // namespace
}  // namespace dudodozo
