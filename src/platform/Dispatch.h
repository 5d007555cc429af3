// Dispatch: serial work queues, the main thread's run loop, and timers on either.
//
// SerialQueue runs work items one at a time, in the order they were submitted, on a thread of
// its own. MainQueue is the process-wide queue of the main thread: the application's run loop
// (or a test) drives it by pumping. Timer runs a handler once or repeatedly on either kind of
// queue until it is cancelled.
//
// Work items must not throw: an exception escaping an async item ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/Contract.h"

namespace dudodozo::platform {

namespace detail {
class QueueCore;
}

// A FIFO queue with one worker thread.
//
// Thread safety: every method may be called from any thread, including from work running on the
// queue itself.
//
// Ordering: items submitted by async (and sync) run in submission order. An item given to
// asyncAfter joins that order when its time has come; items due at the same instant keep their
// submission order.
//
// Destruction drains: every item already submitted with async or sync still runs (including items
// those items submit), then the worker ends. Items from asyncAfter that have not come due are
// dropped without running. When the last reference is dropped by an item running on the queue
// itself, destruction returns at once and the worker finishes the drain on its own.
class SerialQueue {
  public:
    // `label` names the queue (and its thread, as far as the system allows) in diagnostics.
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Submits `fn` to run after everything submitted before it.
    void async(std::function<void()> fn);

    // Submits `fn` to run once `delay` has passed (measured on the monotonic clock).
    void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> fn);

    // Runs `fn` on the queue after everything submitted before it, blocks until it has run and
    // answers its value; an exception thrown by `fn` is rethrown to the caller.
    // Called from the queue's own thread (from inside one of its items), `fn` runs at once on the
    // calling thread, ahead of pending items, instead of deadlocking.
    template <class F>
    std::invoke_result_t<F&> sync(F&& fn) {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_reference_v<R>, "sync answers values, not references");
        if constexpr (std::is_void_v<R>) {
            runAndWait([&fn] { fn(); });
        } else {
            std::optional<R> result;
            runAndWait([&fn, &result] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

    // Whether the calling thread is this queue's worker (it is running one of its items).
    bool isCurrent() const;
    // In checked builds (platform/Contract.h), aborts naming the caller and this queue unless the
    // calling thread is this queue's worker; in other builds does nothing. For objects whose state
    // belongs to the queue.
    void assertCurrent(const std::source_location& where = std::source_location::current()) const {
        if constexpr (kContractsChecked) {
            if (!isCurrent()) contractBroken("not running on the queue " + label_, where);
        }
    }

  private:
    friend class Timer;
    void runAndWait(const std::function<void()>& fn);

    std::string label_;
    std::shared_ptr<detail::QueueCore> core_;
    std::thread worker_;
};

// The main thread's queue and run loop; there is one per process.
//
// Work is posted from any thread and runs on the main thread (the process's initial thread) when
// the loop is pumped there, in posting order; delayed work joins that order when due.
//
// Thread safety: post, postAfter, stop and isMainThread may be called from any thread. The pumping
// methods (runOnce, runUntil, run) do nothing unless called on the main thread; they may be
// called from inside a work item (a nested loop).
class MainQueue {
  public:
    static MainQueue& shared();

    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void post(std::function<void()> fn);
    void postAfter(std::chrono::nanoseconds delay, std::function<void()> fn);

    // Waits up to `wait` for work to be due, then runs every item that is due at that moment;
    // items those items post wait for the next pump. Answers how many items ran (0 when not
    // called on the main thread).
    std::size_t runOnce(std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero());

    // Pumps until `predicate` holds or `timeout` has passed; the predicate is checked before each
    // pump and at least every 10 ms. Answers the predicate's last value (false when not called on
    // the main thread).
    bool runUntil(const std::function<bool()>& predicate, std::chrono::nanoseconds timeout);

    // Pumps until stop() is called, then returns after the items it is running. A stop() that
    // came before run() makes it return at once. Each stop ends one run.
    void run();
    void stop();

    // For a foreign loop that drains the queue (GLib's main context, platform/MainLoop.h):
    // `wake` runs on the posting thread after each post, postAfter and stop, so that the loop
    // wakes and pumps; an empty function removes it. REQUIRES: `wake` does not post.
    void setWakeHandler(std::function<void()> wake);
    // How long until an item is due: zero when one is due now, nullopt when none is queued.
    std::optional<std::chrono::nanoseconds> timeUntilDue() const;

    static bool isMainThread();
    bool isCurrent() const { return isMainThread(); }

  private:
    friend class Timer;
    MainQueue();

    std::shared_ptr<detail::QueueCore> core_;
    std::atomic<bool> stopRequested_{false};
};

// A one-shot or repeating timer on a SerialQueue or the MainQueue.
//
// cancel() guarantees that the handler never starts again, even when its time has already come
// and its run is waiting in the queue. Called from a thread other than the timer's queue while the
// handler is running, cancel waits for that run to finish, so that what the handler uses may be
// released right after cancel returns (REQUIRES: the handler does not wait for the cancelling
// thread). Destroying or reassigning a Timer cancels it.
//
// A repeating timer fires every `interval` after its start; when the queue falls behind, missed
// ticks are skipped, not run in a burst. The queue must outlive its timers' scheduled runs being
// useful: a destroyed SerialQueue drops them.
//
// Thread safety: cancel and isActive may be called from any thread, including from the handler.
class Timer {
  public:
    // An inert timer, as after cancel().
    Timer() = default;
    ~Timer();
    Timer(Timer&&) noexcept;
    Timer& operator=(Timer&&) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Runs `handler` once, after `delay`.
    static Timer once(SerialQueue& queue, std::chrono::nanoseconds delay,
                      std::function<void()> handler);
    static Timer once(MainQueue& queue, std::chrono::nanoseconds delay,
                      std::function<void()> handler);
    // Runs `handler` every `interval` (at least 1 ms), the first time one interval from now.
    static Timer repeating(SerialQueue& queue, std::chrono::nanoseconds interval,
                           std::function<void()> handler);
    static Timer repeating(MainQueue& queue, std::chrono::nanoseconds interval,
                           std::function<void()> handler);

    // Stops the timer for good. Idempotent.
    void cancel();
    // Whether the handler may still run: false once cancelled, once a one-shot timer has run, and
    // for an inert timer.
    bool isActive() const;

    struct State;

  private:
    static Timer start(const std::shared_ptr<detail::QueueCore>& core,
                       std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                       bool repeats, std::function<void()> handler);

    std::shared_ptr<State> state_;
};

}  // namespace dudodozo::platform
