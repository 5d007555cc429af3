#include "platform/MainLoop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace dudodozo::platform {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, WorkPostedFromAnotherThreadWakesTheBlockedLoop) {
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        MainQueue::shared().post([&] { ran = true; });
    });
    const auto start = Clock::monotonicNow();
    // Nothing else is due: without the wake-up the loop would sleep until the 10 s deadline.
    EXPECT_TRUE(MainLoop::runUntil([&] { return ran.load(); }, 10s));
    EXPECT_LT(Clock::monotonicNow() - start, 2s);
    poster.join();
}

TEST(MainLoop, DelayedWorkRunsWhenDueAndNotBefore) {
    std::vector<int> order;
    MainQueue::shared().postAfter(120ms, [&] { order.push_back(2); });
    MainQueue::shared().postAfter(30ms, [&] { order.push_back(1); });
    const auto start = Clock::monotonicNow();
    EXPECT_TRUE(MainLoop::runUntil([&] { return order.size() == 2; }, 10s));
    const auto took = Clock::monotonicNow() - start;
    EXPECT_GE(took, 120ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainLoop, GLibSourcesAndQueuedWorkRunInTheSameLoop) {
    std::vector<std::string> ran;
    g_idle_add(
        [](gpointer data) {
            static_cast<std::vector<std::string>*>(data)->push_back("glib");
            return G_SOURCE_REMOVE;
        },
        &ran);
    MainQueue::shared().post([&] { ran.push_back("queue"); });
    EXPECT_TRUE(MainLoop::runUntil([&] { return ran.size() == 2; }, 5s));
}

TEST(MainLoop, AWorkItemMayRunANestedLoopThatDrainsTheQueue) {
    bool inner = false, outer = false;
    MainQueue::shared().post([&] {
        MainQueue::shared().post([&] { inner = true; });
        // A modal run inside a work item: the queue's source must run again, recursively.
        EXPECT_TRUE(MainLoop::runUntil([&] { return inner; }, 5s));
        outer = true;
    });
    EXPECT_TRUE(MainLoop::runUntil([&] { return outer; }, 10s));
}

TEST(MainLoop, GivesUpAtTheDeadline) {
    const auto start = Clock::monotonicNow();
    EXPECT_FALSE(MainLoop::runUntil([] { return false; }, 60ms));
    const auto took = Clock::monotonicNow() - start;
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace dudodozo::platform
