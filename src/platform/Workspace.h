// workspace: the desktop's notifications about the computer itself, as NSWorkspace's
// notification center posts them: the computer is about to sleep, and it woke again.
//
// NotificationCenter keeps observers of named notifications and delivers each posted notification
// to them on the main queue. notificationCenter() is the workspace's own center: on Linux its sleep
// and wake notifications come from logind's PrepareForSleep signal on the system bus (true before
// the computer sleeps, false after it woke). A process without a system bus or without logind
// simply never sees them. Tests post on a center of their own.
//
// Thread safety: every member of NotificationCenter may be called from any thread. Observers run
// on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dudodozo::platform::workspace {

// The names of the two notifications the workspace's center posts.
inline constexpr std::string_view willSleepNotification = "workspace.will-sleep";
inline constexpr std::string_view didWakeNotification = "workspace.did-wake";

class NotificationCenter {
  public:
    using Token = std::uint64_t;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Registers `block` for every notification named `name`, from any sender; it runs on the main
    // queue. Answers the token that removes it (never 0).
    Token addObserver(std::string name, std::function<void()> block);
    // Removes the observer. Once this returns on the main thread, its block never runs again,
    // even for a notification posted before. An unknown or removed token changes nothing.
    void removeObserver(Token token);
    // Delivers `name` to each observer registered for it now, each on the main queue.
    void post(std::string_view name);

  private:
    struct Registry {
        std::mutex mutex;
        Token next = 1;
        std::map<Token, std::pair<std::string, std::shared_ptr<std::function<void()>>>> observers;
    };
    // Shared with queued deliveries, which may outlive the center.
    std::shared_ptr<Registry> registry_;
};

// The workspace's center, for the life of the process. The first call starts following logind on
// the system bus (a thread of its own that waits for its signals).
NotificationCenter& notificationCenter();

// Follows logind's PrepareForSleep signal on one bus and posts will-sleep (true) and did-wake
// (false) on a center. Only signals sent by the owner of "org.freedesktop.login1" from its manager
// object count, so that no other program on the bus can pause or resume the application's checks.
// Destroying it stops following; the center must outlive it.
class LogindSleepSignals {
  public:
    // `busAddress` is a D-Bus address; empty means the system bus. Connecting happens on the
    // follower's own thread: a bus that cannot be reached leaves it idle.
    LogindSleepSignals(NotificationCenter& center, std::string busAddress = {});
    ~LogindSleepSignals();
    LogindSleepSignals(const LogindSleepSignals&) = delete;
    LogindSleepSignals& operator=(const LogindSleepSignals&) = delete;

    // Waits up to `timeout` until the follower has subscribed (true) or given up (false). For
    // tests, which must not send a signal before anyone listens.
    bool waitUntilFollowing(std::chrono::milliseconds timeout);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dudodozo::platform::workspace
