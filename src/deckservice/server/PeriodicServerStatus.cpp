#include "deckservice/server/PeriodicServerStatus.h"

namespace dudodozo {

void PeriodicServerStatus::invalidate() {
    ++generation_;
    pending_.reset();
}

void PeriodicServerStatus::setSleeping(bool sleeping) {
    sleeping_ = sleeping;
    invalidate();
}

std::optional<PeriodicServerStatus::Ticket> PeriodicServerStatus::begin(const Binding& binding) {
    if (sleeping_) return std::nullopt;
    if (pending_) {
        if (pending_->binding == binding) return std::nullopt;
        invalidate();
    }
    ++generation_;
    pending_ = Ticket{generation_, binding, Stage::initial};
    return pending_;
}

void PeriodicServerStatus::discard(const Ticket& ticket) {
    if (pending_ == ticket) invalidate();
}

std::optional<PeriodicServerStatus::Effect> PeriodicServerStatus::complete(
    const Ticket& ticket, const Binding& current, const ServerProbeResult& result) {
    if (sleeping_ || pending_ != ticket) return std::nullopt;
    if (ticket.binding != current) {
        invalidate();
        return std::nullopt;
    }
    pending_.reset();
    using Kind = Effect::Kind;
    switch (result.kind) {
        case ServerProbeResult::Kind::refused:
            return Effect{Kind::refused, std::nullopt, current.authority, result.refusal};
        case ServerProbeResult::Kind::unreachable:
            if (ticket.stage == Stage::confirmation || !current.authority)
                return Effect{Kind::unavailable, std::nullopt, current.authority, std::nullopt};
            ++generation_;
            pending_ = Ticket{generation_, ticket.binding, Stage::confirmation};
            return Effect{Kind::confirm, pending_, false, std::nullopt};
        case ServerProbeResult::Kind::verified:
            if (current.authority && current.acceptedIdentity == result.identity &&
                current.acceptedAttempt == current.attempt)
                return Effect{Kind::checked, std::nullopt, false, std::nullopt};
            return Effect{Kind::waiting, std::nullopt, false, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace dudodozo
