#include "deckservice/server/ServerConnection.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "deckservice/server/ServerKitFixture.h"
#include "deckservice/server/ServerTestSupport.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace Text = ServerConnectionText;

// The delegate's side as the connection sees it: recorded, with a clock the test moves.
struct FakeDelegate {
    bool quitting = false;
    bool quitAttempt = false;
    bool recoveryPending = false;
    bool recoveryNotice = false;
    std::string kitRoot;
    std::optional<std::string> current;
    std::vector<std::string> shown;
    std::vector<std::vector<std::string>> loaded;
    std::vector<std::string> quitDetails;
    std::vector<ServerStatusIndicator> indicators;
    int refreshes = 0;
    int retired = 0;
    std::chrono::seconds advanced{0};
    platform::Clock::MonotonicInstant epoch = platform::Clock::monotonicNow();

    ServerConnectionHost host() {
        ServerConnectionHost h;
        h.quitting = [this] { return quitting; };
        h.combinedQuitAttemptExists = [this] { return quitAttempt; };
        h.combinedQuitChildExited = [this](const std::string& d) { quitDetails.push_back(d); };
        h.unpublishedConnectionRecoveryPending = [this] { return recoveryPending; };
        h.connectionRecoveryNoticePending = [this] { return recoveryNotice; };
        h.clearConnectionRecoveryNotice = [this] { recoveryNotice = false; };
        h.resolveKitRoot = [this] { return kitRoot; };
        h.retireUnverifiedDeckContent = [this] { ++retired; };
        h.showStatusText = [this](const std::string& t) { shown.push_back(t); };
        h.refreshDecks = [this] { ++refreshes; };
        h.decksLoaded = [this](const std::vector<std::string>& d) { loaded.push_back(d); };
        h.currentDeck = [this] { return current; };
        h.deckDisplayName = [](const std::string& slug) { return "Deck " + slug; };
        h.statusIndicatorChanged = [this](const ServerStatusIndicator& i) {
            indicators.push_back(i);
        };
        // Real time runs too, so that a real server's start can be awaited; the test adds to it.
        h.now = [this] { return platform::Clock::monotonicNow() + advanced; };
        return h;
    }

    bool showed(const std::string& text) const {
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    }
};

bool logged(const std::string& line) {
    auto lines = platform::log::captured();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ConnectionFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setCapture(true);
        registry = (home / "registry.json").string();
        std::filesystem::create_directories(home / "Decks/talk");
        testing::writeText(home / "Decks/talk/deck.html", "<section class=\"slide\"></section>");
        testing::writeText(registry,
                           platform::Json{{"talk", (home / "Decks/talk").string()}}.dump());
        selected = testing::writeServerKit((home / "kitB").string(), spec("2"));
        older = testing::writeServerKit((home / "kitA").string(), spec("1"));
        port = testing::freePort();
        delegate.kitRoot = selected.root;
        server = Server::create({std::to_string(port), registry, selected.compiled});
        connection = ServerConnection::create(server, delegate.host());
    }

    void TearDown() override {
        if (peer) (void)peer->terminateGroup();
        delegate.quitting = true;
        if (server->ownsChild()) {
            ::kill(server->childPid(), SIGKILL);
            testing::pumpUntil([&] { return !server->ownsChild(); });
        }
        platform::log::setCapture(false);
    }

    static testing::ServerKitSpec spec(const std::string& version) {
        testing::ServerKitSpec s;
        s.templateVersion = version;
        return s;
    }

    void startPeer(const testing::ServerKit& kit, const std::string& behaviour = "",
                   const std::string& peerRegistry = "") {
        peer.emplace(
            testing::startPeer({.kitRoot = kit.root,
                                .port = port,
                                .registryPath = peerRegistry.empty() ? registry : peerRegistry,
                                .logPath = (home / "peer.log").string(),
                                .behaviour = behaviour}));
    }

    bool awaitVerified() {
        return testing::pumpUntil([&] { return connection->serverIdentityVerified(); });
    }

    // Settles the pending start-up or probe.
    bool awaitIdle() {
        return testing::pumpUntil([&] { return !connection->serverStartupTicket(); });
    }

    TempDir home;
    std::string registry;
    testing::ServerKit selected;
    testing::ServerKit older;
    int port = 0;
    FakeDelegate delegate;
    std::shared_ptr<Server> server;
    std::shared_ptr<ServerConnection> connection;
    std::optional<platform::ChildProcess> peer;
};

TEST_F(ConnectionFixture, BootStartsItsOwnServerAndAdoptsIt) {
    connection->start();
    EXPECT_EQ(connection->serverIdentityAttempt(), 1);
    EXPECT_EQ(connection->serverStartupTicket(), (ServerStartupTicket{1, selected.root}));
    // A second boot for the same root while the start-up runs does nothing.
    connection->boot();
    EXPECT_EQ(connection->serverIdentityAttempt(), 1);

    ASSERT_TRUE(awaitVerified());
    EXPECT_TRUE(server->ownsChild());
    EXPECT_EQ(delegate.shown, (std::vector<std::string>{Text::connecting, Text::starting}));
    EXPECT_EQ(delegate.loaded, (std::vector<std::vector<std::string>>{{"talk"}}));
    EXPECT_EQ(connection->serverStartupTicket(), std::nullopt);
    EXPECT_EQ(connection->verifiedServerIdentityAttempt(), 1);
    EXPECT_EQ(connection->verifiedDeckPathSHA256().at("talk"),
              ServerIdentityHandshake::canonicalDeckPathSHA256((home / "Decks/talk").string()));

    // Booting again with a verified connection first retires what it showed.
    connection->boot();
    EXPECT_EQ(delegate.retired, 1);
    EXPECT_FALSE(connection->serverIdentityVerified());
    ASSERT_TRUE(awaitVerified());
    EXPECT_EQ(connection->serverIdentityAttempt(), 2);
}

TEST_F(ConnectionFixture, ABootForAnotherRootSupersedesTheEarlierOne) {
    startPeer(selected);
    connection->boot();
    delegate.kitRoot = older.root;
    connection->boot();
    EXPECT_EQ(connection->serverIdentityAttempt(), 2);
    ASSERT_TRUE(awaitIdle());
    testing::pumpUntil([] { return false; }, 300ms);
    // The first probe's verified answer was dropped; the second found a toolkit this build was
    // not made with.
    EXPECT_FALSE(connection->serverIdentityVerified());
    EXPECT_TRUE(delegate.loaded.empty());
    EXPECT_TRUE(logged("corvantis connection stopped [selected-kit-identity-unavailable]"));
    EXPECT_FALSE(server->ownsChild());
}

TEST_F(ConnectionFixture, PendingRecoveryWorkStartsNothing) {
    delegate.recoveryPending = true;
    connection->boot();
    EXPECT_EQ(delegate.shown, std::vector<std::string>{Text::recovery});
    EXPECT_EQ(connection->serverIdentityAttempt(), 0);
    auto refusal = ServerIdentityRefusal::incompatible({}, {});
    connection->restartIncompatibleServer(refusal, selected.root);
    EXPECT_EQ(connection->serverIdentityAttempt(), 0);
}

TEST_F(ConnectionFixture, AServerOfAnotherBuildIsRefusedWithItsReason) {
    startPeer(older);
    delegate.current = "talk";
    connection->boot();
    ASSERT_TRUE(awaitIdle());
    EXPECT_TRUE(logged("corvantis connection stopped [server-identity-mismatch]"));
    EXPECT_TRUE(delegate.showed(
        "This corvantis build could not use the current deck connection.\n\n\u201cDeck talk\u201d "
        "is "
        "now closed. Close any other corvantis builds, then open Choose Deck\nand choose Refresh "
        "Decks to reconnect. Check the latest changes when you reopen your deck.\nIf the earlier "
        "connection cannot stop, quit and reopen this build."));
    EXPECT_FALSE(server->ownsChild());
}

TEST_F(ConnectionFixture, ABrokenSelectedKitIsRefusedWithoutStartingAServer) {
    testing::writeText(home / "kitB/README.md", "edited\n");
    connection->boot();
    ASSERT_TRUE(awaitIdle());
    EXPECT_TRUE(logged("corvantis connection stopped [selected-kit-identity-unavailable]"));
    EXPECT_TRUE(delegate.showed(
        "corvantis could not verify this installation.\n\nNo deck is open. Quit corvantis, then "
        "reinstall this build and reopen it.\nCheck the latest changes when you reopen your "
        "deck."));
    EXPECT_FALSE(server->ownsChild());
}

TEST_F(ConnectionFixture, AServerThatNeverAnswersEndsWithTheStartTimeOut) {
    auto sleeper = testing::ServerKitSpec{};
    sleeper.files["deck-serve.py"] = {"import time\nwhile True: time.sleep(1)\n", true};
    auto silent = testing::writeServerKit((home / "silent").string(), sleeper);
    server = Server::create({std::to_string(port), registry, silent.compiled});
    delegate.kitRoot = silent.root;
    connection = ServerConnection::create(server, delegate.host());
    connection->start();
    ASSERT_TRUE(testing::pumpUntil([&] { return delegate.showed(Text::starting); }));
    testing::pumpUntil([] { return false; }, 500ms);
    EXPECT_TRUE(connection->serverStartupTicket());
    delegate.advanced = 11s;
    ASSERT_TRUE(awaitIdle());
    EXPECT_TRUE(logged("corvantis connection start timed out [server-start-timeout]"));
    EXPECT_EQ(delegate.shown.back(), Text::startTimedOut);
}

TEST_F(ConnectionFixture, FourDeathsWithinAMinuteStopTheRestarts) {
    connection->start();
    ASSERT_TRUE(awaitVerified());
    for (int death = 1; death <= 4; ++death) {
        SCOPED_TRACE(death);
        const int pid = server->childPid();
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(testing::pumpUntil([&] { return !connection->serverIdentityVerified(); }));
        if (death < 4) {
            ASSERT_TRUE(awaitVerified()) << "restart " << death;
            EXPECT_NE(server->childPid(), pid);
        }
    }
    EXPECT_TRUE(logged("corvantis connection stopped [server-crash-limit]"));
    EXPECT_EQ(delegate.shown.back(), Text::crashLimit);
    EXPECT_EQ(std::count(delegate.shown.begin(), delegate.shown.end(), Text::reconnecting), 3);
    testing::pumpUntil([] { return false; }, 800ms);
    EXPECT_FALSE(server->ownsChild());
    EXPECT_EQ(delegate.shown.back(), Text::crashLimit);
}

TEST_F(ConnectionFixture, ADeathOutsideTheWindowOfThreeRestartsRestartsAgain) {
    connection->start();
    ASSERT_TRUE(awaitVerified());
    for (int death = 1; death <= 4; ++death) {
        SCOPED_TRACE(death);
        if (death == 4) delegate.advanced = 60s;  // the first three restarts are a minute old
        ::kill(server->childPid(), SIGKILL);
        ASSERT_TRUE(testing::pumpUntil([&] { return !connection->serverIdentityVerified(); }));
        ASSERT_TRUE(awaitVerified()) << "restart " << death;
    }
    EXPECT_FALSE(logged("corvantis connection stopped [server-crash-limit]"));
    EXPECT_EQ(connection->respawns().size(), 1u);
}

TEST_F(ConnectionFixture, ADeathDuringAQuitIsNeverRestarted) {
    connection->start();
    ASSERT_TRUE(awaitVerified());
    delegate.quitAttempt = true;
    const auto attempt = connection->serverIdentityAttempt();
    ::kill(server->childPid(), SIGKILL);
    ASSERT_TRUE(testing::pumpUntil([&] { return !delegate.quitDetails.empty(); }));
    EXPECT_EQ(delegate.quitDetails, std::vector<std::string>{Text::recoveryDetail});
    EXPECT_EQ(connection->serverIdentityAttempt(), attempt + 1);
    testing::pumpUntil([] { return false; }, 800ms);
    EXPECT_FALSE(server->ownsChild());
    EXPECT_FALSE(delegate.showed(Text::reconnecting));
}

TEST_F(ConnectionFixture, AnIncompatibleOrphanIsRetiredAndReplaced) {
    startPeer(older);
    connection->boot();
    ASSERT_TRUE(awaitIdle());
    ASSERT_TRUE(logged("corvantis connection stopped [server-identity-mismatch]"));
    auto refusal = testing::awaitMain<ServerProbeResult>([&](auto done) {
                       server->ping(selected.root, 2, done);
                   })->refusal;
    ASSERT_TRUE(refusal);
    connection->restartIncompatibleServer(*refusal, selected.root);
    EXPECT_EQ(delegate.shown.back(), Text::restarting);
    ASSERT_TRUE(awaitVerified());
    EXPECT_TRUE(server->ownsChild());
    EXPECT_EQ(delegate.refreshes, 1);
    EXPECT_EQ(peer->wait(), platform::ExitStatus::exitedWith(0));
}

TEST_F(ConnectionFixture, ARefusedRetirementIsExplained) {
    const std::string otherRegistry = (home / "other.json").string();
    testing::writeText(otherRegistry, "{}");
    testing::writeText(registry + ".token", "mine\n");
    startPeer(older, "", otherRegistry);
    connection->boot();
    ASSERT_TRUE(awaitIdle());
    auto refusal = testing::awaitMain<ServerProbeResult>([&](auto done) {
                       server->ping(selected.root, 2, done);
                   })->refusal;
    connection->restartIncompatibleServer(*refusal, selected.root);
    ASSERT_TRUE(awaitIdle());
    EXPECT_TRUE(logged("corvantis connection restart refused [peer-authentication-failed]"));
    EXPECT_EQ(delegate.shown.back(), Text::restartRefused);
}

TEST_F(ConnectionFixture, RevokingAServerNotReliedOnOnlyExplains) {
    connection->revokeUnreachableServer("/another/root", "test");
    EXPECT_EQ(connection->serverIdentityAttempt(), 0);
    EXPECT_TRUE(logged("corvantis connection unavailable [server-not-connected]"));
    EXPECT_EQ(delegate.shown.back(), Text::notConnectedYet);
}

TEST_F(ConnectionFixture, TheHealthDotNeedsTwoMissesToRevokeAVerifiedServer) {
    startPeer(selected);
    connection->boot();
    ASSERT_TRUE(awaitVerified());
    connection->pollStatus();
    ASSERT_TRUE(testing::pumpUntil([&] { return connection->statusIndicator().checked; }));
    EXPECT_EQ(connection->statusIndicator().statusLine, "Mixed: connection checked");
    EXPECT_EQ(connection->statusIndicator().tooltip(), "corvantis Mixed \u2014 connection checked");

    (void)peer->terminateGroup();
    peer.reset();
    const auto attempt = connection->serverIdentityAttempt();
    connection->pollStatus();
    ASSERT_TRUE(testing::pumpUntil([&] { return !connection->serverIdentityVerified(); }));
    std::vector<std::string> lines;
    for (const auto& indicator : delegate.indicators)
        lines.push_back(indicator.statusLine);
    EXPECT_EQ(lines, (std::vector<std::string>{"Mixed: connection checked",
                                               "Mixed: checking deck connection\u2026",
                                               "Mixed: connection unavailable"}));
    EXPECT_FALSE(connection->statusIndicator().checked);
    EXPECT_EQ(connection->serverIdentityAttempt(), attempt + 1);
    EXPECT_TRUE(logged("corvantis connection stopped [verified-server-unreachable]"));
}

TEST_F(ConnectionFixture, WithoutAVerifiedServerOneMissIsReportedAndNothingRevoked) {
    connection->pollStatus();
    ASSERT_TRUE(testing::pumpUntil([&] {
        return connection->statusIndicator().statusLine == "Mixed: connection unavailable";
    }));
    EXPECT_FALSE(logged("corvantis connection unavailable [server-not-connected]"));
    EXPECT_EQ(connection->serverIdentityAttempt(), 0);

    connection->willSleep();
    EXPECT_EQ(connection->statusIndicator().statusLine, "Mixed: connection check paused");
    connection->pollStatus();
    EXPECT_EQ(connection->periodicServerStatus().pending(), std::nullopt);
    connection->didWake();
    EXPECT_EQ(connection->statusIndicator().statusLine, "Mixed: checking deck connection\u2026");
    EXPECT_TRUE(connection->periodicServerStatus().pending());
}

TEST_F(ConnectionFixture, TheWorkspaceSleepPausesTheStatusPollAndItsWakePollsAtOnce) {
    platform::workspace::NotificationCenter center;
    auto observation = connection->observeSleep(center);
    center.post(platform::workspace::willSleepNotification);
    ASSERT_TRUE(testing::pumpUntil([&] { return connection->periodicServerStatus().sleeping(); }));
    EXPECT_EQ(connection->statusIndicator().statusLine, "Mixed: connection check paused");

    center.post(platform::workspace::didWakeNotification);
    ASSERT_TRUE(testing::pumpUntil([&] { return !connection->periodicServerStatus().sleeping(); }));
    EXPECT_EQ(connection->statusIndicator().statusLine, "Mixed: checking deck connection\u2026");
    EXPECT_TRUE(connection->periodicServerStatus().pending());

    // Stopped at termination: a later sleep no longer reaches the status.
    observation->stop();
    center.post(platform::workspace::willSleepNotification);
    platform::MainQueue::shared().runOnce(20ms);
    EXPECT_FALSE(connection->periodicServerStatus().sleeping());
}

}  // namespace
}  // namespace dudodozo
