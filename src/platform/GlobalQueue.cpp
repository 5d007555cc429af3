#include "platform/GlobalQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace dudodozo::platform {
namespace {

class Pool {
  public:
    void push(std::function<void()> fn) {
        std::unique_lock lock(mutex_);
        items_.push_back(std::move(fn));
        if (idle_ < items_.size() && workers_ < GlobalQueue::kMaximumWorkers) {
            ++workers_;
            std::thread([this] { work(); }).detach();
        }
        lock.unlock();
        ready_.notify_one();
    }

  private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !items_.empty(); });
            --idle_;
            auto fn = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            fn();
            // The item's captures go before the lock is taken again: they may submit work.
            fn = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> items_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
};

// Never destroyed: detached workers use it until the process ends.
Pool& pool() {
    static Pool* shared = new Pool;
    return *shared;
}

}  // namespace

void GlobalQueue::async(std::function<void()> fn) {
    pool().push(std::move(fn));
}

}  // namespace dudodozo::platform
