#include "store/deck/DeckSessionAuthority.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using Kind = DeckSessionLeaseFailure::Kind;
using testing::ScopedEnv;
using testing::TempDir;

struct Context {
    int epoch = 0;
    std::string slug;
    bool operator==(const Context&) const = default;
};
using Authority = DeckSessionAuthority<Context>;
using Lifetime = DeckSessionLifetime<Context>;

struct AuthorityFixture {
    TempDir dir{"authority"};
    ScopedEnv env{"DUDODOZO_SESSION_LEASE_ROOT", (dir / "leases").string()};
    Context a{1, "a"};
    Context b{2, "b"};
    AuthorityFixture() {
        stdfs::create_directory(dir / "a");
        stdfs::create_directory(dir / "b");
    }
    std::shared_ptr<DeckSessionLease> lease(const std::string& name) {
        auto held = DeckSessionLease::acquire((dir / name).string());
        EXPECT_TRUE(held) << held.error().description();
        return held ? *held : nullptr;
    }
    bool stage(Authority& authority, const Context& context, const std::string& name) {
        auto held = lease(name);
        return authority.stage(held, context, held->root().canonicalRoot,
                               held->root().canonicalPathSHA256);
    }
    // Moves another file over the lease's lock file.
    void replaceLock(const std::shared_ptr<DeckSessionLease>& lease) {
        testing::writeText(dir / "impostor", "");
        stdfs::rename(dir / "impostor", lease->lockPath());
    }
};

TEST(DeckSessionAuthority, StagesActivatesAndValidates) {
    AuthorityFixture f;
    Authority authority;
    auto lease = f.lease("a");
    const auto root = lease->root();
    EXPECT_FALSE(authority.stage(lease, f.a, root.canonicalRoot, std::string(64, '0')));
    ASSERT_TRUE(authority.stage(lease, f.a, root.canonicalRoot, root.canonicalPathSHA256));
    EXPECT_TRUE(authority.ownsPending(f.a));
    EXPECT_FALSE(authority.ownsPending(f.b));
    EXPECT_TRUE(authority.validatePending(f.a, root.canonicalRoot, root.canonicalPathSHA256));
    auto pending = authority.capturePendingLifetime(f.a);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->validatePending());
    EXPECT_EQ(pending->validateCurrent().error().kind, Kind::lockPathReplaced);
    EXPECT_FALSE(authority.captureActiveLifetime(f.a));

    ASSERT_TRUE(authority.activate(f.a));
    EXPECT_FALSE(authority.pendingContext());
    EXPECT_TRUE(authority.validate(f.a, root.canonicalRoot, root.canonicalPathSHA256));
    EXPECT_FALSE(authority.validate(f.a, "/elsewhere", root.canonicalPathSHA256));
    EXPECT_FALSE(authority.validate(f.b, root.canonicalRoot, root.canonicalPathSHA256));
    auto active = authority.captureActiveLifetime(f.a);
    ASSERT_EQ(active, pending);
    EXPECT_TRUE(active->validateCurrent());

    // Staging while a deck is active fails: the active deck must be retired first.
    EXPECT_FALSE(f.stage(authority, f.b, "b"));
}

TEST(DeckSessionAuthority, ActivationAfterTheLockWasReplacedLeavesTheSlotStaged) {
    AuthorityFixture f;
    Authority authority;
    auto lease = f.lease("a");
    ASSERT_TRUE(authority.stage(lease, f.a, lease->root().canonicalRoot,
                                lease->root().canonicalPathSHA256));
    f.replaceLock(lease);
    EXPECT_FALSE(authority.activate(f.a));
    EXPECT_TRUE(authority.ownsPending(f.a));
    auto reservation = authority.prepareActivationReservation(f.a);
    ASSERT_FALSE(reservation);
    EXPECT_EQ(reservation.error().kind, Kind::lockPathReplaced);
    authority.cancelPending(f.a);
    EXPECT_FALSE(authority.pendingContext());
    EXPECT_TRUE(lease->isReleased());
}

TEST(DeckSessionAuthority, ReservedActivationCommitsExactlyTheReservedLifetime) {
    AuthorityFixture f;
    Authority authority;
    ASSERT_TRUE(f.stage(authority, f.a, "a"));
    EXPECT_FALSE(authority.prepareActivationReservation(f.b));
    auto reservation = authority.prepareActivationReservation(f.a);
    ASSERT_TRUE(reservation);
    auto staged = authority.pendingLifetime();

    // Withdrawn and staged again: the old reservation names a lifetime that is gone.
    EXPECT_FALSE(authority.cancelPending(std::make_shared<Lifetime>(f.a, f.lease("b"))));
    ASSERT_TRUE(authority.cancelPending(staged));
    EXPECT_EQ(staged->state(), Lifetime::State::revoked);
    ASSERT_TRUE(f.stage(authority, f.a, "a"));
    EXPECT_FALSE(authority.activateReserved(*reservation));
    EXPECT_TRUE(authority.ownsPending(f.a));

    auto fresh = authority.prepareActivationReservation(f.a);
    ASSERT_TRUE(fresh);
    auto lifetime = (*fresh)->owner();
    ASSERT_TRUE(authority.activateReserved(*fresh));
    EXPECT_EQ(lifetime->state(), Lifetime::State::active);
    EXPECT_EQ(authority.activeLifetime(), lifetime);
    // Nothing is pending any more.
    EXPECT_FALSE(authority.activateReserved(*fresh));
}

TEST(DeckSessionAuthority, RetirementRevokesAtOnceAndReleasesAfterBothDrains) {
    for (bool coordinatorFirst : {true, false}) {
        SCOPED_TRACE(coordinatorFirst ? "coordinator first" : "exchange first");
        AuthorityFixture f;
        Authority authority;
        ASSERT_TRUE(f.stage(authority, f.a, "a"));
        ASSERT_TRUE(authority.activate(f.a));
        auto lifetime = authority.captureActiveLifetime(f.a);
        auto lease = authority.activeLease();

        EXPECT_FALSE(authority.beginRetirement(f.b));
        EXPECT_TRUE(authority.activeContext());
        auto retirement = authority.beginRetirement(f.a);
        ASSERT_TRUE(retirement);
        EXPECT_FALSE(authority.activeContext());
        EXPECT_FALSE(authority.pendingContext());
        // Work captured before the retirement is stale, although the lease is still held.
        EXPECT_FALSE(lease->isReleased());
        auto stale = lifetime->validateCurrent();
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error().code(), "deck-session-lock-replaced");

        if (coordinatorFirst) {
            retirement->coordinatorDrained();
        } else {
            retirement->exchangeDrained();
        }
        EXPECT_FALSE(retirement->isFinished());
        EXPECT_FALSE(lease->isReleased());
        if (coordinatorFirst) {
            retirement->exchangeDrained();
        } else {
            retirement->coordinatorDrained();
        }
        EXPECT_TRUE(retirement->isFinished());
        EXPECT_TRUE(lease->isReleased());
        retirement->coordinatorDrained();
        EXPECT_TRUE(retirement->isFinished());
        // The deck is free for the next session.
        EXPECT_TRUE(f.stage(authority, f.a, "a"));
    }
}

TEST(DeckSessionAuthority, AcknowledgementsFromTwoThreadsReleaseOnce) {
    AuthorityFixture f;
    for (int round = 0; round < 20; ++round) {
        Authority authority;
        ASSERT_TRUE(f.stage(authority, f.a, "a"));
        auto lease = authority.pendingLease();
        auto retirement = authority.beginRetirement(f.a);
        ASSERT_TRUE(retirement);
        std::thread coordinator([&] { retirement->coordinatorDrained(); });
        std::thread exchange([&] { retirement->exchangeDrained(); });
        coordinator.join();
        exchange.join();
        EXPECT_TRUE(retirement->isFinished());
        EXPECT_TRUE(lease->isReleased());
    }
}

TEST(DeckSessionAuthority, HandoffReleasesOnlyAnActiveSession) {
    AuthorityFixture f;
    Authority authority;
    EXPECT_TRUE(authority.retireForHandoff(std::nullopt));
    ASSERT_TRUE(f.stage(authority, f.a, "a"));
    auto staged = authority.pendingLease();
    EXPECT_FALSE(authority.retireForHandoff(f.a));
    EXPECT_FALSE(authority.retireForHandoff(std::nullopt));
    EXPECT_FALSE(staged->isReleased());

    ASSERT_TRUE(authority.activate(f.a));
    auto lifetime = authority.activeLifetime();
    EXPECT_FALSE(authority.retireForHandoff(std::nullopt));
    EXPECT_FALSE(authority.retireForHandoff(f.b));
    EXPECT_TRUE(authority.retireForHandoff(f.a));
    EXPECT_TRUE(staged->isReleased());
    EXPECT_EQ(lifetime->state(), Lifetime::State::revoked);
    EXPECT_TRUE(authority.retireForHandoff(std::nullopt));
}

TEST(DeckSessionRetirementGate, OneContextAtATime) {
    DeckSessionRetirementGate<Context> gate;
    const Context a{1, "a"}, b{2, "b"};
    EXPECT_TRUE(gate.begin(a, false));
    EXPECT_FALSE(gate.begin(b, false));
    EXPECT_TRUE(gate.begin(a, true));  // the flag is or-ed in
    EXPECT_FALSE(gate.passBarrier(a));
    EXPECT_FALSE(gate.finish(a));
    EXPECT_FALSE(gate.finishAuxiliaryWork(b));
    EXPECT_TRUE(gate.finishAuxiliaryWork(a));
    EXPECT_TRUE(gate.canRelease(a));
    EXPECT_TRUE(gate.finish(a));
    EXPECT_FALSE(gate.pendingContext);
    EXPECT_TRUE(gate.begin(b, false));
}

}  // namespace
}  // namespace dudodozo
