#include "deckservice/server/Server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "deckservice/server/ServerKitFixture.h"
#include "deckservice/server/ServerTestSupport.h"
#include "platform/Http.h"
#include "platform/Json.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using namespace std::chrono_literals;
using OwnedStopResult = Server::OwnedStopResult;
using testing::TempDir;

// A home with a registry of decks, a fixture kit and a Server on a free port.
class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        registry = (home / "registry.json").string();
        std::filesystem::create_directories(home / "Decks/talk");
        testing::writeText(home / "Decks/talk/deck.html", "<section class=\"slide\"></section>");
        testing::writeText(registry, platform::Json{{"talk", (home / "Decks/talk").string()},
                                                    {"gone", (home / "Decks/gone").string()}}
                                         .dump());
        kit = testing::writeServerKit((home / "kit").string());
        port = testing::freePort();
        server = Server::create({std::to_string(port), registry, kit.compiled});
    }

    void TearDown() override {
        if (server->ownsChild()) {
            auto pid = server->childPid();
            ::kill(pid, SIGKILL);
            testing::pumpUntil([&] { return !server->ownsChild(); });
        }
    }

    // A kit whose deck-serve.py is the given Python program instead of the server.
    std::string fakeKit(const std::string& program) {
        const auto folder = home / ("fake" + std::to_string(++fakes));
        std::filesystem::create_directories(folder);
        testing::writeText(folder / "deck-serve.py", program);
        return folder.string();
    }

    ServerProbeResult probe(double timeout = 2) {
        auto result = testing::awaitMain<ServerProbeResult>(
            [&](auto done) { server->ping(kit.root, timeout, done); });
        return result.value_or(ServerProbeResult{});
    }

    ServerProbeResult probeUntilVerified() {
        ServerProbeResult result;
        for (int i = 0; i < 100; ++i) {
            result = probe(1);
            if (result.kind != ServerProbeResult::Kind::unreachable) break;
            std::this_thread::sleep_for(100ms);
        }
        return result;
    }

    std::optional<OwnedStopResult> stopped(double timeout) {
        return testing::awaitMain<OwnedStopResult>(
            [&](auto done) { server->stopOwnedChild(timeout, done); });
    }

    bool listenerClosed() {
        return testing::awaitMain<bool>([&](auto done) { server->controlListenerClosed(done); })
            .value_or(false);
    }

    TempDir home;
    std::string registry;
    testing::ServerKit kit;
    int port = 0;
    std::shared_ptr<Server> server;
    int fakes = 0;
};

TEST_F(ServerFixture, StartsTheServerItOwnsAndVerifiesIt) {
    testing::ScopedEnv testOrigin("DUDODOZO_TEST_ORIGIN_STATE_ROOT", "/nowhere");
    ASSERT_TRUE(server->spawn(kit.root));
    EXPECT_FALSE(server->spawn(kit.root));

    auto result = probeUntilVerified();
    ASSERT_EQ(result.kind, ServerProbeResult::Kind::verified)
        << (result.refusal ? result.refusal->detail() : "unreachable");
    EXPECT_EQ(result.decks, std::vector<std::string>{"talk"});
    EXPECT_EQ(result.deckPathSHA256.at("talk"),
              ServerIdentityHandshake::canonicalDeckPathSHA256((home / "Decks/talk").string()));

    auto environment = testing::environmentOf(server->childPid());
    EXPECT_EQ(environment["DECK_PORT"], std::to_string(port));
    EXPECT_EQ(environment["DUDODOZO_PORT"], std::to_string(port));
    EXPECT_EQ(environment["DUDODOZO_REGISTRY"], registry);
    EXPECT_FALSE(environment["DUDODOZO_PROFILE_STATE_ROOT"].empty());
    EXPECT_EQ(environment["GIT_TERMINAL_PROMPT"], "0");
    EXPECT_FALSE(environment.contains("DUDODOZO_TEST_ORIGIN_STATE_ROOT"));

    auto menu = testing::awaitMain<ServerUnavailableDeckMenu>([&](auto done) {
        server->pingWithUnavailableDecks(kit.root, 2,
                                         [done](const auto&, const auto& m) { done(m); });
    });
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->rows.size(), 1u);
    EXPECT_EQ(menu->rows[0].slug, "gone");
    EXPECT_EQ(menu->rows[0].status, 404);

    const std::string digest = result.deckPathSHA256.at("talk");
    auto address = testing::awaitMain<std::optional<std::string>>([&](auto done) {
        server->resolveDeckDocumentURL(kit.root, "talk", digest, result.identity, done);
    });
    ASSERT_TRUE(address && *address) << "no document address";
    EXPECT_TRUE((*address)->ends_with("/talk/deck.html"));
    auto page = platform::http::perform({.url = **address});
    ASSERT_TRUE(page);
    EXPECT_EQ(platform::toString(page->body), "<section class=\"slide\"></section>");
    // Another digest, another identity or an unknown slug: no address.
    for (auto [slug, sha] : {std::pair{std::string("talk"), std::string(64, '0')},
                             std::pair{std::string("gone"), digest}}) {
        auto none = testing::awaitMain<std::optional<std::string>>([&](auto done) {
            server->resolveDeckDocumentURL(kit.root, slug, sha, result.identity, done);
        });
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, std::nullopt) << slug;
    }
    auto other = result.identity;
    other.runtimeVersion = "other";
    auto none = testing::awaitMain<std::optional<std::string>>(
        [&](auto done) { server->resolveDeckDocumentURL(kit.root, "talk", digest, other, done); });
    EXPECT_EQ(none.value_or("set"), std::nullopt);

    EXPECT_NE(
        testing::readText(Server::logPath()).find("serving on 127.0.0.1:" + std::to_string(port)),
        std::string::npos);
}

TEST_F(ServerFixture, ProbesAnswerUnreachableOrRefusedWithoutAServer) {
    EXPECT_EQ(probe(), ServerProbeResult::unreachable());
    EXPECT_TRUE(listenerClosed());
    // A kit file changed on disk is refused before the server is asked.
    testing::writeText(home / "kit/README.md", "edited\n");
    auto result = probe();
    ASSERT_EQ(result.kind, ServerProbeResult::Kind::refused);
    EXPECT_EQ(*result.refusal,
              ServerIdentityRefusal::selectedKit(
                  "README.md", "bytes or executable mode do not match the selected release"));
}

TEST_F(ServerFixture, ListenerCheckNeedsAPortNumberAndARefusal) {
    for (std::string text : {"0", "abc", "", "65536", "-1"}) {
        auto check = Server::create({text, registry, kit.compiled});
        EXPECT_FALSE(testing::awaitMain<bool>([&](auto done) {
                         check->controlListenerClosed(done);
                     }).value_or(true))
            << text;
    }
    auto peer = testing::startPeer({.kitRoot = kit.root,
                                    .port = port,
                                    .registryPath = registry,
                                    .logPath = (home / "peer.log").string()});
    EXPECT_FALSE(listenerClosed());
    (void)peer.terminateGroup();
    EXPECT_TRUE(listenerClosed());
}

TEST_F(ServerFixture, StopsTheOwnedChildOnceForEveryCaller) {
    int died = 0;
    server->onChildDied = [&] { ++died; };
    EXPECT_EQ(stopped(1), OwnedStopResult::noOwnedChild);

    ASSERT_TRUE(server->spawn(kit.root));
    ASSERT_EQ(probeUntilVerified().kind, ServerProbeResult::Kind::verified);
    std::vector<std::pair<int, OwnedStopResult>> calls;
    auto first = server->stopOwnedChild(10, [&](auto r) { calls.emplace_back(1, r); });
    auto second = server->stopOwnedChild(10, [&](auto r) { calls.emplace_back(2, r); });
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(calls.empty());  // never called before the call returns
    ASSERT_TRUE(testing::pumpUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<std::pair<int, OwnedStopResult>>{{1, OwnedStopResult::stopped},
                                                                   {2, OwnedStopResult::stopped}}));
    EXPECT_FALSE(server->ownsChild());
    EXPECT_TRUE(listenerClosed());
    testing::pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(died, 0);
}

TEST_F(ServerFixture, AChildThatIgnoresTheSignalTimesOutAndStaysOwned) {
    const std::string stubborn =
        "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "open('ready', 'w').close()\nwhile True: time.sleep(1)\n";
    const auto root = fakeKit(stubborn);
    int died = 0;
    server->onChildDied = [&] { ++died; };
    ASSERT_TRUE(server->spawn(root));
    ASSERT_TRUE(testing::pumpUntil([&] { return std::filesystem::exists(root + "/ready"); }));

    EXPECT_EQ(stopped(0.3), OwnedStopResult::timedOut);
    EXPECT_TRUE(server->ownsChild());
    EXPECT_FALSE(server->cancelOwnedStop("stale"));

    std::optional<OwnedStopResult> cancelled;
    auto ticket = server->stopOwnedChild(30, [&](auto r) { cancelled = r; });
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(server->cancelOwnedStop("stale"));
    EXPECT_TRUE(server->cancelOwnedStop(*ticket));
    EXPECT_FALSE(server->cancelOwnedStop(*ticket));
    testing::pumpUntil([&] { return cancelled.has_value(); });
    EXPECT_EQ(cancelled, OwnedStopResult::cancelled);
    EXPECT_TRUE(server->ownsChild());

    // Its later death counts as unexpected.
    ::kill(server->childPid(), SIGKILL);
    EXPECT_TRUE(testing::pumpUntil([&] { return died == 1; }));
    EXPECT_FALSE(server->ownsChild());
}

TEST_F(ServerFixture, AnExitNotYetHandledIsHandledBeforeTheNextStart) {
    const auto quick = fakeKit("import sys\nsys.exit(0)\n");
    int died = 0;
    server->onChildDied = [&] { ++died; };
    ASSERT_TRUE(server->spawn(quick));
    const int pid = server->childPid();
    // Wait, without pumping the main queue, until the child is gone.
    for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(pid)); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(died, 0);
    ASSERT_TRUE(server->spawn(quick));
    EXPECT_EQ(died, 1);
    EXPECT_NE(server->childPid(), pid);
    EXPECT_TRUE(testing::pumpUntil([&] { return died == 2; }));
    EXPECT_FALSE(server->spawn(home.str() + "/no-kit"));
}

TEST_F(ServerFixture, KillingTheApplicationEndsItsServer) {
    // The killed "application" is a forked copy of this process; its server is reparented to
    // this one, which can then wait for it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t application = ::fork();
    if (application == 0) {
        ::close(pipeFds[0]);
        auto own = Server::create({std::to_string(port), registry, kit.compiled});
        int pid = own->spawn(kit.root) ? own->childPid() : -1;
        (void)!::write(pipeFds[1], &pid, sizeof pid);
        for (;;)
            ::pause();
    }
    ::close(pipeFds[1]);
    int serverPid = -1;
    ASSERT_EQ(::read(pipeFds[0], &serverPid, sizeof serverPid),
              static_cast<ssize_t>(sizeof serverPid));
    ::close(pipeFds[0]);
    ASSERT_GT(serverPid, 0);
    EXPECT_TRUE(testing::waitForListener(port));

    ::kill(application, SIGKILL);
    ::waitpid(application, nullptr, 0);
    int status = -1;
    pid_t reaped = 0;
    for (int i = 0; i < 1000 && reaped == 0; ++i) {
        reaped = ::waitpid(serverPid, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(10ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(reaped, serverPid) << "the server outlived its application";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(listenerClosed());
}

TEST_F(ServerFixture, ARedirectedPingGivesNoDocumentAddress) {
    auto peer = testing::startPeer({.kitRoot = kit.root,
                                    .port = port,
                                    .registryPath = registry,
                                    .logPath = (home / "peer.log").string(),
                                    .behaviour = "redirect-ping"});
    auto identity = ServerIdentityHandshake::selectedIdentity(kit.root, kit.compiled);
    ASSERT_TRUE(identity);
    const std::string digest =
        ServerIdentityHandshake::canonicalDeckPathSHA256((home / "Decks/talk").string());
    auto address = testing::awaitMain<std::optional<std::string>>([&](auto done) {
        server->resolveDeckDocumentURL(kit.root, "talk", digest, *identity, done);
    });
    EXPECT_EQ(address.value_or("set"), std::nullopt);
    (void)peer.terminateGroup();
}

}  // namespace
}  // namespace dudodozo
