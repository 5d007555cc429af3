#include "deckservice/server/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "deckservice/server/ServerDeckDocumentAddress.h"
#include "deckservice/server/ServerInternal.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Fs.h"
#include "platform/GlobalQueue.h"
#include "platform/Http.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "store/history/RecentHistoryStore.h"
#include "store/git/DudodozoGitIsolation.h"

namespace dudodozo {

struct Server::OwnedChild {
    std::uint64_t id = 0;
    std::shared_ptr<platform::ChildProcess> process;
};

struct Server::OwnedStopAttempt {
    std::string ticket;
    std::uint64_t childID = 0;
    std::vector<std::function<void(OwnedStopResult)>> completions;
};

namespace server_internal {

void requireMainThread(const char* what) {
    if (!platform::MainQueue::isMainThread()) {
        platform::log::write(std::string("corvantis: Server::") + what +
                             " called off the main thread");
        std::abort();
    }
}

std::chrono::milliseconds millisecondsOf(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

std::optional<platform::Bytes> fetch(const platform::http::Request& request,
                                     std::optional<platform::http::Response>* response) {
    auto answer = platform::http::perform(request);
    if (!answer) return std::nullopt;
    if (response) *response = *answer;
    return answer->body;
}

}  // namespace server_internal

using namespace server_internal;

std::shared_ptr<Server> Server::create(ServerSettings settings) {
    return std::shared_ptr<Server>(new Server(std::move(settings)));
}

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)), base_("http://127.0.0.1:" + settings_.port) {}

Server::~Server() = default;

std::string Server::logPath() {
    auto folder = platform::paths::logs();
    return folder ? *folder + "/deck-serve.log" : std::string();
}

std::string Server::serverToken() const {
    auto bytes =
        platform::fs::readFile(platform::paths::standardize(settings_.registryPath + ".token"));
    if (!bytes) return {};
    std::string text = platform::toString(*bytes);
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t start = 0, end = text.size();
    while (start < end && isSpace(text[start]))
        ++start;
    while (end > start && isSpace(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

bool Server::ownsChild() const {
    return child_ != nullptr;
}

int Server::childPid() const {
    return child_ ? child_->process->pid() : -1;
}

bool Server::spawn(const std::string& kitRoot) {
    requireMainThread("spawn");
    if (child_) {
        if (child_->process->isRunning()) return false;
        handleExit(child_->id);
        if (child_) return false;
    }
    const std::string script = kitRoot + "/deck-serve.py";
    std::error_code missing;
    if (!std::filesystem::exists(script, missing)) return false;

    // The log: appended to, or the null device when it cannot be opened.
    platform::fs::UniqueFd log;
    if (const std::string path = logPath(); !path.empty()) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) log.reset(fd);
    }

    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/python3", script, "--managed-parent-stdin"};
    options.workingDirectory = kitRoot;
    auto environment = DudodozoGitIsolation::environment(platform::processEnvironment());
    environment["DECK_PORT"] = settings_.port;
    environment["DUDODOZO_PORT"] = settings_.port;
    environment["DUDODOZO_REGISTRY"] = settings_.registryPath;
    auto home = platform::paths::home();
    environment["DUDODOZO_PROFILE_STATE_ROOT"] = RecentHistoryStore::profileStateRoot(
        RecentHistoryStore::processEnvironment(), home ? *home : std::string());
    environment.erase("DUDODOZO_TEST_ORIGIN_STATE_ROOT");
    options.environment = std::move(environment);
    // The pipe's write end stays with this process alone (every descriptor of ours is
    // close-on-exec, and the child inherits only 0, 1 and 2): the server reads end of file when
    // this process is gone.
    options.input = platform::ProcessInput::pipe();
    options.output = log.valid() ? platform::ProcessOutput::toDescriptor(log.get())
                                 : platform::ProcessOutput::discard();
    options.error = options.output;
    auto started = platform::Process::spawn(options);
    if (!started) {
        platform::log::write("corvantis connection: the deck server could not be launched: " +
                             started.error().message);
        return false;
    }

    auto owned = std::make_shared<OwnedChild>();
    owned->id = nextChildID_++;
    owned->process = std::make_shared<platform::ChildProcess>(std::move(*started));
    child_ = owned;
    // The termination handler: a thread that waits for the exit and reports it on the main queue
    // while this Server still exists.
    std::weak_ptr<Server> weak = weak_from_this();
    std::thread([weak, process = owned->process, id = owned->id] {
        (void)process->wait();
        platform::MainQueue::shared().post([weak, id] {
            if (auto self = weak.lock()) self->handleExit(id);
        });
    }).detach();
    return true;
}

void Server::handleExit(std::uint64_t childID) {
    if (!child_ || child_->id != childID) return;
    if (ownedStop_ && ownedStop_->childID == childID) {
        finishStop(ownedStop_->ticket, OwnedStopResult::stopped);
        return;
    }
    child_->process->closeInput();
    child_.reset();
    if (onChildDied) onChildDied();
}

void Server::finishStop(const std::string& ticket, OwnedStopResult result) {
    if (!ownedStop_ || ownedStop_->ticket != ticket) return;
    auto attempt = std::move(ownedStop_);
    ownedStop_.reset();
    if (result == OwnedStopResult::stopped && child_ && child_->id == attempt->childID) {
        child_->process->closeInput();
        child_.reset();
    }
    platform::MainQueue::shared().post([attempt, result] {
        for (const auto& completion : attempt->completions)
            if (completion) completion(result);
    });
}

std::optional<std::string> Server::stopOwnedChild(double timeoutSeconds,
                                                  std::function<void(OwnedStopResult)> completion) {
    requireMainThread("stopOwnedChild");
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds < 0) std::abort();
    if (ownedStop_) {
        ownedStop_->completions.push_back(std::move(completion));
        return ownedStop_->ticket;
    }
    if (!child_) {
        platform::MainQueue::shared().post([completion = std::move(completion)] {
            if (completion) completion(OwnedStopResult::noOwnedChild);
        });
        return std::nullopt;
    }
    auto attempt = std::make_shared<OwnedStopAttempt>();
    auto uuid = platform::randomUUID();
    attempt->ticket = uuid ? *uuid : std::to_string(nextChildID_++) + "-stop";
    attempt->childID = child_->id;
    attempt->completions.push_back(std::move(completion));
    ownedStop_ = attempt;
    const std::string ticket = attempt->ticket;
    if (child_->process->isRunning()) {
        child_->process->signal(SIGTERM);
        std::weak_ptr<Server> weak = weak_from_this();
        platform::MainQueue::shared().postAfter(
            millisecondsOf(timeoutSeconds), [weak, ticket, childID = attempt->childID] {
                auto self = weak.lock();
                if (!self || !self->ownedStop_ || self->ownedStop_->ticket != ticket) return;
                if (self->child_ && self->child_->id == childID &&
                    self->child_->process->isRunning())
                    self->finishStop(ticket, OwnedStopResult::timedOut);
                else
                    self->handleExit(childID);
            });
    } else {
        finishStop(ticket, OwnedStopResult::stopped);
    }
    return ticket;
}

bool Server::cancelOwnedStop(const std::string& ticket) {
    requireMainThread("cancelOwnedStop");
    if (!ownedStop_ || ownedStop_->ticket != ticket) return false;
    const auto childID = ownedStop_->childID;
    if (child_ && child_->id == childID && child_->process->isRunning())
        finishStop(ticket, OwnedStopResult::cancelled);
    else
        handleExit(childID);
    return true;
}

void Server::stop() {
    requireMainThread("stop");
    (void)stopOwnedChild(10, [](OwnedStopResult) {});
}

void Server::pingWithUnavailableDecks(const std::string& kitRoot, double timeoutSeconds,
                                      ProbeDone done) {
    requireMainThread("pingWithUnavailableDecks");
    const std::string url = base_ + "/ping";
    platform::GlobalQueue::async([settings = settings_, kitRoot, url, timeoutSeconds,
                                  done = std::move(done)] {
        auto deliver = [&done](ServerProbeResult result, ServerUnavailableDeckMenu menu) {
            platform::MainQueue::shared().post(
                [done, result = std::move(result), menu = std::move(menu)] { done(result, menu); });
        };
        auto expected = ServerIdentityHandshake::selectedIdentity(kitRoot, settings.compiled);
        if (!expected)
            return deliver(ServerProbeResult::refused(expected.error()),
                           ServerUnavailableDeckMenu::empty);
        auto data = fetch({.url = url, .timeout = millisecondsOf(timeoutSeconds)}, nullptr);
        auto result = ServerIdentityHandshake::classify(data, *expected);
        auto menu = result.kind == ServerProbeResult::Kind::verified
                        ? ServerUnavailableDeckMenu::decode(data, result.decks)
                        : ServerUnavailableDeckMenu::empty;
        deliver(std::move(result), std::move(menu));
    });
}

void Server::ping(const std::string& kitRoot, double timeoutSeconds,
                  std::function<void(const ServerProbeResult&)> done) {
    pingWithUnavailableDecks(
        kitRoot, timeoutSeconds,
        [done = std::move(done)](const ServerProbeResult& result,
                                 const ServerUnavailableDeckMenu&) { done(result); });
}

void Server::controlListenerClosed(std::function<void(bool)> done) {
    requireMainThread("controlListenerClosed");
    platform::GlobalQueue::async([portText = settings_.port, done = std::move(done)] {
        auto answer = [&] {
            if (portText.empty() || portText.size() > 5) return false;
            unsigned port = 0;
            for (char c : portText) {
                if (c < '0' || c > '9') return false;
                port = port * 10 + static_cast<unsigned>(c - '0');
            }
            if (port == 0 || port > 65535) return false;
            platform::fs::UniqueFd fd(
                ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (!fd.valid()) return false;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return false;
            if (errno == ECONNREFUSED) return true;
            if (errno != EINPROGRESS) return false;
            pollfd p{fd.get(), POLLOUT, 0};
            if (::poll(&p, 1, 500) != 1) return false;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
            return error == ECONNREFUSED;
        }();
        platform::MainQueue::shared().post([done, answer] { done(answer); });
    });
}

void Server::resolveDeckDocumentURL(const std::string& kitRoot, const std::string& slug,
                                    const std::string& pathSHA256,
                                    const ServerProcessIdentity& identity,
                                    std::function<void(const std::optional<std::string>&)> done) {
    requireMainThread("resolveDeckDocumentURL");
    platform::GlobalQueue::async([settings = settings_, base = base_, kitRoot, slug, pathSHA256,
                                  identity, done = std::move(done)] {
        auto address = [&]() -> std::optional<std::string> {
            auto expected = ServerIdentityHandshake::selectedIdentity(kitRoot, settings.compiled);
            if (!expected || *expected != identity) return std::nullopt;
            const std::string url = base + "/ping";
            std::optional<platform::http::Response> response;
            auto data = fetch({.url = url, .timeout = std::chrono::seconds(15)}, &response);
            if (!data || response->status != 200 || response->url != url) return std::nullopt;
            auto result = ServerIdentityHandshake::classify(data, identity);
            if (result.kind != ServerProbeResult::Kind::verified || result.identity != identity)
                return std::nullopt;
            auto digest = result.deckPathSHA256.find(slug);
            if (std::find(result.decks.begin(), result.decks.end(), slug) == result.decks.end() ||
                digest == result.deckPathSHA256.end() || digest->second != pathSHA256)
                return std::nullopt;
            return ServerDeckDocumentAddress::decode(data, slug, pathSHA256, base);
        }();
        platform::MainQueue::shared().post([done, address] { done(address); });
    });
}

}  // namespace dudodozo
