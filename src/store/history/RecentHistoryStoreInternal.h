// Helpers shared by the recent history's source files; not part of its interface.
#pragma once

#include <string>
#include <string_view>

namespace dudodozo::recent_history {

// A fresh lowercase UUID.
std::string newUUID();
// Lowercase hexadecimal SHA-256 of the UTF-8 bytes.
std::string sha256Hex(std::string_view text);

}  // namespace dudodozo::recent_history
