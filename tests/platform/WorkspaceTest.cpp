#include "platform/Workspace.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Dispatch.h"

namespace dudodozo::platform::workspace {
namespace {

using namespace std::chrono_literals;

TEST(WorkspaceNotificationCenterTest, DeliversOnTheMainQueueOnlyToObserversOfTheName) {
    NotificationCenter center;
    std::vector<std::string> seen;
    center.addObserver(std::string(willSleepNotification), [&] { seen.push_back("sleep"); });
    center.addObserver(std::string(didWakeNotification), [&] { seen.push_back("wake"); });
    center.addObserver(std::string(willSleepNotification), [&] { seen.push_back("sleep2"); });

    center.post(willSleepNotification);
    EXPECT_TRUE(seen.empty()) << "delivery waits for the main queue";
    MainQueue::shared().runUntil([&] { return seen.size() == 2; }, 2s);
    EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "sleep2"}));

    center.post("something else");
    center.post(didWakeNotification);
    MainQueue::shared().runUntil([&] { return seen.size() == 3; }, 2s);
    MainQueue::shared().runOnce();
    EXPECT_EQ(seen.back(), "wake");
    EXPECT_EQ(seen.size(), 3u);
}

TEST(WorkspaceNotificationCenterTest, AnObserverRemovedBeforeDeliveryIsNotCalled) {
    int calls = 0;
    {
        NotificationCenter center;
        const auto removed = center.addObserver("n", [&] { ++calls; });
        const auto kept = center.addObserver("n", [&] { calls += 10; });
        center.post("n");
        center.removeObserver(removed);
        center.removeObserver(removed);  // twice: harmless
        MainQueue::shared().runUntil([&] { return calls != 0; }, 2s);
        EXPECT_EQ(calls, 10);
        center.post("n");
        center.removeObserver(kept);
        // Destroyed with a delivery still queued.
        center.addObserver("n", [&] { calls += 100; });
        center.post("n");
    }
    MainQueue::shared().runOnce(50ms);
    EXPECT_EQ(calls, 10);
}

// A private message bus, its address and the daemon's pid; stopped by pid.
class PrivateBus {
  public:
    PrivateBus() {
        const gchar* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
                               nullptr};
        gint out = -1;
        if (!g_spawn_async_with_pipes(
                nullptr, const_cast<gchar**>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                nullptr, &pid_, nullptr, &out, nullptr, nullptr))
            return;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n')
            address_ += c;
        close(out);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

    // A new connection to the bus, optionally owning `name`.
    GDBusConnection* connect(const char* name = nullptr) const {
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (c && name) {
            GVariant* reply = g_dbus_connection_call_sync(
                c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                5000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        return c;
    }

  private:
    GPid pid_ = 0;
    std::string address_;
};

void emitPrepareForSleep(GDBusConnection* c, bool start,
                         const char* path = "/org/freedesktop/login1") {
    g_dbus_connection_emit_signal(c, nullptr, path, "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", start), nullptr);
    // A round trip through the daemon: the signal has been routed before the reply comes.
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

TEST(LogindSleepSignalsTest, PrepareForSleepFromLogindBecomesSleepAndWake) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    NotificationCenter center;
    std::vector<std::string> seen;
    center.addObserver(std::string(willSleepNotification), [&] { seen.push_back("sleep"); });
    center.addObserver(std::string(didWakeNotification), [&] { seen.push_back("wake"); });
    LogindSleepSignals follower(center, bus.address());
    ASSERT_TRUE(follower.waitUntilFollowing(10s));

    GDBusConnection* logind = bus.connect("org.freedesktop.login1");
    GDBusConnection* other = bus.connect();
    ASSERT_TRUE(logind && other);
    // Neither another program nor another object of logind is believed.
    emitPrepareForSleep(other, true);
    emitPrepareForSleep(logind, true, "/org/freedesktop/login1/session/self");
    emitPrepareForSleep(logind, true);
    ASSERT_TRUE(MainQueue::shared().runUntil([&] { return !seen.empty(); }, 10s));
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(MainQueue::shared().runUntil([&] { return seen.size() == 2; }, 10s));
    MainQueue::shared().runOnce(50ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "wake"}));
    g_object_unref(other);
    g_object_unref(logind);
}

TEST(LogindSleepSignalsTest, AnUnreachableBusLeavesTheFollowerIdle) {
    NotificationCenter center;
    LogindSleepSignals follower(center, "unix:path=/nonexistent/bus-socket");
    EXPECT_FALSE(follower.waitUntilFollowing(10s));
}

}  // namespace
}  // namespace dudodozo::platform::workspace
