#include "support/CrashHarness.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/Fs.h"

namespace dudodozo::testing {
namespace {

namespace failpoint = platform::fs::failpoint;

constexpr int kBodyFailed = 1;

int runBody(const std::function<bool()>& body) {
    try {
        return body() ? 0 : kBodyFailed;
    } catch (...) {
        return kBodyFailed;
    }
}

// Forks; the child runs childMain and ends with _exit of its answer.
ChildResult forkAndWait(const std::function<int()>& childMain) {
    pid_t pid = ::fork();
    if (pid < 0) return {ChildEnding::failed, std::string("fork: ") + std::strerror(errno)};
    if (pid == 0) ::_exit(childMain());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return {ChildEnding::failed, std::string("waitpid: ") + std::strerror(errno)};
        }
    }
    if (WIFSIGNALED(status)) {
        return {ChildEnding::failed, "killed by signal " + std::to_string(WTERMSIG(status))};
    }
    int code = WEXITSTATUS(status);
    std::string detail = "exit status " + std::to_string(code);
    if (code == failpoint::kCrashExitStatus) return {ChildEnding::crashedAtFailPoint, detail};
    if (code == 0) return {ChildEnding::exitedNormally, detail};
    return {ChildEnding::failed, detail};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, ChildEnding ending) {
    switch (ending) {
        case ChildEnding::crashedAtFailPoint:
            return out << "crashed at the fail point";
        case ChildEnding::exitedNormally:
            return out << "exited normally";
        case ChildEnding::failed:
            return out << "failed";
    }
    return out << "?";
}

std::ostream& operator<<(std::ostream& out, const ChildResult& result) {
    return out << result.ending << " (" << result.detail << ")";
}

ChildResult runInChild(const std::function<bool()>& body) {
    return forkAndWait([&] { return runBody(body); });
}

ChildResult runCrashingBefore(std::uint64_t n, const std::function<bool()>& body) {
    return forkAndWait([&] {
        failpoint::armCrashBefore(n);
        return runBody(body);
    });
}

std::expected<std::uint64_t, std::string> countMutatingCalls(const std::function<bool()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    ChildResult result = forkAndWait([&] {
        ::close(fds[0]);
        failpoint::disarm();
        failpoint::resetCount();
        int code = runBody(body);
        std::uint64_t count = failpoint::mutatingCalls();
        if (code == 0 && ::write(fds[1], &count, sizeof count) != sizeof count) code = kBodyFailed;
        return code;
    });
    ::close(fds[1]);
    std::uint64_t count = 0;
    ssize_t n = ::read(fds[0], &count, sizeof count);
    ::close(fds[0]);
    if (result.ending != ChildEnding::exitedNormally) {
        std::ostringstream text;
        text << "counting child " << result;
        return std::unexpected(text.str());
    }
    if (n != sizeof count) return std::unexpected(std::string("counting child sent no count"));
    return count;
}

InjectedRun runFailingAt(std::uint64_t n, int code, const std::function<bool()>& body) {
    struct Disarm {
        ~Disarm() { failpoint::disarm(); }
    } disarm;
    failpoint::armFailureAt(n, code);
    InjectedRun run;
    run.succeeded = body();
    run.injected = failpoint::failureInjected();
    return run;
}

std::pair<std::uint64_t, bool> countMutatingCallsHere(const std::function<bool()>& body) {
    failpoint::disarm();
    failpoint::resetCount();
    bool succeeded = body();
    return {failpoint::mutatingCalls(), succeeded};
}

}  // namespace dudodozo::testing
