#include "store/deck/ReceiptsTestSupport.h"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace dudodozo::testing {

HeldInChild::HeldInChild(const std::function<std::shared_ptr<void>()>& hold) {
    int toChild[2];
    int toParent[2];
    if (::pipe(toChild) != 0) return;
    if (::pipe(toParent) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(toChild[1]);
        ::close(toParent[0]);
        std::shared_ptr<void> kept;
        try {
            kept = hold();
        } catch (...) {
        }
        char answer = kept ? 'y' : 'n';
        (void)!::write(toParent[1], &answer, 1);
        char ignored;
        while (::read(toChild[0], &ignored, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    toChild_ = toChild[1];
    if (pid_ > 0) {
        char answer = 'n';
        while (::read(toParent[0], &answer, 1) < 0 && errno == EINTR) {
        }
        held_ = answer == 'y';
    }
    ::close(toParent[0]);
}

HeldInChild::~HeldInChild() {
    release();
}

void HeldInChild::release() {
    if (toChild_ >= 0) {
        ::close(toChild_);
        toChild_ = -1;
    }
    reap();
}

void HeldInChild::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    release();
}

void HeldInChild::reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace dudodozo::testing
