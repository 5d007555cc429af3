// Environment: the variables of this process, read as one map.
//
// Thread safety: safe to call from any thread as long as no thread changes the environment
// meanwhile (setenv is not synchronised by the C library).
#pragma once

#include <map>
#include <string>

namespace dudodozo::platform {

// Every variable of this process's environment, name to value. An entry without "=" is skipped;
// of two entries with one name the first wins, as getenv answers.
std::map<std::string, std::string> processEnvironment();

}  // namespace dudodozo::platform
