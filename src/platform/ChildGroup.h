// ChildGroup: the single steps with which a caller that started a child in a process group of its
// own (launchChild, spawnIsolated) watches it and ends it itself, when the caller must decide at
// every step, for instance keep the child unreaped (its pid reserved) until its whole group is
// known to be gone.
//
// Every function is one system call (retried after EINTR where said), keeps no state and may be
// called from any thread.
#pragma once

#include "platform/Error.h"

namespace dudodozo::platform::childgroup {

// waitid(WEXITED | WNOHANG | WNOWAIT): whether the child has exited, leaving it unreaped.
// Retried after EINTR. On failure the errno of waitid (ECHILD: not a child of this process).
Result<bool> exitedWithoutReaping(int pid);

// kill(-group, signal): sends signal to every process of the group; signal 0 only asks whether
// the group still exists (ESRCH when it does not). On failure the errno of kill.
Result<void> signalGroup(int group, int signal);

// Whether the group still has a member that runs: kill(-group, 0) first; when that finds members,
// /proc tells whether any of them is more than a zombie. A zombie runs nothing and holds nothing
// but its process table entry, and an orphaned one waits for whatever reaps orphans (init), which
// may take its time; it does not count. On failure (kill failing otherwise than with ESRCH) the
// errno of kill.
Result<bool> groupHasLiveMembers(int group);

// What waitpid(WNOHANG) answered: pid 0 while the child still runs, else the reaped pid and its
// raw wait status.
struct Reaped {
    int pid = 0;
    int status = 0;
};

// waitpid(pid, WNOHANG), not retried: EINTR comes back as the error, for callers that count it as
// "not yet". On failure the errno of waitpid.
Result<Reaped> reapIfExited(int pid);

// The status a shell reports for a raw wait status: the exit code, or 128 plus the signal number
// when a signal ended the child.
int shellStatus(int waitStatus);

}  // namespace dudodozo::platform::childgroup
