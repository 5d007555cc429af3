// Steps shared by the files of Server; not part of its interface.
#pragma once

#include <chrono>
#include <optional>

#include "platform/Bytes.h"
#include "platform/Http.h"

namespace dudodozo::server_internal {

// Aborts, with a log line, unless called on the main thread.
void requireMainThread(const char* what);

// A time-out in seconds as milliseconds; a negative or non-finite value counts as 0.
std::chrono::milliseconds millisecondsOf(double seconds);

// The reply body of one exchange, or nothing when no reply came (refused, timed out, cut off);
// the whole reply into *response when asked for.
std::optional<platform::Bytes> fetch(const platform::http::Request& request,
                                     std::optional<platform::http::Response>* response);

}  // namespace dudodozo::server_internal
