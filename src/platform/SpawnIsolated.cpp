#include "platform/SpawnIsolated.h"

#include <atomic>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

namespace dudodozo::platform {
namespace {

class SpawnSetup {
  public:
    SpawnSetup() {
        actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attrReady_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attrReady_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(const SpawnRequest& request) {
        if (!actionsReady_ || !attrReady_) return ENOMEM;
        int rc = 0;
        if (request.directoryDescriptor >= 0) {
            rc = ::posix_spawn_file_actions_addfchdir_np(&actions_, request.directoryDescriptor);
        } else if (request.directoryPath) {
            rc = ::posix_spawn_file_actions_addchdir_np(&actions_, request.directoryPath->c_str());
        }
        if (rc != 0) return rc;
        for (int target = 0; target < 3; ++target) {
            rc = ::posix_spawn_file_actions_adddup2(&actions_, request.sources[target], target);
            if (rc != 0) return rc;
        }
        // Nothing but descriptors 0 to 2 reaches the child, close-on-exec or not.
        if ((rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) != 0) return rc;

        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        if ((rc = ::posix_spawnattr_setpgroup(&attr_, 0)) != 0) return rc;
        if ((rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return rc;
        if ((rc = ::posix_spawnattr_setsigmask(&attr_, &none)) != 0) return rc;
        short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        return ::posix_spawnattr_setflags(&attr_, flags);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actionsReady_ = false;
    bool attrReady_ = false;
};

std::atomic<std::uint64_t> spawned{0};

}  // namespace

Result<int> spawnIsolated(const SpawnRequest& request) {
    SpawnSetup setup;
    int rc = setup.prepare(request);
    if (rc != 0) return fail(Error::fromErrno(rc, "prepare spawn"));

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 1);
    for (const auto& argument : request.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (request.searchPath) {
        rc = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(),
                            request.environment);
    } else {
        rc = ::posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv.data(),
                           request.environment);
    }
    if (rc != 0) return fail(Error::fromErrno(rc, "spawn " + request.arguments.front()));
    spawned.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(pid);
}

std::uint64_t spawnedChildren() {
    return spawned.load(std::memory_order_relaxed);
}

bool childHasExited(int pid) {
    siginfo_t info{};
    for (;;) {
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0) return info.si_pid != 0;
        if (errno != EINTR) return true;
    }
}

}  // namespace dudodozo::platform
