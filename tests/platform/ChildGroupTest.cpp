#include "platform/ChildGroup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <signal.h>

#include "platform/ChildExchange.h"

namespace dudodozo::platform::childgroup {
namespace {

int start(const std::string& script) {
    ChildLaunch launch;
    launch.arguments = {"/bin/sh", "-c", script};
    launch.environment = {"PATH=/usr/bin:/bin"};
    launch.directoryPath = "/";
    auto child = launchChild(launch);
    EXPECT_TRUE(child);
    return child ? child->pid : -1;
}

// Polls for up to two seconds.
template <class Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 2000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(ChildGroup, WatchesAChildWithoutReapingIt) {
    int pid = start("exit 3");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return exitedWithoutReaping(pid).value_or(false); }));
    // Still there to be reaped: the pid stays reserved.
    EXPECT_EQ(exitedWithoutReaping(pid), true);
    auto reaped = reapIfExited(pid);
    ASSERT_TRUE(reaped);
    EXPECT_EQ(reaped->pid, pid);
    EXPECT_EQ(shellStatus(reaped->status), 3);
    EXPECT_EQ(exitedWithoutReaping(pid).error().code, ECHILD);
    EXPECT_EQ(reapIfExited(pid).error().code, ECHILD);
}

TEST(ChildGroup, AGroupEndsWhenNothingInItRunsAnyMore) {
    int pid = start("sleep 30 & exit 0");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return exitedWithoutReaping(pid).value_or(false); }));
    EXPECT_EQ(groupHasLiveMembers(pid), true);
    ASSERT_TRUE(signalGroup(pid, SIGKILL));
    ASSERT_EQ(reapIfExited(pid)->pid, pid);
    // The orphaned sleeper may linger as a zombie until init reaps it; it runs nothing.
    EXPECT_TRUE(eventually([&] { return groupHasLiveMembers(pid) == false; }));

    int killed = start("kill -9 $$");
    ASSERT_TRUE(eventually([&] { return exitedWithoutReaping(killed).value_or(false); }));
    EXPECT_EQ(shellStatus(reapIfExited(killed)->status), 137);
}

}  // namespace
}  // namespace dudodozo::platform::childgroup
