// Error: the failure value of the platform layer. Failures are values, never exceptions:
// every fallible call answers Result<T> (std::expected<T, Error>).
#pragma once

#include <cerrno>
#include <expected>
#include <string>

namespace dudodozo::platform {

struct Error {
    // The errno of the failing system call, or 0 when the failure did not come from one.
    int code = 0;
    // What failed, for logs and for callers that wrap it into their own text ("open x: ...").
    std::string message;

    bool operator==(const Error&) const = default;

    // A system call failed: message is "<what>: <strerror(code)>".
    static Error fromErrno(int code, const std::string& what);
    static Error fromErrno(const std::string& what) { return fromErrno(errno, what); }
    static Error other(std::string message) { return Error{0, std::move(message)}; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace dudodozo::platform
