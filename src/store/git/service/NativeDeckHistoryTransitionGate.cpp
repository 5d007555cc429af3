#include "store/git/service/NativeDeckHistoryTransitionGate.h"

#include "platform/Contract.h"
#include "platform/Dispatch.h"

namespace dudodozo {

using Action = NativeDeckHistoryHostAction;
using Stage = NativeDeckHistoryStage;
using Ticket = NativeDeckHistoryTicket;

bool NativeDeckHistoryTransitionGate::matches(const Ticket& ticket) const {
    return pending_ && *pending_ == ticket;
}

bool NativeDeckHistoryTransitionGate::isCurrent(const Ticket& ticket, Stage stage) const {
    return matches(ticket) && stage_ == stage;
}

std::expected<Ticket, NativeDeckHistoryFailure> NativeDeckHistoryTransitionGate::begin(
    NativeDeckHistoryDirection direction, std::int64_t contextEpoch, const std::string& slug) {
    if (pending_ || stage_) {
        return std::unexpected(
            NativeDeckHistoryFailure::of(NativeDeckHistoryFailure::Kind::transitionActive));
    }
    ++generation_;
    pending_ = Ticket{generation_, contextEpoch, slug, direction};
    stage_ = Stage::awaitingFlush;
    landedPlan_.reset();
    landedHistoryHead_.reset();
    return *pending_;
}

Action NativeDeckHistoryTransitionGate::restore(const Ticket& ticket,
                                                NativeDeckHistoryFailure failure) {
    stage_ = Stage::restoringPrewrite;
    return {Action::Kind::restoreOldRealm, ticket, std::move(failure)};
}

Action NativeDeckHistoryTransitionGate::acknowledgeFlush(const Ticket& ticket, bool safe,
                                                         std::optional<std::int64_t> latched,
                                                         const std::string& detail) {
    if (!isCurrent(ticket, Stage::awaitingFlush)) return Action::stale();
    if (!safe) {
        return restore(ticket,
                       NativeDeckHistoryFailure::flushRefused(
                           detail.empty() ? "the active deck could not finish saving" : detail));
    }
    if (latched != ticket.generation) {
        return restore(ticket, NativeDeckHistoryFailure::of(
                                   NativeDeckHistoryFailure::Kind::producerLatchMismatch));
    }
    stage_ = Stage::awaitingBarrier;
    return {Action::Kind::crossBarrier, ticket, std::nullopt};
}

Action NativeDeckHistoryTransitionGate::acknowledgeBarrier(const Ticket& ticket) {
    if (!isCurrent(ticket, Stage::awaitingBarrier)) return Action::stale();
    stage_ = Stage::executing;
    return {Action::Kind::execute, ticket, std::nullopt};
}

Action NativeDeckHistoryTransitionGate::abortBeforeMutation(const Ticket& ticket,
                                                            const std::string& detail) {
    if (!isCurrent(ticket, Stage::awaitingBarrier) && !isCurrent(ticket, Stage::executing)) {
        return Action::stale();
    }
    return restore(ticket, NativeDeckHistoryFailure::prewriteRefused(detail));
}

Action NativeDeckHistoryTransitionGate::resolve(const Ticket& ticket,
                                                const NativeDeckHistoryExecution& execution) {
    if (!isCurrent(ticket, Stage::executing)) return Action::stale();
    switch (execution.disposition) {
        case NativeDeckHistoryStorageDisposition::prewriteRefused:
            walk_ = execution.normalizedWalk;
            return restore(ticket,
                           execution.failure.value_or(NativeDeckHistoryFailure::prewriteRefused(
                               "the native history write was refused before publication")));
        case NativeDeckHistoryStorageDisposition::landed:
            landedPlan_ = execution.plan;
            landedHistoryHead_ = execution.historyHead;
            break;
        case NativeDeckHistoryStorageDisposition::uncertain:
            landedPlan_.reset();
            landedHistoryHead_.reset();
            break;
    }
    stage_ = Stage::awaitingReadoption;
    return {Action::Kind::readoptSameDeck, ticket, std::nullopt};
}

void NativeDeckHistoryTransitionGate::endStep() {
    ++generation_;
    pending_.reset();
    stage_.reset();
    landedPlan_.reset();
    landedHistoryHead_.reset();
}

bool NativeDeckHistoryTransitionGate::finishReadoption(
    const Ticket& ticket, const std::optional<NativeDeckHistorySnapshot>& snapshot) {
    if (!isCurrent(ticket, Stage::awaitingReadoption)) return false;
    // Only a clean deck at exactly the head the step produced continues the walk.
    if (landedPlan_ && landedHistoryHead_ && snapshot && !snapshot->dirty &&
        !snapshot->commits.empty() && snapshot->head() == landedHistoryHead_) {
        walk_ = NativeDeckHistoryWalk::afterLanded(*landedPlan_, *snapshot);
    } else {
        walk_.reset();
    }
    endStep();
    return true;
}

bool NativeDeckHistoryTransitionGate::finishPrewriteRestoration(const Ticket& ticket) {
    if (!isCurrent(ticket, Stage::restoringPrewrite)) return false;
    endStep();
    return true;
}

void NativeDeckHistoryTransitionGate::resetForOrdinaryAdoption() {
    endStep();
    walk_.reset();
}

void NativeDeckHistoryTransitionHost::requireMainThread() {
    if constexpr (platform::kContractsChecked) {
        if (!platform::MainQueue::isMainThread()) {
            platform::contractBroken("the history gate used off the main thread",
                                     std::source_location::current());
        }
    }
}

void NativeDeckHistoryTransitionHost::perform(const Action& action) {
    switch (action.kind) {
        case Action::Kind::crossBarrier:
            if (interfaces_.crossBarrier) interfaces_.crossBarrier(*action.ticket);
            break;
        case Action::Kind::execute:
            if (interfaces_.execute) interfaces_.execute(*action.ticket, gate_.walk());
            break;
        case Action::Kind::restoreOldRealm:
            if (interfaces_.restoreOldRealm) {
                interfaces_.restoreOldRealm(*action.ticket, *action.failure);
            }
            break;
        case Action::Kind::readoptSameDeck:
            if (interfaces_.readoptSameDeck) interfaces_.readoptSameDeck(*action.ticket);
            break;
        case Action::Kind::stale:
            break;
    }
}

void NativeDeckHistoryTransitionHost::command(NativeDeckHistoryDirection direction,
                                              std::int64_t contextEpoch, const std::string& slug) {
    requireMainThread();
    auto ticket = gate_.begin(direction, contextEpoch, slug);
    if (!ticket) {
        if (interfaces_.refuse) interfaces_.refuse(ticket.error());
        return;
    }
    if (interfaces_.flush) interfaces_.flush(*ticket);
}

void NativeDeckHistoryTransitionHost::flushAnswered(const Ticket& ticket, bool safe,
                                                    std::optional<std::int64_t> latchedGeneration,
                                                    const std::string& detail) {
    requireMainThread();
    perform(gate_.acknowledgeFlush(ticket, safe, latchedGeneration, detail));
}

void NativeDeckHistoryTransitionHost::barrierCrossed(const Ticket& ticket) {
    requireMainThread();
    perform(gate_.acknowledgeBarrier(ticket));
}

void NativeDeckHistoryTransitionHost::executed(const Ticket& ticket,
                                               const NativeDeckHistoryExecution& execution) {
    requireMainThread();
    perform(gate_.resolve(ticket, execution));
}

void NativeDeckHistoryTransitionHost::aborted(const Ticket& ticket, const std::string& detail) {
    requireMainThread();
    perform(gate_.abortBeforeMutation(ticket, detail));
}

void NativeDeckHistoryTransitionHost::readopted(
    const Ticket& ticket, const std::optional<NativeDeckHistorySnapshot>& snapshot) {
    requireMainThread();
    gate_.finishReadoption(ticket, snapshot);
}

void NativeDeckHistoryTransitionHost::restored(const Ticket& ticket) {
    requireMainThread();
    gate_.finishPrewriteRestoration(ticket);
}

void NativeDeckHistoryTransitionHost::ordinaryAdoption() {
    requireMainThread();
    gate_.resetForOrdinaryAdoption();
}

}  // namespace dudodozo
