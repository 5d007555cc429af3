#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "deckservice/server/Server.h"
#include "deckservice/server/ServerKitFixture.h"
#include "deckservice/server/ServerTestSupport.h"
#include "platform/Crypto.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using namespace std::chrono_literals;
using Result = Server::StaleRetirementResult;
using testing::TempDir;

// Two builds of the toolkit: the one the application selected (B) and an older one (A) whose
// server still holds the port.
class RetirementFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        registry = (home / "registry.json").string();
        testing::writeText(registry, "{}");
        selected = testing::writeServerKit((home / "kitB").string(), spec("2"));
        older = testing::writeServerKit((home / "kitA").string(), spec("1"));
        port = testing::freePort();
        server = Server::create({std::to_string(port), registry, selected.compiled});
    }

    static testing::ServerKitSpec spec(const std::string& version) {
        testing::ServerKitSpec s;
        s.templateVersion = version;
        return s;
    }

    // Starts the older build's server; its token file is the one beside `peerRegistry`.
    void startOlder(const std::string& behaviour = "", bool managed = false,
                    std::optional<std::string> peerRegistry = std::nullopt) {
        peer.emplace(testing::startPeer({.kitRoot = older.root,
                                         .port = port,
                                         .registryPath = peerRegistry.value_or(registry),
                                         .logPath = peerLog(),
                                         .managed = managed,
                                         .behaviour = behaviour}));
    }

    std::string peerLog() const { return (home / "peer.log").string(); }

    ServerIdentityRefusal incompatibility() {
        auto result = testing::awaitMain<ServerProbeResult>(
            [&](auto done) { server->ping(selected.root, 2, done); });
        EXPECT_TRUE(result && result->kind == ServerProbeResult::Kind::refused);
        if (!result || !result->refusal) return {};
        EXPECT_EQ(result->refusal->code(), "server-identity-mismatch");
        return *result->refusal;
    }

    Result retire(
        const ServerIdentityRefusal& refusal,
        std::function<bool()> isCurrent = [] { return true; }) {
        auto result = testing::awaitMain<Result>([&](auto done) {
            server->retireIncompatible(refusal, selected.root, isCurrent, done);
        });
        return result.value_or(Result::refused("no answer"));
    }

    void TearDown() override {
        if (peer) (void)peer->terminateGroup();
        if (server->ownsChild()) {
            ::kill(server->childPid(), SIGKILL);
            testing::pumpUntil([&] { return !server->ownsChild(); });
        }
    }

    TempDir home;
    std::string registry;
    testing::ServerKit selected;
    testing::ServerKit older;
    int port = 0;
    std::shared_ptr<Server> server;
    std::optional<platform::ChildProcess> peer;
};

TEST_F(RetirementFixture, AnOrphanHoldingTheSameTokenRetiresAndFreesThePort) {
    startOlder();
    auto refusal = incompatibility();
    ASSERT_EQ(refusal.kind, ServerIdentityRefusal::Kind::incompatible);
    EXPECT_EQ(retire(refusal), Result::requested());
    EXPECT_EQ(peer->wait(), platform::ExitStatus::exitedWith(0));
    EXPECT_TRUE(testing::awaitMain<bool>([&](auto done) {
                    server->controlListenerClosed(done);
                }).value_or(false));
    // The port is free for this build's own server.
    ASSERT_TRUE(server->spawn(selected.root));
    ServerProbeResult result;
    for (int i = 0; i < 100 && result.kind == ServerProbeResult::Kind::unreachable; ++i) {
        result = testing::awaitMain<ServerProbeResult>([&](auto done) {
                     server->ping(selected.root, 1, done);
                 }).value_or(ServerProbeResult{});
        if (result.kind == ServerProbeResult::Kind::unreachable) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(result.kind, ServerProbeResult::Kind::verified);
}

TEST_F(RetirementFixture, AProofMadeWithAnotherTokenIsRefusedAndNothingIsPosted) {
    // The older server keeps its token beside another registry; the application has its own.
    const std::string otherRegistry = (home / "other-registry.json").string();
    testing::writeText(otherRegistry, "{}");
    testing::writeText(registry + ".token", "application-token\n");
    startOlder("", false, otherRegistry);
    auto refusal = incompatibility();
    EXPECT_EQ(retire(refusal), Result::refused("peer-authentication-failed"));
    const std::string log = testing::readText(peerLog());
    EXPECT_NE(log.find("GET /connection/retirement-proof"), std::string::npos) << log;
    EXPECT_EQ(log.find("POST /connection/retire"), std::string::npos) << log;
    EXPECT_FALSE(peer->tryWait().value_or(std::nullopt).has_value());
}

TEST_F(RetirementFixture, ARetirementAnsweredWithoutAcceptanceIsRefusedOrUncertain) {
    startOlder("retire-200");
    EXPECT_EQ(retire(incompatibility()), Result::refused("retirement-refused"));
    (void)peer->terminateGroup();
    peer.reset();
    startOlder("retire-drop");
    EXPECT_EQ(retire(incompatibility()), Result::uncertain());
}

TEST_F(RetirementFixture, RefusesWithoutAnExchangeItCannotHave) {
    const auto incompatible = ServerIdentityRefusal::incompatible(
        *ServerIdentityHandshake::selectedIdentity(selected.root, selected.compiled),
        *ServerIdentityHandshake::selectedIdentity(older.root, older.compiled));
    EXPECT_EQ(retire(ServerIdentityRefusal::malformedPing("x")),
              Result::refused("stale-or-not-incompatible"));
    EXPECT_EQ(retire(ServerIdentityRefusal::selectedKit("a", "b")),
              Result::refused("stale-or-not-incompatible"));
    EXPECT_EQ(retire(incompatible, [] { return false; }),
              Result::refused("stale-or-not-incompatible"));

    // No token file yet: nothing to prove with.
    EXPECT_EQ(retire(incompatible), Result::refused("local-master-unavailable"));
    testing::writeText(registry + ".token", "  \n");
    EXPECT_EQ(retire(incompatible), Result::refused("local-master-unavailable"));

    testing::writeText(registry + ".token", "token\n");
    auto changed = incompatible;
    changed.expected.runtimeVersion = "elsewhere";
    EXPECT_EQ(retire(changed), Result::refused("selected-identity-changed"));
    // Nothing answers on the port.
    EXPECT_EQ(retire(incompatible), Result::refused("fresh-peer-or-protocol-unavailable"));
}

TEST_F(RetirementFixture, AServerThatIsNotAnOrphanOrHasChangedIsNotRetired) {
    startOlder("", true);
    auto refusal = incompatibility();
    EXPECT_EQ(retire(refusal), Result::refused("fresh-peer-or-protocol-unavailable"));
    (void)peer->terminateGroup();
    peer.reset();

    startOlder();
    // The incompatibility seen earlier names another running build.
    auto stale = refusal;
    stale.running.releaseSequence += 1;
    EXPECT_EQ(retire(stale), Result::refused("fresh-peer-or-protocol-unavailable"));
    // The caller gives up between the proof and the request that changes anything.
    int asked = 0;
    EXPECT_EQ(retire(refusal, [&] { return ++asked == 1; }),
              Result::refused("startup-owner-revoked"));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(testing::readText(peerLog()).find("POST /connection/retire"), std::string::npos);
}

TEST_F(RetirementFixture, AnOwnedChildIsStoppedInsteadOfAsked) {
    ASSERT_TRUE(server->spawn(older.root));
    ASSERT_TRUE(testing::waitForListener(port));
    auto refusal = incompatibility();
    EXPECT_EQ(retire(refusal), Result::requested());
    EXPECT_FALSE(server->ownsChild());
    EXPECT_EQ(testing::readText(Server::logPath()).find("/connection/"), std::string::npos);
}

TEST(ServerRetirementMessage, CoversEveryFieldWithItsLength) {
    ServerProcessIdentity identity{1, 1, 2, "s", "0.9", 12, "r", "p", "m"};
    EXPECT_EQ(
        platform::toString(Server::retirementMessage("proof", "C", "P", "I", "orphan", identity)),
        "dudodozo.connection-retirement.v1\nproof\nC\nP\nI\norphan\n"
        "1:11:11:21:s3:0.92:121:r1:p1:m");
    // One character more in any field changes the message.
    auto changed = identity;
    changed.releaseID = "rr";
    EXPECT_NE(Server::retirementMessage("proof", "C", "P", "I", "orphan", identity),
              Server::retirementMessage("proof", "C", "P", "I", "orphan", changed));

    const std::string good(64, 'a');
    EXPECT_EQ(Server::retirementMACBytes(good), platform::Bytes(32, 0xaa));
    for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                            std::string(62, 'a') + "zz", std::string()})
        EXPECT_EQ(Server::retirementMACBytes(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace dudodozo
