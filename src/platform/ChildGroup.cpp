#include "platform/ChildGroup.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "platform/Fs.h"
#include "platform/FsTree.h"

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

Result<bool> groupHasLiveMembers(int group) {
    if (::kill(-group, 0) != 0) {
        if (errno == ESRCH) return false;
        return fail(Error::fromErrno("kill"));
    }
    auto names = fs::listDirectory("/proc");
    if (!names) return true;
    for (const std::string& name : *names) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = fs::readFile("/proc/" + name + "/stat", 4096);
        if (!stat) continue;
        // "pid (comm) state ppid pgrp ...": the command may hold spaces and parentheses.
        std::string line(stat->begin(), stat->end());
        std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        char state = line[close + 2];
        std::size_t cursor = close + 3;
        long fields[2] = {0, 0};
        bool parsed = true;
        for (long& field : fields) {
            std::size_t start = line.find_first_not_of(' ', cursor);
            std::size_t end = line.find(' ', start);
            if (start == std::string::npos || end == std::string::npos) {
                parsed = false;
                break;
            }
            field = std::stol(line.substr(start, end - start));
            cursor = end;
        }
        if (!parsed || fields[1] != group) continue;
        if (state != 'Z' && state != 'X') return true;
    }
    return false;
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
