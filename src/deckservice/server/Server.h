// Server: the application's handle on the local deck server, the toolkit's deck-serve.py run by
// the system Python interpreter.
//
// - It starts the server as a child whose life is tied to the application's: the child's standard
//   input is a pipe whose write end only this process holds, so the server sees end of file and
//   exits when the application ends, however it ends. The child's output is appended to the
//   log file.
// - It stops the owned child on request (the termination signal, then a time-out), and reports an
//   unexpected death through onChildDied.
// - It probes the server over loopback HTTP: the identity ping, the check that nothing listens on
//   the port any more, the look-up of a deck's document address, and the retirement of a server
//   of another build that this application does not own (the retirement exchange, authenticated
//   with the local master token kept beside the registry).
//
// Main thread only: every method asserts it and every callback runs later on the main queue.
// Identity selection and network exchanges run on the global queue; the termination watcher and
// the stop time-out hold the Server weakly. Made with create(); non-copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deckservice/server/ServerIdentityHandshake.h"
#include "deckservice/server/ServerProcessIdentity.h"
#include "deckservice/server/ServerUnavailableDeckMenu.h"
#include "platform/Bytes.h"

namespace dudodozo {

namespace platform {
class ChildProcess;
}

// The installation settings the server link works with, read by the application from its
// installation settings and passed in.
struct ServerSettings {
    std::string port = "8123";  // as configured, not parsed
    std::string registryPath;   // tilde already expanded
    CompiledReleaseIdentity compiled;
};

class Server : public std::enable_shared_from_this<Server> {
  public:
    enum class OwnedStopResult { stopped, noOwnedChild, timedOut, cancelled };

    struct StaleRetirementResult {
        enum class Kind { refused, requested, uncertain };
        Kind kind = Kind::refused;
        std::string code;  // refused

        static StaleRetirementResult refused(std::string code) {
            return {Kind::refused, std::move(code)};
        }
        static StaleRetirementResult requested() { return {Kind::requested, {}}; }
        static StaleRetirementResult uncertain() { return {Kind::uncertain, {}}; }
        bool operator==(const StaleRetirementResult&) const = default;
    };

    using ProbeDone =
        std::function<void(const ServerProbeResult&, const ServerUnavailableDeckMenu&)>;

    static std::shared_ptr<Server> create(ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "http://127.0.0.1:" followed by the configured port.
    const std::string& base() const { return base_; }
    const ServerSettings& settings() const { return settings_; }
    // The log file the child's output is appended to (deck-serve.log in the logs folder); empty
    // when the logs folder cannot be had.
    static std::string logPath();
    // The local master token: the file at the registry path plus ".token", trimmed; empty when
    // it cannot be read. Never logged or shown.
    std::string serverToken() const;

    // Called when the owned child exits while no owned stop waits for that exit.
    std::function<void()> onChildDied;

    // Starts kitRoot/deck-serve.py with --managed-parent-stdin. True when a new child was started;
    // false while a child runs, without the script, or when the launch failed (nothing owned then).
    bool spawn(const std::string& kitRoot);
    // Whether a child is owned (it may have exited without its exit handled yet).
    bool ownsChild() const;
    // The owned child's pid, or -1.
    int childPid() const;

    // Stops the owned child: the termination signal, then `timeoutSeconds` (finite, not negative)
    // before a timedOut answer. A stop in progress is joined (its time-out governs). The
    // completion runs once, later, on the main queue. Answers the attempt's ticket, or nothing
    // when there was no child (the completion then receives noOwnedChild).
    std::optional<std::string> stopOwnedChild(double timeoutSeconds,
                                              std::function<void(OwnedStopResult)> completion);
    // Ends the stop that `ticket` names: cancelled when its child still runs. True when the ticket
    // named the stop in progress.
    bool cancelOwnedStop(const std::string& ticket);
    // Stops the owned child with a 10-second time-out and ignores the result.
    void stop();

    // Pings the server: the selected toolkit's identity is computed afresh, then GET /ping is
    // classified against it; for a verified reply the unavailable-deck menu comes from the same
    // reply (otherwise it is empty). `done` runs once on the main queue.
    void pingWithUnavailableDecks(const std::string& kitRoot, double timeoutSeconds,
                                  ProbeDone done);
    void ping(const std::string& kitRoot, double timeoutSeconds,
              std::function<void(const ServerProbeResult&)> done);
    // True only when a connection to the port is actively refused: nothing listens there any
    // more. A port that is not a number from 1 to 65535 answers false without a socket.
    void controlListenerClosed(std::function<void(bool)> done);
    // The document address of one deck, from a fresh 200 /ping reply (no redirect) whose identity
    // is `identity`, equal to the selected toolkit's, that serves the slug with exactly the given
    // folder digest. Nothing on any failure.
    void resolveDeckDocumentURL(const std::string& kitRoot, const std::string& slug,
                                const std::string& pathSHA256,
                                const ServerProcessIdentity& identity,
                                std::function<void(const std::optional<std::string>&)> done);

    // Retires the server whose identity `refusal` found incompatible: stops the owned child, or
    // runs the authenticated retirement exchange with an orphaned server. isCurrent is asked at
    // the start and once more just before the retire request is sent. `done` runs exactly once,
    // on the main queue, never before this returns.
    void retireIncompatible(const ServerIdentityRefusal& refusal, const std::string& kitRoot,
                            std::function<bool()> isCurrent,
                            std::function<void(const StaleRetirementResult&)> done);

    // The bytes both retirement MACs cover.
    static platform::Bytes retirementMessage(const std::string& kind, const std::string& challenge,
                                             const std::string& proof, const std::string& instance,
                                             const std::string& mode,
                                             const ServerProcessIdentity& identity);
    // The 32 bytes that exactly 64 lowercase hexadecimal digits encode; nothing otherwise.
    static std::optional<platform::Bytes> retirementMACBytes(const std::string& text);

  private:
    struct OwnedChild;
    struct OwnedStopAttempt;

    explicit Server(ServerSettings settings);
    void handleExit(std::uint64_t childID);
    void finishStop(const std::string& ticket, OwnedStopResult result);
    void retireOwnedChild(std::function<void(const StaleRetirementResult&)> done);

    ServerSettings settings_;
    std::string base_;
    std::shared_ptr<OwnedChild> child_;
    std::shared_ptr<OwnedStopAttempt> ownedStop_;
    std::uint64_t nextChildID_ = 1;
};

}  // namespace dudodozo
