// log: the unified log of the application (what NSLog writes on macOS): one line per message on
// standard error. Tests may capture the lines to check what was logged.
//
// Thread safety: every function may be called from any thread; a line is written whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dudodozo::platform::log {

// Writes one line (a line feed is added) to standard error, and to the capture when it is on.
void write(std::string_view line);

// Starts keeping every written line (forgetting what was kept before), or stops keeping them.
void setCapture(bool on);

// The lines kept since the capture was turned on, oldest first.
std::vector<std::string> captured();

}  // namespace dudodozo::platform::log
