#include <gtest/gtest.h>

#include <vector>

#include "store/git/service/NativeDeckHistoryTransitionGate.h"

namespace dudodozo {
namespace {

using Direction = NativeDeckHistoryDirection;
using Kind = NativeDeckHistoryHostAction::Kind;
using FailureKind = NativeDeckHistoryFailure::Kind;
using Stage = NativeDeckHistoryStage;
using Disposition = NativeDeckHistoryStorageDisposition;

std::string id(char c) {
    return std::string(40, c);
}

NativeDeckHistoryPlan undoPlan() {
    return {Direction::undo, id('1'), id('0'), {}, std::nullopt};
}

NativeDeckHistoryExecution landed(const std::string& head) {
    NativeDeckHistoryExecution execution;
    execution.disposition = Disposition::landed;
    execution.plan = undoPlan();
    execution.historyHead = head;
    return execution;
}

// A gate with a step waiting for execution.
NativeDeckHistoryTicket toExecution(NativeDeckHistoryTransitionGate& gate) {
    auto ticket = *gate.begin(Direction::undo, 7, "deck");
    EXPECT_EQ(gate.acknowledgeFlush(ticket, true, ticket.generation, "").kind, Kind::crossBarrier);
    EXPECT_EQ(gate.acknowledgeBarrier(ticket).kind, Kind::execute);
    return ticket;
}

TEST(NativeDeckHistoryTransitionGate, ALandedStepContinuesTheWalk) {
    NativeDeckHistoryTransitionGate gate;
    auto ticket = toExecution(gate);
    EXPECT_TRUE(gate.isCurrent(ticket, Stage::executing));
    auto action = gate.resolve(ticket, landed(id('a')));
    EXPECT_EQ(action, (NativeDeckHistoryHostAction{Kind::readoptSameDeck, ticket, std::nullopt}));
    auto snapshot = NativeDeckHistorySnapshot::make({id('a'), id('0'), id('1')}, false);
    EXPECT_TRUE(gate.finishReadoption(ticket, *snapshot));
    EXPECT_EQ(gate.walk(), (NativeDeckHistoryWalk{id('1'), id('a'), {id('0')}}));
    EXPECT_FALSE(gate.pending());
    EXPECT_EQ(gate.generation(), 2);
    for (Stage stage : {Stage::awaitingFlush, Stage::awaitingBarrier, Stage::executing,
                        Stage::restoringPrewrite, Stage::awaitingReadoption}) {
        EXPECT_FALSE(gate.isCurrent(ticket, stage));
    }
    // A late duplicate of an answer of the finished step is stale.
    EXPECT_EQ(gate.resolve(ticket, landed(id('a'))).kind, Kind::stale);
}

TEST(NativeDeckHistoryTransitionGate, AnotherHeadAfterReadoptionEmptiesTheWalk) {
    NativeDeckHistoryTransitionGate gate(NativeDeckHistoryWalk{id('5'), id('6'), {id('7')}});
    auto ticket = toExecution(gate);
    gate.resolve(ticket, landed(id('a')));
    auto moved = NativeDeckHistorySnapshot::make({id('b'), id('a'), id('0')}, false);
    EXPECT_TRUE(gate.finishReadoption(ticket, *moved));
    EXPECT_EQ(gate.walk(), NativeDeckHistoryWalk{});
}

TEST(NativeDeckHistoryTransitionGate, FlushAnswers) {
    NativeDeckHistoryTransitionGate gate;
    auto ticket = *gate.begin(Direction::redo, 3, "deck");
    // Another step cannot begin meanwhile.
    auto second = gate.begin(Direction::undo, 3, "deck");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, FailureKind::transitionActive);
    EXPECT_EQ(gate.pending(), ticket);

    // An answer for another context, slug or direction is stale.
    for (auto other : {NativeDeckHistoryTicket{ticket.generation, 4, "deck", Direction::redo},
                       NativeDeckHistoryTicket{ticket.generation, 3, "other", Direction::redo},
                       NativeDeckHistoryTicket{ticket.generation, 3, "deck", Direction::undo}}) {
        EXPECT_EQ(gate.acknowledgeFlush(other, true, ticket.generation, "").kind, Kind::stale);
    }
    EXPECT_EQ(gate.acknowledgeBarrier(ticket).kind, Kind::stale);
    EXPECT_EQ(gate.abortBeforeMutation(ticket, "x").kind, Kind::stale);

    auto mismatch = gate.acknowledgeFlush(ticket, true, ticket.generation - 1, "");
    EXPECT_EQ(mismatch.kind, Kind::restoreOldRealm);
    EXPECT_EQ(mismatch.failure->description(),
              "the page did not acknowledge the exact native history producer latch");
    EXPECT_TRUE(gate.finishPrewriteRestoration(ticket));

    ticket = *gate.begin(Direction::undo, 3, "deck");
    auto refused = gate.acknowledgeFlush(ticket, false, std::nullopt, "");
    EXPECT_EQ(refused.failure,
              NativeDeckHistoryFailure::flushRefused("the active deck could not finish saving"));
    EXPECT_EQ(refused.failure->code(), "native-history-flush-refused");
}

TEST(NativeDeckHistoryTransitionGate, RefusalsBeforeTheWrite) {
    NativeDeckHistoryTransitionGate gate;
    auto ticket = toExecution(gate);
    EXPECT_EQ(gate.acknowledgeBarrier(ticket).kind, Kind::stale);  // a second barrier answer
    auto aborted = gate.abortBeforeMutation(ticket, "busy");
    EXPECT_EQ(aborted.failure, NativeDeckHistoryFailure::prewriteRefused("busy"));
    EXPECT_TRUE(gate.finishPrewriteRestoration(ticket));

    ticket = toExecution(gate);
    auto refusedExecution = NativeDeckHistoryExecution::beforeWrite(
        NativeDeckHistoryFailure::of(FailureKind::workingTreeDirty),
        NativeDeckHistoryWalk{std::nullopt, id('9'), {}});
    auto restore = gate.resolve(ticket, refusedExecution);
    EXPECT_EQ(restore.kind, Kind::restoreOldRealm);
    EXPECT_EQ(restore.failure->kind, FailureKind::workingTreeDirty);
    EXPECT_EQ(gate.walk(), (NativeDeckHistoryWalk{std::nullopt, id('9'), {}}));
    EXPECT_TRUE(gate.finishPrewriteRestoration(ticket));
    EXPECT_EQ(gate.walk(), (NativeDeckHistoryWalk{std::nullopt, id('9'), {}}));

    NativeDeckHistoryExecution bare;
    bare.disposition = Disposition::prewriteRefused;
    ticket = toExecution(gate);
    EXPECT_EQ(gate.resolve(ticket, bare).failure->description(),
              "the native history write was refused before publication");
}

TEST(NativeDeckHistoryTransitionGate, OrdinaryAdoptionMakesEveryTicketStale) {
    NativeDeckHistoryTransitionGate gate(NativeDeckHistoryWalk{id('1'), id('2'), {id('3')}});
    auto ticket = toExecution(gate);
    const auto before = gate.generation();
    gate.resetForOrdinaryAdoption();
    EXPECT_EQ(gate.generation(), before + 1);
    EXPECT_EQ(gate.walk(), NativeDeckHistoryWalk{});
    EXPECT_EQ(gate.resolve(ticket, landed(id('a'))).kind, Kind::stale);
    EXPECT_FALSE(gate.finishReadoption(ticket, std::nullopt));
}

TEST(NativeDeckHistoryTransitionHost, DrivesAStepThroughItsInterfaces) {
    std::vector<std::string> calls;
    std::optional<NativeDeckHistoryTicket> last;
    NativeDeckHistoryTransitionHost::Interfaces interfaces;
    interfaces.flush = [&](const NativeDeckHistoryTicket& t) {
        calls.push_back("flush");
        last = t;
    };
    interfaces.crossBarrier = [&](const NativeDeckHistoryTicket&) { calls.push_back("barrier"); };
    interfaces.execute = [&](const NativeDeckHistoryTicket&, const NativeDeckHistoryWalk&) {
        calls.push_back("execute");
    };
    interfaces.readoptSameDeck = [&](const NativeDeckHistoryTicket&) {
        calls.push_back("readopt");
    };
    interfaces.restoreOldRealm = [&](const NativeDeckHistoryTicket&,
                                     const NativeDeckHistoryFailure& f) {
        calls.push_back("restore " + std::string(f.code()));
    };
    interfaces.refuse = [&](const NativeDeckHistoryFailure& f) {
        calls.push_back("refuse " + std::string(f.code()));
    };
    NativeDeckHistoryTransitionHost host(interfaces);
    host.command(Direction::undo, 1, "deck");
    host.command(Direction::undo, 1, "deck");
    host.flushAnswered(*last, true, last->generation, "");
    host.barrierCrossed(*last);
    host.executed(*last, landed(id('a')));
    host.readopted(*last,
                   NativeDeckHistorySnapshot::make({id('a'), id('0'), id('1')}, false).value());
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "refuse native-history-transition-active",
                                               "barrier", "execute", "readopt"}));
    EXPECT_EQ(host.gate().walk().undoCursor, id('1'));

    calls.clear();
    host.command(Direction::redo, 1, "deck");
    host.flushAnswered(*last, false, std::nullopt, "unsaved");
    host.restored(*last);
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "restore native-history-flush-refused"}));
    EXPECT_FALSE(host.gate().pending());
}

}  // namespace
}  // namespace dudodozo
