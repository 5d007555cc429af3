#include "deckservice/server/PeriodicServerStatus.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

using Binding = PeriodicServerStatus::Binding;
using Effect = PeriodicServerStatus::Effect;
using Kind = PeriodicServerStatus::Effect::Kind;
using Stage = PeriodicServerStatus::Stage;

ServerProcessIdentity identity(const std::string& runtime = "1") {
    return {1,
            1,
            1,
            std::string(64, 'a'),
            runtime,
            1,
            std::string(64, 'b'),
            std::string(64, 'c'),
            std::string(64, 'd')};
}

Binding withAuthority(std::int64_t attempt = 3, std::int64_t acceptedAttempt = 3) {
    return {"/kit", "/kit", attempt, true, identity(), acceptedAttempt};
}

Binding withoutAuthority() {
    return {std::nullopt, "/kit", 3, false, std::nullopt, std::nullopt};
}

ServerProbeResult verified(const std::string& runtime = "1") {
    return ServerProbeResult::verified({}, identity(runtime), {});
}

TEST(PeriodicServerStatus, KeepsOneProbePerBindingInFlight) {
    PeriodicServerStatus status;
    auto first = status.begin(withAuthority());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stage, Stage::initial);
    EXPECT_EQ(status.begin(withAuthority()), std::nullopt);
    // Another binding replaces the pending probe, whose answer then goes stale.
    auto second = status.begin(withoutAuthority());
    ASSERT_TRUE(second);
    EXPECT_GT(second->generation, first->generation);
    EXPECT_EQ(status.complete(*first, withAuthority(), verified()), std::nullopt);
    EXPECT_EQ(status.complete(*second, withoutAuthority(), verified()), (Effect{Kind::waiting}));
    EXPECT_EQ(status.pending(), std::nullopt);
}

TEST(PeriodicServerStatus, StaleAnswersCompleteToNothing) {
    PeriodicServerStatus status;
    auto ticket = status.begin(withAuthority());
    status.invalidate();
    EXPECT_EQ(status.complete(*ticket, withAuthority(), verified()), std::nullopt);

    ticket = status.begin(withAuthority());
    status.setSleeping(true);
    EXPECT_EQ(status.begin(withAuthority()), std::nullopt);
    status.setSleeping(false);
    EXPECT_EQ(status.complete(*ticket, withAuthority(), verified()), std::nullopt);

    // The application's state moved while the probe ran.
    ticket = status.begin(withAuthority());
    EXPECT_EQ(status.complete(*ticket, withAuthority(4, 3), verified()), std::nullopt);
    EXPECT_EQ(status.pending(), std::nullopt);

    // Discarding another ticket leaves the pending one alone.
    ticket = status.begin(withAuthority());
    status.discard(
        PeriodicServerStatus::Ticket{ticket->generation + 7, ticket->binding, Stage::initial});
    EXPECT_EQ(status.pending(), ticket);
    status.discard(*ticket);
    EXPECT_EQ(status.pending(), std::nullopt);
}

TEST(PeriodicServerStatus, AServerReliedOnMustMissTwoProbesBeforeItIsRevoked) {
    PeriodicServerStatus status;
    auto ticket = status.begin(withAuthority());
    auto effect = status.complete(*ticket, withAuthority(), ServerProbeResult::unreachable());
    ASSERT_TRUE(effect);
    ASSERT_EQ(effect->kind, Kind::confirm);
    ASSERT_TRUE(effect->ticket);
    EXPECT_EQ(effect->ticket->stage, Stage::confirmation);
    EXPECT_EQ(status.pending(), effect->ticket);
    EXPECT_EQ(status.complete(*effect->ticket, withAuthority(), ServerProbeResult::unreachable()),
              (Effect{Kind::unavailable, std::nullopt, true}));

    // A verified answer to the confirmation probe clears the doubt.
    ticket = status.begin(withAuthority());
    effect = status.complete(*ticket, withAuthority(), ServerProbeResult::unreachable());
    EXPECT_EQ(status.complete(*effect->ticket, withAuthority(), verified()),
              (Effect{Kind::checked}));

    // Without authority one miss is enough, and nothing is revoked.
    ticket = status.begin(withoutAuthority());
    EXPECT_EQ(status.complete(*ticket, withoutAuthority(), ServerProbeResult::unreachable()),
              (Effect{Kind::unavailable, std::nullopt, false}));
}

TEST(PeriodicServerStatus, MapsEveryAnswerToItsEffect) {
    const auto refusal = ServerIdentityRefusal::malformedPing("x");
    struct Case {
        const char* name;
        Binding binding;
        ServerProbeResult result;
        Effect effect;
    };
    const Case cases[] = {
        {"refused with authority",
         withAuthority(),
         ServerProbeResult::refused(refusal),
         {Kind::refused, std::nullopt, true, refusal}},
        {"refused without",
         withoutAuthority(),
         ServerProbeResult::refused(refusal),
         {Kind::refused, std::nullopt, false, refusal}},
        {"verified, accepted now", withAuthority(), verified(), {Kind::checked}},
        {"verified, accepted earlier", withAuthority(3, 2), verified(), {Kind::waiting}},
        {"verified, another identity", withAuthority(), verified("2"), {Kind::waiting}},
        {"verified without authority", withoutAuthority(), verified(), {Kind::waiting}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeriodicServerStatus status;
        auto ticket = status.begin(c.binding);
        EXPECT_EQ(status.complete(*ticket, c.binding, c.result), c.effect);
    }
}

}  // namespace
}  // namespace dudodozo
