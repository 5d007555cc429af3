// ServerIdentityHandshake: proves that a running local deck server is the one built from the
// selected toolkit release, and that this release is the one the application was built for.
//
// - selectedIdentity reads the selected toolkit's release record, verifies every runtime payload
//   file byte for byte (and its executable bit), checks the record against the compiled release
//   identity, and answers the identity a matching server must report. Nothing is cached: a
//   toolkit changed on disk is noticed at the next call.
// - classify checks a /ping reply body and compares the identity it reports with the expected one.
// - canonicalDeckPath and canonicalDeckPathSHA256 name a deck folder the way the server does.
//
// Pure functions without shared state: safe from any thread. selectedIdentity reads and hashes
// files and so belongs off the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "deckservice/server/ServerProcessIdentity.h"
#include "platform/Bytes.h"

namespace dudodozo {

// The toolkit release the application was built with (the values compiled into the
// application), as selectedIdentity compares a release record with it. Passed in, so that tests
// can select fixture releases.
struct CompiledReleaseIdentity {
    std::int64_t schema = 0;
    std::uint64_t sequence = 0;
    std::string releaseID;
    std::string payloadSHA256;
    std::string manifestSHA256;
    std::int64_t shellServerProtocolMin = 0;
    std::int64_t shellServerProtocolMax = 0;
    std::int64_t coordinatorABIMin = 0;
    std::int64_t coordinatorABIMax = 0;
    bool operator==(const CompiledReleaseIdentity&) const = default;
};

namespace ServerIdentityHandshake {

// The only handshake protocol this application speaks.
inline constexpr std::int64_t protocolVersion = 1;

// True for exactly 64 lowercase hexadecimal digits.
bool isValidDigest(std::string_view text);

// On success the identity a server of the toolkit at kitRoot must report. On failure a
// selectedKit refusal naming the file at fault (the first check that failed).
std::expected<ServerProcessIdentity, ServerIdentityRefusal> selectedIdentity(
    const std::string& kitRoot, const CompiledReleaseIdentity& compiled);

// The verdict on a /ping reply body: unreachable without a body, malformedPing for an unusable
// reply, incompatible for another build, verified otherwise.
ServerProbeResult classify(const std::optional<platform::Bytes>& data,
                           const ServerProcessIdentity& expected);

// The real path of an existing folder (every link, "." and ".." resolved); for a path that cannot
// be resolved, the path made absolute and standardised without resolving links.
std::string canonicalDeckPath(const std::string& path);
// The SHA-256 digest text of canonicalDeckPath(path)'s UTF-8 bytes.
std::string canonicalDeckPathSHA256(const std::string& path);

}  // namespace ServerIdentityHandshake
}  // namespace dudodozo
