#include "deckservice/server/ServerTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Environment.h"
#include "platform/Http.h"
#include "support/TempDir.h"

namespace dudodozo::testing {

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool pumpUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    return platform::MainQueue::shared().runUntil(ready, limit);
}

bool waitForListener(int port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto reply =
            platform::http::perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/ping",
                                     .timeout = std::chrono::seconds(5)});
        if (reply) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

platform::ChildProcess startPeer(const PeerOptions& options) {
    platform::ProcessOptions process;
    if (options.behaviour.empty()) {
        process.arguments = {"/usr/bin/python3", options.kitRoot + "/deck-serve.py"};
        if (options.managed) process.arguments.push_back("--managed-parent-stdin");
    } else {
        process.arguments = {
            "/usr/bin/python3",
            std::string(CORVANTIS_SOURCE_DIR) + "/tests/deckservice/server/retirement_peer.py",
            options.kitRoot, options.behaviour};
    }
    process.workingDirectory = options.kitRoot;
    auto environment = platform::processEnvironment();
    environment["DECK_PORT"] = std::to_string(options.port);
    environment["DUDODOZO_REGISTRY"] = options.registryPath;
    environment["PYTHONDONTWRITEBYTECODE"] = "1";
    process.environment = environment;
    process.input = platform::ProcessInput::pipe();
    int log = ::open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    process.output = platform::ProcessOutput::toDescriptor(log);
    process.error = platform::ProcessOutput::toDescriptor(log);
    auto child = platform::Process::spawn(process);
    ::close(log);
    if (!child) {
        ADD_FAILURE() << child.error().message;
        std::abort();
    }
    EXPECT_TRUE(waitForListener(options.port)) << readText(options.logPath);
    return std::move(*child);
}

std::map<std::string, std::string> environmentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::map<std::string, std::string> out;
    std::string entry;
    std::istringstream entries(buffer.str());
    while (std::getline(entries, entry, '\0')) {
        auto equals = entry.find('=');
        if (equals != std::string::npos)
            out.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return out;
}

}  // namespace dudodozo::testing
