#include "platform/FileWatch.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace dudodozo::platform {

struct FileEventSource::State {
    SerialQueue* queue = nullptr;
    std::function<void(unsigned)> handler;
    // Held while the handler runs, so that cancel() from another thread waits for the run; the
    // handler itself may cancel its own source.
    std::recursive_mutex runMutex;
    std::atomic<bool> cancelled{false};
    // Guarded by the hub's mutex.
    fs::UniqueFd fd;
    int watch = -1;
};

namespace {

constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

unsigned translate(std::uint32_t mask) {
    unsigned events = 0;
    if (mask & (IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) {
        events |= fileevent::kWrite;
    }
    if (mask & IN_ATTRIB) events |= fileevent::kAttrib;
    if (mask & IN_DELETE_SELF) events |= fileevent::kDelete;
    if (mask & IN_MOVE_SELF) events |= fileevent::kRename;
    if (mask & (IN_UNMOUNT | IN_IGNORED)) events |= fileevent::kRevoke;
    return events;
}

void deliver(const std::shared_ptr<FileEventSource::State>& state, unsigned events) {
    std::lock_guard run(state->runMutex);
    if (state->cancelled.load()) return;
    state->handler(events);
}

// The process's one inotify instance and the thread that reads it. Created on first use and
// never destroyed: the reader thread lives as long as the process.
class Hub {
  public:
    static Hub& shared() {
        static Hub* hub = new Hub();
        return *hub;
    }

    Result<void> add(const std::shared_ptr<FileEventSource::State>& state) {
        std::lock_guard lock(mutex_);
        if (inotify_ < 0) return fail(Error::fromErrno(startError_, "inotify_init1"));
        // The /proc link names the open node itself, whatever became of its path.
        const std::string node = "/proc/self/fd/" + std::to_string(state->fd.get());
        int watch = ::inotify_add_watch(inotify_, node.c_str(), kWatchMask);
        if (watch < 0) return fail(Error::fromErrno("inotify_add_watch"));
        state->watch = watch;
        sources_[watch].push_back(state);
        return {};
    }

    void remove(FileEventSource::State& state) {
        std::lock_guard lock(mutex_);
        if (state.watch >= 0) {
            auto found = sources_.find(state.watch);
            if (found != sources_.end()) {
                auto& list = found->second;
                std::erase_if(list, [&](const auto& s) { return s.get() == &state; });
                if (list.empty()) {
                    ::inotify_rm_watch(inotify_, state.watch);
                    sources_.erase(found);
                }
            }
            state.watch = -1;
        }
        state.fd.reset();
    }

    std::size_t watchCount() {
        std::lock_guard lock(mutex_);
        return sources_.size();
    }

  private:
    Hub() {
        inotify_ = ::inotify_init1(IN_CLOEXEC);
        if (inotify_ < 0) {
            startError_ = errno;
            return;
        }
        std::thread reader([this] { readLoop(); });
        // Named for diagnostics; otherwise it would inherit the name of whichever queue made it.
        ::pthread_setname_np(reader.native_handle(), "corvantis-fsev");
        reader.detach();
    }

    void readLoop() {
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard lock(mutex_);
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<struct inotify_event*>(p);
                p += sizeof(struct inotify_event) + event->len;
                dispatchLocked(*event);
            }
        }
    }

    void dispatchLocked(const struct inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: every source may have missed a change.
            for (auto& [watch, list] : sources_) {
                for (auto& state : list)
                    post(state, fileevent::kWrite);
            }
            return;
        }
        auto found = sources_.find(event.wd);
        if (found == sources_.end()) return;
        unsigned events = translate(event.mask);
        if (events != 0) {
            for (auto& state : found->second)
                post(state, events);
        }
        if (event.mask & IN_IGNORED) {
            // The kernel dropped the watch; its number may be handed out again later.
            for (auto& state : found->second)
                state->watch = -1;
            sources_.erase(found);
        }
    }

    static void post(const std::shared_ptr<FileEventSource::State>& state, unsigned events) {
        if (state->cancelled.load()) return;
        state->queue->async([state, events] { deliver(state, events); });
    }

    std::mutex mutex_;
    int inotify_ = -1;
    int startError_ = 0;
    std::map<int, std::vector<std::shared_ptr<FileEventSource::State>>> sources_;
};

}  // namespace

FileEventSource::~FileEventSource() {
    cancel();
}

FileEventSource::FileEventSource(FileEventSource&& other) noexcept
    : state_(std::move(other.state_)) {}

FileEventSource& FileEventSource::operator=(FileEventSource&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

Result<FileEventSource> FileEventSource::watch(fs::UniqueFd fd, SerialQueue& queue,
                                               std::function<void(unsigned)> handler) {
    auto state = std::make_shared<State>();
    state->queue = &queue;
    state->handler = std::move(handler);
    state->fd = std::move(fd);
    if (auto added = Hub::shared().add(state); !added) {
        state->fd.reset();
        return fail(added.error());
    }
    return FileEventSource(std::move(state));
}

void FileEventSource::cancel() {
    if (!state_) return;
    std::shared_ptr<State> state = std::move(state_);
    {
        std::lock_guard run(state->runMutex);
        state->cancelled.store(true);
    }
    Hub::shared().remove(*state);
}

bool FileEventSource::isActive() const {
    return state_ && !state_->cancelled.load();
}

int FileEventSource::descriptor() const {
    return state_ ? state_->fd.get() : -1;
}

std::size_t activeFileWatchCount() {
    return Hub::shared().watchCount();
}

}  // namespace dudodozo::platform
