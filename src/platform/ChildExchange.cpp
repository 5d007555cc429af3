#include "platform/ChildExchange.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/SpawnIsolated.h"

namespace dudodozo::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 65536;
constexpr auto kMaximumPollSlice = 50ms;
constexpr auto kIdleSleep = 1ms;
constexpr auto kTerminationGrace = 1s;
constexpr auto kTerminationCheck = 10ms;
constexpr auto kFinalWait = 1s;
constexpr auto kFinalCheck = 1ms;

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Moves a fresh descriptor to 3 or more with close-on-exec, so that wiring descriptors 0 to 2 in
// the child can never overwrite it.
Result<fs::UniqueFd> above2(int fd) {
    fs::UniqueFd owned(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(Error::fromErrno("move descriptor above 2"));
    return fs::UniqueFd(moved);
}

Result<fs::UniqueFd> openDevNull(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("open /dev/null"));
    return above2(fd);
}

struct Pipe {
    fs::UniqueFd read;
    fs::UniqueFd write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe"));
    fs::UniqueFd writeEnd(fds[1]);
    auto r = above2(fds[0]);
    if (!r) return fail(r.error());
    auto w = above2(writeEnd.release());
    if (!w) return fail(w.error());
    return Pipe{std::move(*r), std::move(*w)};
}

bool waitForExit(int pid, std::chrono::nanoseconds limit, std::chrono::nanoseconds slice) {
    const auto end = Clock::monotonicNow() + limit;
    for (;;) {
        if (childHasExited(pid)) return true;
        if (Clock::monotonicNow() >= end) return false;
        std::this_thread::sleep_for(slice);
    }
}

void signalGroup(int pid, int signal) {
    // The group id stays reserved while the unreaped child exists, so this cannot hit a stranger.
    ::kill(-pid, signal);
    ::kill(pid, signal);
}

std::optional<int> reapBlocking(int pid) {
    int status = 0;
    for (;;) {
        pid_t rc = ::waitpid(pid, &status, 0);
        if (rc == pid) return status;
        if (rc < 0 && errno != EINTR) return std::nullopt;
    }
}

bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::optional<int> ChildExchange::exitStatus() const {
    if (!waitStatus || !WIFEXITED(*waitStatus)) return std::nullopt;
    return WEXITSTATUS(*waitStatus);
}

Result<LaunchedChild> launchChild(const ChildLaunch& launch) {
    if (launch.arguments.empty()) return fail(Error{EINVAL, "launch: no executable"});
    const std::string& executable = launch.arguments.front();
    if (executable.empty() || executable.front() != '/') {
        return fail(Error{EINVAL, "launch: executable path is not absolute"});
    }
    for (const auto& argument : launch.arguments) {
        if (hasNul(argument)) return fail(Error{EINVAL, "launch: argument holds a NUL byte"});
    }
    for (const auto& entry : launch.environment) {
        if (hasNul(entry)) return fail(Error{EINVAL, "launch: environment holds a NUL byte"});
    }
    if (launch.directoryDescriptor < 0 && hasNul(launch.directoryPath)) {
        return fail(Error{EINVAL, "launch: folder path holds a NUL byte"});
    }

    auto nullIn = openDevNull(O_RDONLY);
    if (!nullIn) return fail(nullIn.error());
    auto nullOut = openDevNull(O_WRONLY);
    if (!nullOut) return fail(nullOut.error());

    LaunchedChild child;
    // The child's ends, closed in the parent as soon as the spawn has happened or failed.
    fs::UniqueFd childIn;
    fs::UniqueFd childOut;
    fs::UniqueFd childErr;
    if (launch.pipeInput) {
        auto pipe = makePipe();
        if (!pipe) return fail(pipe.error());
        childIn = std::move(pipe->read);
        child.input = std::move(pipe->write);
    }
    if (launch.captureOutput) {
        auto pipe = makePipe();
        if (!pipe) return fail(pipe.error());
        childOut = std::move(pipe->write);
        child.output = std::move(pipe->read);
    }
    if (launch.captureError) {
        auto pipe = makePipe();
        if (!pipe) return fail(pipe.error());
        childErr = std::move(pipe->write);
        child.error = std::move(pipe->read);
    }

    std::vector<char*> envp;
    envp.reserve(launch.environment.size() + 1);
    for (const auto& entry : launch.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    SpawnRequest request;
    request.arguments = launch.arguments;
    request.environment = envp.data();
    request.sources = {childIn.valid() ? childIn.get() : nullIn->get(),
                       childOut.valid() ? childOut.get() : nullOut->get(),
                       childErr.valid() ? childErr.get() : nullOut->get()};
    request.directoryDescriptor = launch.directoryDescriptor;
    request.directoryPath = launch.directoryPath;
    auto pid = spawnIsolated(request);
    childIn.reset();
    childOut.reset();
    childErr.reset();
    if (!pid) return fail(pid.error());
    child.pid = *pid;
    return child;
}

ChildExchange collectChild(int pid, std::span<const int> outputs,
                           std::span<const std::size_t> limits, ByteView input, int inputDescriptor,
                           Clock::MonotonicInstant deadline) {
    ChildExchange result;
    result.outputs.resize(outputs.size());
    std::vector<bool> open(outputs.size());
    // A negative descriptor stands for an output that was never captured.
    for (std::size_t i = 0; i < outputs.size(); ++i)
        open[i] = outputs[i] >= 0;
    fs::UniqueFd in(inputDescriptor);
    std::size_t written = 0;
    bool abnormal = false;

    if (in.valid() && input.empty()) in.reset();
    for (int fd : outputs) {
        if (fd >= 0 && !setNonBlocking(fd)) abnormal = true;
    }
    if (in.valid() && !setNonBlocking(in.get())) abnormal = true;

    Bytes chunk(kReadChunk);
    bool exited = false;
    while (!abnormal) {
        if (!exited) exited = childHasExited(pid);
        bool anyOpen = std::find(open.begin(), open.end(), true) != open.end();
        if (exited && !anyOpen && !in.valid()) break;
        const auto now = Clock::monotonicNow();
        if (now >= deadline) {
            result.timedOut = true;
            abnormal = true;
            break;
        }

        std::vector<pollfd> fds;
        std::vector<int> owners;  // index of the output, or -1 for the input
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (open[i]) {
                fds.push_back({outputs[i], POLLIN, 0});
                owners.push_back(static_cast<int>(i));
            }
        }
        if (in.valid()) {
            fds.push_back({in.get(), POLLOUT, 0});
            owners.push_back(-1);
        }
        if (fds.empty()) {
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        long long timeout = std::clamp<long long>(left.count(), 1, kMaximumPollSlice.count());
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            abnormal = true;
            break;
        }
        for (std::size_t k = 0; k < fds.size() && !abnormal; ++k) {
            if (fds[k].revents == 0) continue;
            if (owners[k] < 0) {
                if ((fds[k].revents & POLLOUT) == 0) {
                    abnormal = true;
                    break;
                }
                ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
                if (n < 0) {
                    if (errno != EINTR && errno != EAGAIN) abnormal = true;
                    continue;
                }
                written += static_cast<std::size_t>(n);
                if (written == input.size()) in.reset();
                continue;
            }
            const auto index = static_cast<std::size_t>(owners[k]);
            ssize_t n = ::read(outputs[index], chunk.data(), chunk.size());
            if (n == 0) {
                open[index] = false;
            } else if (n < 0) {
                if (errno != EINTR && errno != EAGAIN) abnormal = true;
            } else {
                Bytes& buffer = result.outputs[index];
                buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
                if (buffer.size() > limits[index]) {
                    result.overflowed = true;
                    abnormal = true;
                }
            }
        }
    }

    if (abnormal) {
        signalGroup(pid, SIGTERM);
        waitForExit(pid, kTerminationGrace, kTerminationCheck);
        // Also when the child has exited: members of its group may still hold the outputs.
        signalGroup(pid, SIGKILL);
    }
    waitForExit(pid, kFinalWait, kFinalCheck);
    if (childHasExited(pid)) {
        result.waitStatus = reapBlocking(pid);
    } else {
        // Stuck in the kernel beyond SIGKILL: someone must still reap it, but not this caller.
        std::thread([pid] { reapBlocking(pid); }).detach();
    }

    bool allClosed = std::find(open.begin(), open.end(), true) == open.end();
    result.complete =
        !abnormal && !result.timedOut && !result.overflowed && allClosed && written == input.size();
    return result;
}

}  // namespace dudodozo::platform
