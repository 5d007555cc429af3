#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace dudodozo::platform {
namespace {

using namespace std::chrono_literals;

// A thread-safe record of what ran, in order.
class Log {
  public:
    void add(int value) {
        std::lock_guard lock(mutex_);
        values_.push_back(value);
    }
    std::vector<int> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t size() const { return values().size(); }

  private:
    mutable std::mutex mutex_;
    std::vector<int> values_;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::monotonicNow() + limit;
    while (Clock::monotonicNow() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

std::vector<int> upTo(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

// Pumps the main queue until nothing ran for a while, so that no test leaves work behind.
void drainMainQueue() {
    while (MainQueue::shared().runOnce(20ms) > 0) {
    }
}

TEST(SerialQueue, RunsItemsInSubmissionOrderOneAtATime) {
    Log log;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
        SerialQueue queue("test.fifo");
        for (int i = 0; i < 500; ++i) {
            queue.async([&, i] {
                if (inside.fetch_add(1) != 0) overlapped = true;
                log.add(i);
                inside.fetch_sub(1);
            });
        }
        queue.sync([] {});
    }
    EXPECT_EQ(log.values(), upTo(500));
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, KeepsEachProducersOrder) {
    SerialQueue queue("test.producers");
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 200; ++i)
                queue.async([&, p, i] { seen[p].push_back(i); });
        });
    }
    for (auto& t : producers)
        t.join();
    queue.sync([] {});
    for (const auto& s : seen)
        EXPECT_EQ(s, upTo(200));
}

TEST(SerialQueue, SyncAnswersTheValueAfterEarlierWork) {
    SerialQueue queue("test.sync");
    int counter = 0;
    for (int i = 0; i < 10; ++i)
        queue.async([&] { ++counter; });
    EXPECT_EQ(queue.sync([&] { return counter; }), 10);
    auto text = queue.sync([] { return std::string("moved out"); });
    EXPECT_EQ(text, "moved out");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInlineWithoutDeadlock) {
    SerialQueue queue("test.reentrant");
    std::vector<std::string> order;
    auto answer = queue.sync([&] {
        queue.async([&] { order.push_back("pending"); });
        int inner = queue.sync([&] {
            order.push_back("inner");
            return 41;
        });
        return inner + 1;
    });
    queue.sync([] {});
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(order, (std::vector<std::string>{"inner", "pending"}));
}

TEST(SerialQueue, SyncRethrowsToTheCallerAndTheQueueGoesOn) {
    SerialQueue queue("test.throw");
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(SerialQueue, DelayedItemsRunWhenDueInDueOrder) {
    SerialQueue queue("test.after");
    Log log;
    const auto start = Clock::monotonicNow();
    std::atomic<std::chrono::nanoseconds::rep> firstAt{0};
    queue.asyncAfter(90ms, [&] { log.add(3); });
    queue.asyncAfter(30ms, [&] {
        firstAt = (Clock::monotonicNow() - start).count();
        log.add(1);
    });
    queue.asyncAfter(60ms, [&] { log.add(2); });
    queue.asyncAfter(60ms, [&] { log.add(22); });  // same due time: submission order
    queue.async([&] { log.add(0); });
    ASSERT_TRUE(eventually([&] { return log.size() == 5; }));
    EXPECT_EQ(log.values(), (std::vector<int>{0, 1, 2, 22, 3}));
    EXPECT_GE(std::chrono::nanoseconds(firstAt.load()), 30ms);
}

TEST(SerialQueue, DestructionDrainsSubmittedWorkAndDropsWorkNotYetDue) {
    Log log;
    auto capture = std::make_shared<int>(0);
    {
        SerialQueue queue("test.drain");
        queue.async([] { std::this_thread::sleep_for(50ms); });
        for (int i = 0; i < 20; ++i) {
            queue.async([&, i] {
                log.add(i);
                // Work submitted during the drain runs too.
                if (i == 19) queue.async([&] { log.add(100); });
            });
        }
        queue.asyncAfter(10s, [&log, capture] { log.add(-1); });
    }
    auto expected = upTo(20);
    expected.push_back(100);
    EXPECT_EQ(log.values(), expected);
    // The dropped item's captures were released.
    EXPECT_EQ(capture.use_count(), 1);
}

TEST(SerialQueue, MayBeDestroyedByItsOwnWork) {
    auto queue = std::make_unique<SerialQueue>("test.self");
    std::atomic<bool> submitted{false};
    std::atomic<bool> later{false};
    SerialQueue* raw = queue.get();
    raw->async([&] {
        while (!submitted)
            std::this_thread::sleep_for(1ms);
        queue.reset();
    });
    raw->async([&] { later = true; });
    submitted = true;
    EXPECT_TRUE(eventually([&] { return later.load(); }));
}

TEST(SerialQueueDeathTest, StateBoundToAQueueIsRefusedElsewhere) {
    if (!kContractsChecked) GTEST_SKIP() << "this build does not check contracts";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SerialQueue queue("test.bound");
    queue.sync([&] { queue.assertCurrent(); });  // on its worker: passes
    EXPECT_DEATH(queue.assertCurrent(), "contract broken: not running on the queue test.bound "
                                        "\\(.*DispatchTest.cpp");
    // Another queue's worker is not this queue.
    SerialQueue other("test.other");
    EXPECT_DEATH(other.sync([&] { queue.assertCurrent(); }), "not running on the queue test.bound");
}

TEST(MainQueue, RunsPostedWorkOnTheMainThreadWhenPumped) {
    auto& main = MainQueue::shared();
    ASSERT_TRUE(MainQueue::isMainThread());
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        EXPECT_FALSE(MainQueue::isMainThread());
        main.post([&] {
            ranOnMain = MainQueue::isMainThread();
            ran = true;
        });
    });
    poster.join();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(main.runUntil([&] { return ran.load(); }, 5s));
    EXPECT_TRUE(ranOnMain);
}

TEST(MainQueue, RunOnceRunsWhatIsDueNotWhatThatPosts) {
    auto& main = MainQueue::shared();
    drainMainQueue();
    Log log;
    main.post([&] {
        log.add(1);
        main.post([&] { log.add(3); });
    });
    main.post([&] { log.add(2); });
    EXPECT_EQ(main.runOnce(), 2u);
    EXPECT_EQ(log.values(), (std::vector<int>{1, 2}));
    EXPECT_EQ(main.runOnce(), 1u);
    EXPECT_EQ(main.runOnce(), 0u);
    EXPECT_EQ(log.values(), (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, DelayedWorkWaitsForItsTime) {
    auto& main = MainQueue::shared();
    drainMainQueue();
    Log log;
    main.postAfter(80ms, [&] { log.add(2); });
    main.postAfter(20ms, [&] { log.add(1); });
    EXPECT_EQ(main.runOnce(), 0u);
    EXPECT_TRUE(main.runUntil([&] { return log.size() == 2; }, 5s));
    EXPECT_EQ(log.values(), (std::vector<int>{1, 2}));
}

TEST(MainQueue, RunUntilGivesUpAtTheTimeout) {
    auto& main = MainQueue::shared();
    const auto start = Clock::monotonicNow();
    EXPECT_FALSE(main.runUntil([] { return false; }, 50ms));
    auto took = Clock::monotonicNow() - start;
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 2s);
}

TEST(MainQueue, RunReturnsAfterStopFromAnyThread) {
    auto& main = MainQueue::shared();
    drainMainQueue();
    // A stop that comes first ends the next run at once.
    main.stop();
    main.run();

    std::atomic<int> ran{0};
    main.post([&] { ++ran; });
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        main.post([&] { ++ran; });
        main.stop();
    });
    main.run();
    stopper.join();
    EXPECT_GE(ran.load(), 1);
    drainMainQueue();
    EXPECT_EQ(ran.load(), 2);
}

TEST(MainQueue, PumpingOffTheMainThreadRunsNothing) {
    auto& main = MainQueue::shared();
    drainMainQueue();
    std::atomic<bool> ran{false};
    main.post([&] { ran = true; });
    std::thread other([&] {
        EXPECT_EQ(main.runOnce(), 0u);
        EXPECT_FALSE(main.runUntil([] { return true; }, 10ms));
    });
    other.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(main.runOnce(), 1u);
    EXPECT_TRUE(ran);
}

TEST(Timer, OneShotTimersFireOnceInTheirOrder) {
    SerialQueue queue("test.timers");
    Log log;
    auto late = Timer::once(queue, 60ms, [&] { log.add(2); });
    auto early = Timer::once(queue, 20ms, [&] { log.add(1); });
    EXPECT_TRUE(early.isActive());
    ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.values(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(early.isActive());
}

TEST(Timer, RepeatingTimerFiresUntilCancelled) {
    SerialQueue queue("test.repeat");
    std::atomic<int> fired{0};
    auto timer = Timer::repeating(queue, 5ms, [&] { ++fired; });
    ASSERT_TRUE(eventually([&] { return fired.load() >= 3; }));
    timer.cancel();
    int atCancel = fired.load();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(fired.load(), atCancel);
    EXPECT_FALSE(timer.isActive());
    timer.cancel();  // idempotent
}

TEST(Timer, CancelStopsARunThatIsAlreadyDue) {
    SerialQueue queue("test.due");
    std::atomic<bool> fired{false};
    std::atomic<bool> release{false};
    // Hold the queue so that the timer's run comes due and waits behind this item.
    queue.async([&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    auto timer = Timer::once(queue, 1ms, [&] { fired = true; });
    std::this_thread::sleep_for(30ms);
    timer.cancel();
    release = true;
    queue.sync([] {});
    std::this_thread::sleep_for(20ms);
    queue.sync([] {});
    EXPECT_FALSE(fired);
}

TEST(Timer, CancelFromInsideTheHandlerEndsTheRepeats) {
    SerialQueue queue("test.inside");
    std::atomic<int> fired{0};
    Timer timer;
    queue.sync([&] {
        timer = Timer::repeating(queue, 2ms, [&] {
            if (++fired == 2) timer.cancel();
        });
    });
    ASSERT_TRUE(eventually([&] { return fired.load() == 2; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.load(), 2);
}

TEST(Timer, CancelWaitsForARunningHandlerAndReleasesIt) {
    SerialQueue queue("test.wait");
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto capture = std::make_shared<int>(0);
    auto timer = Timer::once(queue, 0ms, [&, capture] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    timer.cancel();
    EXPECT_TRUE(finished);
    queue.sync([] {});
    EXPECT_EQ(capture.use_count(), 1);
}

TEST(Timer, DestroyingATimerCancelsIt) {
    SerialQueue queue("test.destroy");
    std::atomic<bool> fired{false};
    {
        auto timer = Timer::once(queue, 20ms, [&] { fired = true; });
    }
    auto replaced = Timer::once(queue, 20ms, [&] { fired = true; });
    replaced = Timer();
    std::this_thread::sleep_for(60ms);
    queue.sync([] {});
    EXPECT_FALSE(fired);
}

TEST(Timer, RunsOnTheMainQueueWhenPumped) {
    auto& main = MainQueue::shared();
    drainMainQueue();
    std::vector<int> ticks;
    auto repeating = Timer::repeating(main, 5ms, [&] { ticks.push_back(0); });
    auto once = Timer::once(main, 1ms, [&] { ticks.push_back(1); });
    EXPECT_TRUE(main.runUntil([&] { return ticks.size() >= 4; }, 5s));
    repeating.cancel();
    EXPECT_EQ(ticks.front(), 1);
    auto count = ticks.size();
    main.runUntil([] { return false; }, 30ms);
    EXPECT_EQ(ticks.size(), count);
}

}  // namespace
}  // namespace dudodozo::platform
