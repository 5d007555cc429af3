// Helpers of the deck server tests: free loopback ports, main-queue waits, and deck servers of
// other builds started directly (not through Server) from a fixture kit.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Process.h"

namespace dudodozo::testing {

// A loopback port nothing listened on a moment ago.
int freePort();

// Pumps the main queue until `ready` holds or `limit` passes; answers whether it holds.
bool pumpUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Calls `start` with a callback and pumps the main queue until the callback ran; answers its
// argument (the test fails when it never ran).
template <class T>
std::optional<T> awaitMain(const std::function<void(std::function<void(const T&)>)>& start,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<T> value;
    start([&value](const T& answer) { value = answer; });
    pumpUntil([&] { return value.has_value(); }, limit);
    return value;
}

// True once GET /ping on the port answers at all.
bool waitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A deck server started from a kit without Server: an orphan unless managed, or the retirement
// peer of tests/deckservice/server/retirement_peer.py with `behaviour`. Its output goes to
// `logPath`. The environment carries the port, the registry and the profile state root.
struct PeerOptions {
    std::string kitRoot{};
    int port = 0;
    std::string registryPath{};
    std::string logPath{};
    bool managed = false;
    std::string behaviour{};  // empty: the server itself
};
platform::ChildProcess startPeer(const PeerOptions& options);

// The environment of a running process, read from /proc.
std::map<std::string, std::string> environmentOf(int pid);

}  // namespace dudodozo::testing
