// KitPublicationLock: the lock file beside a toolkit root that the toolkit installer holds
// exclusively while it installs, rolls back or recovers the toolkit, and that readers of the
// toolkit hold shared while they read it. Its name is the root's path with ".install.lock"
// appended, so it is a sibling of the root, never a member of it.
#pragma once

#include <string>

namespace dudodozo::KitPublicationLock {

inline std::string path(const std::string& kitRoot) {
    return kitRoot + ".install.lock";
}

}  // namespace dudodozo::KitPublicationLock
