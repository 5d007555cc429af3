// PeriodicServerStatus: the small state machine between the five-second status poll and the
// server ping. It keeps at most one probe in flight, drops answers that went stale (by ticket,
// never by time), asks for a second, confirming probe before a server the application relies on
// is declared unavailable, and pauses while the computer sleeps. It decides; the application acts.
//
// A plain value used on the main thread only; it has no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "deckservice/server/ServerProcessIdentity.h"

namespace dudodozo {

struct PeriodicServerStatus {
    // What a probe is about, built from the application's state when it asks.
    struct Binding {
        std::optional<std::string> selectedRoot{};
        std::string root{};  // the toolkit root probed
        std::int64_t attempt = 0;
        // The application verified this server and relies on it.
        bool authority = false;
        std::optional<ServerProcessIdentity> acceptedIdentity{};  // when authority
        std::optional<std::int64_t> acceptedAttempt{};            // when authority
        bool operator==(const Binding&) const = default;
    };

    enum class Stage { initial, confirmation };

    struct Ticket {
        std::int64_t generation = 0;
        Binding binding{};
        Stage stage = Stage::initial;
        bool operator==(const Ticket&) const = default;
    };

    // What the application must do with a completed probe.
    struct Effect {
        enum class Kind {
            confirm,      // probe again at once with `ticket`
            unavailable,  // the server did not answer; revoke it when `revoke`
            refused,      // the toolkit or the server was refused; refuse it when `revoke`
            checked,      // the verified server, in the current attempt
            waiting,      // a correct answer the application has not accepted (in this attempt)
        };
        Kind kind = Kind::waiting;
        std::optional<Ticket> ticket{};                  // confirm
        bool revoke = false;                             // unavailable, refused
        std::optional<ServerIdentityRefusal> refusal{};  // refused
        bool operator==(const Effect&) const = default;
    };

    PeriodicServerStatus() = default;
    PeriodicServerStatus(std::optional<Ticket> pending, bool sleeping)
        : pending_(std::move(pending)), sleeping_(sleeping) {}

    const std::optional<Ticket>& pending() const { return pending_; }
    bool sleeping() const { return sleeping_; }

    // Drops the pending probe: its answer will complete to nothing.
    void invalidate();
    void setSleeping(bool sleeping);
    // A new probe's ticket, or nothing while sleeping or while a probe for the same binding is
    // out (a probe for another binding is dropped in favour of the new one).
    std::optional<Ticket> begin(const Binding& binding);
    // Abandons the probe the ticket names, when it is the pending one.
    void discard(const Ticket& ticket);
    // The effect of a finished probe, given the binding as the application sees it now; nothing
    // when the answer is stale.
    std::optional<Effect> complete(const Ticket& ticket, const Binding& current,
                                   const ServerProbeResult& result);

  private:
    std::int64_t generation_ = 0;
    std::optional<Ticket> pending_;
    bool sleeping_ = false;
};

}  // namespace dudodozo
