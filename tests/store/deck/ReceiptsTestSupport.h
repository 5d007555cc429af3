// Test helpers of the receipt, session and registry suites.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

namespace dudodozo::testing {

// Runs `hold` in a forked child. The child keeps what hold answers (null means it failed) until
// the parent releases it, or until the child is killed, which is how a crashed holder looks.
// The parent's constructor returns once the child has answered.
class HeldInChild {
  public:
    explicit HeldInChild(const std::function<std::shared_ptr<void>()>& hold);
    ~HeldInChild();
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    // Whether hold answered something in the child.
    bool held() const { return held_; }
    // The child lets go of what it holds and exits normally; waits for it.
    void release();
    // The child dies at once (SIGKILL) without letting go of anything; waits for it.
    void kill();

  private:
    void reap();
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool held_ = false;
};

}  // namespace dudodozo::testing
