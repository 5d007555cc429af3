// Hostile files: what a hostile local user can plant at the name where a reader expects its own
// regular file, and a way to run the reader against it that turns a hang or a whole read of a huge
// file into a test failure instead of a stuck or swapping test run.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "support/CrashHarness.h"

namespace dudodozo::testing {

enum class HostileNode {
    link,          // a symbolic link to a regular file holding the expected contents
    danglingLink,  // a symbolic link to nothing
    fifo,          // a named pipe nobody writes to: a blocking open or read waits for ever
    sparse2GiB,    // a 2 GiB file of holes: cheap on disk, 2 GiB in memory if read whole
    folder,        // an empty folder
    mode000,       // the expected contents with no permission bits, read by an unprivileged user
};

inline constexpr HostileNode kHostileNodes[] = {
    HostileNode::link,       HostileNode::danglingLink, HostileNode::fifo,
    HostileNode::sparse2GiB, HostileNode::folder,       HostileNode::mode000,
};

std::string toString(HostileNode node);

// Replaces whatever is at path with the node. contents is what the reader would accept: the
// link's target (path + ".target", beside it) and the mode 000 file hold it.
void plantHostileNode(HostileNode node, const std::filesystem::path& path,
                      const std::string& contents);

// Runs reader in a forked child that a blocked read cannot keep (an alarm ends it after a few
// seconds), as the user "nobody" for mode000 (root reads anything; the folders from path's
// parent up to the temporary root are opened to others for it). The child fails when its
// resident memory grew by more than 64 MiB, the sign of a huge file read whole. reader answers
// true when it handled the node as it should; it runs in the child only, so it must not use gtest
// assertions.
ChildResult runReaderAgainst(HostileNode node, const std::filesystem::path& path,
                             const std::function<bool()>& reader);

}  // namespace dudodozo::testing
