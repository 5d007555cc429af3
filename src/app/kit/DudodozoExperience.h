// DudodozoExperience: the experience settings every window shares. The launch publishes the
// runtime profile's raw name here for the code that reads it.
//
// Not built yet: the simplified and power-user experience switch and its change notices.
#pragma once

#include <string>

namespace dudodozo::DudodozoExperience {

// "combined" or "mac" once the launch has set it; empty before.
inline std::string runtimeProfile;

}  // namespace dudodozo::DudodozoExperience
