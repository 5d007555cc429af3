#include "platform/ChildGroup.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace dudodozo::platform::childgroup {

Result<bool> exitedWithoutReaping(int pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid != 0;
        if (errno != EINTR) return fail(Error::fromErrno("waitid"));
    }
}

Result<void> signalGroup(int group, int signal) {
    if (::kill(-group, signal) == 0) return {};
    return fail(Error::fromErrno("kill"));
}

Result<Reaped> reapIfExited(int pid) {
    int status = 0;
    pid_t answered = ::waitpid(pid, &status, WNOHANG);
    if (answered < 0) return fail(Error::fromErrno("waitpid"));
    return Reaped{static_cast<int>(answered), status};
}

int shellStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 128;
}

}  // namespace dudodozo::platform::childgroup
