#include "platform/Mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace dudodozo::platform {
namespace {

// Whether another thread sees the mutex as held by itself, and whether it could take it now.
struct SeenFromAnotherThread {
    bool held = false;
    bool taken = false;
};
SeenFromAnotherThread seenFromAnotherThread(RecursiveMutex& mutex) {
    SeenFromAnotherThread seen;
    std::thread([&] {
        seen.held = mutex.heldByCurrentThread();
        seen.taken = mutex.try_lock();
        if (seen.taken) mutex.unlock();
    }).join();
    return seen;
}

TEST(RecursiveMutex, KnowsItsOwnerAtEveryDepth) {
    RecursiveMutex mutex;
    EXPECT_FALSE(mutex.heldByCurrentThread());
    {
        std::lock_guard outer(mutex);
        EXPECT_TRUE(mutex.heldByCurrentThread());
        {
            std::unique_lock inner(mutex, std::try_to_lock);
            ASSERT_TRUE(inner.owns_lock());
            EXPECT_TRUE(mutex.heldByCurrentThread());
        }
        // Leaving the inner hold keeps the outer one.
        EXPECT_TRUE(mutex.heldByCurrentThread());
        auto seen = seenFromAnotherThread(mutex);
        EXPECT_FALSE(seen.held);
        EXPECT_FALSE(seen.taken);
    }
    EXPECT_FALSE(mutex.heldByCurrentThread());
    EXPECT_TRUE(seenFromAnotherThread(mutex).taken);
    // Once released, the next owner is whoever takes it.
    std::thread([&] {
        std::lock_guard hold(mutex);
        EXPECT_TRUE(mutex.heldByCurrentThread());
    }).join();
    EXPECT_FALSE(mutex.heldByCurrentThread());
}

TEST(RecursiveMutexDeathTest, AssertHeldRefusesACallerThatDoesNotHoldIt) {
    if (!kContractsChecked) GTEST_SKIP() << "this build does not check contracts";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RecursiveMutex mutex;
    {
        std::lock_guard hold(mutex);
        mutex.assertHeld();  // held: passes
    }
    EXPECT_DEATH(mutex.assertHeld(),
                 "contract broken: the lock is not held by this thread \\(.*MutexTest.cpp");
    // Held, but by another thread: still refused.
    EXPECT_DEATH(
        {
            std::lock_guard hold(mutex);
            std::thread([&] { mutex.assertHeld(); }).join();
        },
        "the lock is not held by this thread");
}

}  // namespace
}  // namespace dudodozo::platform
