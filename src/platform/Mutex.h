// RecursiveMutex: a recursive mutex that knows which thread owns it, so that code whose contract
// says "REQUIRES: the lock is held" can check it (assertHeld). It is a standard Lockable: hold it
// with std::lock_guard, std::unique_lock or std::scoped_lock.
//
// Thread safety: every member may be called from any thread. heldByCurrentThread is exact for the
// calling thread (only that thread ever records itself as the owner). Non-copyable.
#pragma once

#include <atomic>
#include <mutex>
#include <source_location>
#include <thread>

#include "platform/Contract.h"

namespace dudodozo::platform {

class RecursiveMutex {
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() {
        mutex_.lock();
        entered();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        entered();
        return true;
    }
    // REQUIRES: the calling thread holds the mutex.
    void unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }

    // Whether the calling thread holds the mutex (at any depth).
    bool heldByCurrentThread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // In checked builds (platform/Contract.h), aborts naming the caller unless the calling thread
    // holds the mutex; in other builds does nothing.
    void assertHeld(const std::source_location& where = std::source_location::current()) const {
        if constexpr (kContractsChecked) {
            if (!heldByCurrentThread())
                contractBroken("the lock is not held by this thread", where);
        }
    }

  private:
    void entered() {
        if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // guarded by mutex_
};

}  // namespace dudodozo::platform
