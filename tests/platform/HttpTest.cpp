#include "platform/Http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/GlobalQueue.h"

namespace dudodozo::platform::http {
namespace {

using namespace std::chrono_literals;

// A one-connection loopback server: answers the first request with `reply(request text)`.
class OneShotServer {
  public:
    explicit OneShotServer(std::function<std::string(const std::string&)> reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this, reply] {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Reads the head and, when announced, the body.
            for (;;) {
                auto head = request.find("\r\n\r\n");
                if (head != std::string::npos) {
                    auto at = request.find("Content-Length: ");
                    std::size_t want =
                        at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                    if (request.size() >= head + 4 + want) break;
                }
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                received_ = request;
            }
            std::string answer = reply(request);
            if (!answer.empty()) (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        });
    }
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

std::string reply(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extra + "\r\n" + body;
}

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(Http, GetAnswersStatusBodyAndTheRequestedAddress) {
    OneShotServer server([](const std::string&) { return reply(404, "{\"ok\":false}"); });
    auto response = perform({.url = server.url("/ping")});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(toString(response->body), "{\"ok\":false}");
    EXPECT_EQ(response->url, server.url("/ping"));
    EXPECT_TRUE(server.received().starts_with("GET /ping HTTP/1.1\r\n"));
}

TEST(Http, PostSendsHeadersAndBody) {
    OneShotServer server([](const std::string&) { return reply(202, "done"); });
    auto response = perform(
        {.method = Request::Method::post,
         .url = server.url("/connection/retire"),
         .headers = {{"X-Deck-Client", "dudodozo-reconnect"}, {"Content-Type", "application/json"}},
         .body = toBytes("{\"a\":1}")});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 202);
    const std::string seen = server.received();
    EXPECT_TRUE(seen.starts_with("POST /connection/retire HTTP/1.1\r\n"));
    EXPECT_NE(seen.find("X-Deck-Client: dudodozo-reconnect\r\n"), std::string::npos);
    EXPECT_EQ(seen.find("Expect:"), std::string::npos);
    EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"a\":1}"));
}

TEST(Http, ARedirectIsAnsweredAsItIsAndNotFollowed) {
    OneShotServer server([](const std::string&) {
        return reply(302, "moved", "Location: http://127.0.0.1:1/elsewhere\r\n");
    });
    auto response = perform({.url = server.url("/ping")});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->url, server.url("/ping"));
    EXPECT_EQ(toString(response->body), "moved");
}

TEST(Http, FailuresSayWhatEndedTheExchange) {
    {
        auto response = perform({.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/"});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, Failure::Kind::connectionRefused);
    }
    {
        OneShotServer server([](const std::string&) { return reply(200, std::string(2000, 'x')); });
        auto response = perform({.url = server.url("/"), .maximumBodyBytes = 1000});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, Failure::Kind::tooLarge);
    }
    {
        OneShotServer server([](const std::string&) {
            std::this_thread::sleep_for(600ms);
            return std::string();
        });
        auto response = perform({.url = server.url("/"), .timeout = 200ms});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, Failure::Kind::timedOut);
    }
    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", ""}) {
        auto response = perform({.url = url});
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().kind, Failure::Kind::invalidRequest) << url;
    }
}

TEST(GlobalQueue, RunsBlockingItemsSideBySide) {
    // Four items that each wait for all four to have started finish only if they run at once.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i) {
        GlobalQueue::async([&] {
            ++started;
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (started < 4 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
            ++finished;
        });
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (finished < 4 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(started.load(), 4);
}

}  // namespace
}  // namespace dudodozo::platform::http
