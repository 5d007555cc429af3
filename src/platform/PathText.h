// Shape checks for relative paths written as text, before any of them reaches the file system.
//
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace dudodozo::platform {

// True when every component of path, split at any character of separators, is a name: not
// empty, not "." and not "..". An empty path, a leading, trailing or doubled separator all make
// an empty component, so they answer false. Nothing else (length, NUL, case) is checked.
bool hasOnlyNamedComponents(std::string_view path, std::string_view separators = "/");

}  // namespace dudodozo::platform
