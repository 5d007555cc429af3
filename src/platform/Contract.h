// Contract: run-time checks of preconditions that a comment states, such as "REQUIRES: the store
// lock is held" or "runs on the watcher queue". In debug builds and in sanitizer builds (the
// tests) a broken contract prints what was broken and where, then aborts the process; in other
// builds the checks compile to nothing, so they may sit on hot paths.
#pragma once

#include <source_location>
#include <string_view>

namespace dudodozo::platform {

#if !defined(NDEBUG) || defined(CORVANTIS_CHECK_CONTRACTS)
inline constexpr bool kContractsChecked = true;
#else
inline constexpr bool kContractsChecked = false;
#endif

// Writes "contract broken: <what> (<file>:<line>, <function>)" to standard error and aborts.
[[noreturn]] void contractBroken(std::string_view what, const std::source_location& where);

}  // namespace dudodozo::platform
