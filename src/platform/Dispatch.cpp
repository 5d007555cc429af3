#include "platform/Dispatch.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Clock.h"

namespace dudodozo::platform {
namespace detail {

using Task = std::function<void()>;
using Instant = Clock::MonotonicInstant;

// The work list shared by both kinds of queue: ready items in FIFO order and delayed items
// ordered by due time (ties by submission). Safe for concurrent use.
class QueueCore {
  public:
    virtual ~QueueCore() = default;
    virtual bool isCurrent() const = 0;

    void push(Task task) {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(task));
        }
        changed_.notify_all();
        wake();
    }

    // A refused task (the list is closed) is destroyed on return, outside the lock, since its
    // captures may submit work as they go.
    void pushAt(Instant due, Task task) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            delayed_.emplace(std::make_pair(due, sequence_++), std::move(task));
        }
        changed_.notify_all();
        wake();
    }

    // Waits until an item is ready, `until` passes, an interrupt comes or the list is closed and
    // empty; then takes up to `max` ready items, oldest first.
    std::deque<Task> take(Instant until, std::size_t max) {
        std::unique_lock lock(mutex_);
        for (;;) {
            const Instant now = Clock::monotonicNow();
            while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
                ready_.push_back(std::move(delayed_.begin()->second));
                delayed_.erase(delayed_.begin());
            }
            if (!ready_.empty()) {
                std::deque<Task> taken;
                while (!ready_.empty() && taken.size() < max) {
                    taken.push_back(std::move(ready_.front()));
                    ready_.pop_front();
                }
                return taken;
            }
            if (closed_ || std::exchange(interrupted_, false) || now >= until) return {};
            Instant wakeAt = until;
            if (!delayed_.empty()) wakeAt = std::min(wakeAt, delayed_.begin()->first.first);
            if (wakeAt == Instant::max()) {
                changed_.wait(lock);
            } else {
                changed_.wait_until(lock, wakeAt);
            }
        }
    }

    // Drops delayed items and refuses new ones; take() answers empty once no ready item is left.
    void close() {
        std::map<std::pair<Instant, std::uint64_t>, Task> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(delayed_);
        }
        changed_.notify_all();
    }

    // Makes the current (or next) take() return, empty if nothing is ready.
    void interrupt() {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        changed_.notify_all();
        wake();
    }

    void setWakeHandler(std::function<void()> handler) {
        auto shared = handler ? std::make_shared<const Task>(std::move(handler)) : nullptr;
        std::lock_guard lock(wakeMutex_);
        wake_ = std::move(shared);
    }

    std::optional<std::chrono::nanoseconds> timeUntilDue() {
        std::lock_guard lock(mutex_);
        if (!ready_.empty()) return std::chrono::nanoseconds::zero();
        if (delayed_.empty()) return std::nullopt;
        const Instant now = Clock::monotonicNow();
        const Instant due = delayed_.begin()->first.first;
        return due <= now ? std::chrono::nanoseconds::zero() : due - now;
    }

  private:
    // Called without the list's lock, so that the handler may look at the list.
    void wake() {
        std::shared_ptr<const Task> handler;
        {
            std::lock_guard lock(wakeMutex_);
            handler = wake_;
        }
        if (handler) (*handler)();
    }

    std::mutex wakeMutex_;
    std::shared_ptr<const Task> wake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task> ready_;
    std::map<std::pair<Instant, std::uint64_t>, Task> delayed_;
    std::uint64_t sequence_ = 0;
    bool closed_ = false;
    bool interrupted_ = false;
};

namespace {

class SerialCore final : public QueueCore {
  public:
    bool isCurrent() const override { return worker.load() == std::this_thread::get_id(); }
    std::atomic<std::thread::id> worker{};
};

class MainCore final : public QueueCore {
  public:
    bool isCurrent() const override { return MainQueue::isMainThread(); }
};

Instant dueAfter(std::chrono::nanoseconds delay) {
    const Instant now = Clock::monotonicNow();
    if (delay <= std::chrono::nanoseconds::zero()) return now;
    if (delay >= Instant::max() - now) return Instant::max();
    return now + delay;
}

}  // namespace
}  // namespace detail

using detail::Instant;

// ---- SerialQueue

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), core_(std::make_shared<detail::SerialCore>()) {
    // The worker keeps the core alive, so that it can finish a drain the queue's owner did not
    // wait for (destruction from the worker itself).
    worker_ = std::thread([core = core_] {
        for (;;) {
            auto tasks = core->take(Instant::max(), 1);
            if (tasks.empty()) return;
            tasks.front()();
        }
    });
    static_cast<detail::SerialCore&>(*core_).worker = worker_.get_id();
    // Thread names are limited to 15 bytes.
    ::pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    core_->close();
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::async(std::function<void()> fn) {
    core_->push(std::move(fn));
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
    core_->pushAt(detail::dueAfter(delay), std::move(fn));
}

bool SerialQueue::isCurrent() const {
    return core_->isCurrent();
}

void SerialQueue::runAndWait(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::exception_ptr error;
    core_->push([&] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        // Notify under the lock: the waiter owns these locals and returns as soon as it sees done.
        std::lock_guard lock(mutex);
        done = true;
        doneChanged.notify_one();
    });
    std::unique_lock lock(mutex);
    doneChanged.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

// ---- MainQueue

MainQueue::MainQueue() : core_(std::make_shared<detail::MainCore>()) {}

MainQueue& MainQueue::shared() {
    // Never destroyed: work may still be posted while static objects are torn down at exit.
    static MainQueue* queue = new MainQueue();
    return *queue;
}

bool MainQueue::isMainThread() {
    return ::gettid() == ::getpid();
}

void MainQueue::post(std::function<void()> fn) {
    core_->push(std::move(fn));
}

void MainQueue::postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
    core_->pushAt(detail::dueAfter(delay), std::move(fn));
}

std::size_t MainQueue::runOnce(std::chrono::nanoseconds wait) {
    if (!isMainThread()) return 0;
    auto tasks = core_->take(detail::dueAfter(wait), std::numeric_limits<std::size_t>::max());
    for (auto& task : tasks) {
        task();
        task = nullptr;
    }
    return tasks.size();
}

bool MainQueue::runUntil(const std::function<bool()>& predicate, std::chrono::nanoseconds timeout) {
    if (!isMainThread()) return false;
    using namespace std::chrono_literals;
    const Instant end = detail::dueAfter(timeout);
    for (;;) {
        if (predicate()) return true;
        const Instant now = Clock::monotonicNow();
        if (now >= end) return false;
        runOnce(std::min<std::chrono::nanoseconds>(end - now, 10ms));
    }
}

void MainQueue::run() {
    if (!isMainThread()) return;
    while (!stopRequested_.exchange(false))
        runOnce(std::chrono::nanoseconds::max());
}

void MainQueue::stop() {
    stopRequested_ = true;
    core_->interrupt();
}

void MainQueue::setWakeHandler(std::function<void()> wake) {
    core_->setWakeHandler(std::move(wake));
}

std::optional<std::chrono::nanoseconds> MainQueue::timeUntilDue() const {
    return core_->timeUntilDue();
}

// ---- Timer

struct Timer::State {
    std::weak_ptr<detail::QueueCore> queue;
    std::function<void()> handler;
    std::chrono::nanoseconds interval{};
    bool repeats = false;

    std::mutex mutex;
    std::condition_variable idle;
    bool cancelled = false;
    bool finished = false;  // a one-shot timer that has run
    bool running = false;
    Instant due;
};

namespace {

void schedule(const std::shared_ptr<Timer::State>& state);

void fire(const std::shared_ptr<Timer::State>& state) {
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled || state->finished) return;
        state->running = true;
    }
    state->handler();
    std::function<void()> released;
    {
        std::lock_guard lock(state->mutex);
        state->running = false;
        if (!state->repeats) state->finished = true;
        if (state->cancelled || state->finished) {
            released = std::move(state->handler);
        } else {
            const Instant now = Clock::monotonicNow();
            state->due += state->interval;
            if (state->due <= now) {
                auto missed = (now - state->due) / state->interval + 1;
                state->due += missed * state->interval;
            }
            schedule(state);
        }
        state->idle.notify_all();
    }
}

void schedule(const std::shared_ptr<Timer::State>& state) {
    if (auto queue = state->queue.lock()) {
        queue->pushAt(state->due, [state] { fire(state); });
    }
}

}  // namespace

Timer Timer::start(const std::shared_ptr<detail::QueueCore>& core, std::chrono::nanoseconds delay,
                   std::chrono::nanoseconds interval, bool repeats, std::function<void()> handler) {
    Timer timer;
    timer.state_ = std::make_shared<State>();
    State& state = *timer.state_;
    state.queue = core;
    state.handler = std::move(handler);
    state.interval = interval;
    state.repeats = repeats;
    state.due = detail::dueAfter(delay);
    schedule(timer.state_);
    return timer;
}

namespace {
std::chrono::nanoseconds atLeastOneMillisecond(std::chrono::nanoseconds interval) {
    return std::max<std::chrono::nanoseconds>(interval, std::chrono::milliseconds(1));
}
}  // namespace

Timer Timer::once(SerialQueue& queue, std::chrono::nanoseconds delay,
                  std::function<void()> handler) {
    return start(queue.core_, delay, {}, false, std::move(handler));
}

Timer Timer::once(MainQueue& queue, std::chrono::nanoseconds delay, std::function<void()> handler) {
    return start(queue.core_, delay, {}, false, std::move(handler));
}

Timer Timer::repeating(SerialQueue& queue, std::chrono::nanoseconds interval,
                       std::function<void()> handler) {
    interval = atLeastOneMillisecond(interval);
    return start(queue.core_, interval, interval, true, std::move(handler));
}

Timer Timer::repeating(MainQueue& queue, std::chrono::nanoseconds interval,
                       std::function<void()> handler) {
    interval = atLeastOneMillisecond(interval);
    return start(queue.core_, interval, interval, true, std::move(handler));
}

Timer::~Timer() {
    cancel();
}

Timer::Timer(Timer&& other) noexcept : state_(std::move(other.state_)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Timer::cancel() {
    if (!state_) return;
    std::function<void()> released;
    {
        std::unique_lock lock(state_->mutex);
        state_->cancelled = true;
        auto queue = state_->queue.lock();
        if (!(queue && queue->isCurrent())) {
            state_->idle.wait(lock, [this] { return !state_->running; });
        }
        // From inside the handler the run is still on the stack; fire() releases it afterwards.
        if (!state_->running) released = std::move(state_->handler);
    }
}

bool Timer::isActive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->cancelled && !state_->finished;
}

}  // namespace dudodozo::platform
