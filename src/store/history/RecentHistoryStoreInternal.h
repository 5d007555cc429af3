// Helpers shared by the recent history's source files; not part of its interface.
#pragma once

#include <string>
#include <string_view>

namespace dudodozo::recent_history {

// A fresh lowercase UUID.
std::string newUUID();

}  // namespace dudodozo::recent_history
