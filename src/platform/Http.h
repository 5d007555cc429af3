// http: one HTTP exchange at a time over libcurl, shaped like an ephemeral URL session: no
// cookies, no stored credentials, no cache, no proxy for loopback addresses, and redirects never
// followed (a 3xx reply is answered as it is, from the requested address).
//
// Only "http" and "https" addresses are accepted. A reply body beyond the request's limit ends
// the exchange as a failure rather than being cut short.
//
// Thread safety: perform may be called from any number of threads at once; it blocks the calling
// thread for at most the request's time-out (plus name resolution, which loopback addresses skip).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/Bytes.h"

namespace dudodozo::platform::http {

struct Request {
    enum class Method { get, post };
    Method method = Method::get;
    std::string url;
    // Sent as given, in order ("Name", "value").
    std::vector<std::pair<std::string, std::string>> headers{};
    // The POST body; ignored for GET.
    Bytes body{};
    // The whole exchange, connection included, must finish within this time.
    std::chrono::milliseconds timeout{60'000};
    // Reply bodies larger than this fail with tooLarge.
    std::size_t maximumBodyBytes = 8 * kMiB;
};

struct Response {
    long status = 0;
    // The address that answered. Redirects are never followed, so it is the requested one as
    // libcurl writes it back.
    std::string url;
    Bytes body;
};

struct Failure {
    enum class Kind {
        invalidRequest,     // not an http(s) address, or the request could not be set up
        connectionRefused,  // nothing accepted the connection
        timedOut,           // the time-out passed first
        tooLarge,           // the reply body passed maximumBodyBytes
        transport,          // any other failure on the way (reset, malformed reply, ...)
    };
    Kind kind = Kind::transport;
    std::string message;
    bool operator==(const Failure&) const = default;
};

// On success the reply, whatever its status. On failure what ended the exchange; no reply
// counts then.
std::expected<Response, Failure> perform(const Request& request);

}  // namespace dudodozo::platform::http
