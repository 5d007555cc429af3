// ServerConnection: the application's connection to its local deck server in the "combined"
// runtime profile. Before any deck can open it finds a server on the port whose identity matches
// the selected toolkit, starts one when none answers, replaces one of another build, restarts its
// own server when it dies (at most three times within 60 seconds), and tells the user in plain
// words when none of this works. Every five seconds it checks the server and keeps the status
// indicator (the health dot and the status line) current.
//
// It holds the server state of the application delegate; what the delegate owns beyond it (the
// quit flow, recovery copies, the deck list, the document message) is reached through the host.
// Every asynchronous result carries the start-up ticket (attempt number and toolkit root) it
// belongs to and is dropped silently once the connection moved on.
//
// Main thread only. Callbacks hold the connection weakly and do nothing once it is gone. Made
// with create(); non-copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deckservice/server/PeriodicServerStatus.h"
#include "deckservice/server/PeriodicStatusSleepObservation.h"
#include "deckservice/server/Server.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"

namespace dudodozo {

// One start-up: the identity attempt it belongs to and the toolkit root it is for.
struct ServerStartupTicket {
    std::int64_t attempt = 0;
    std::string kitRoot;
    bool operator==(const ServerStartupTicket&) const = default;
};

// The status item's health in the "combined" profile: a green dot only for a checked
// connection, and the status menu's first line.
struct ServerStatusIndicator {
    static constexpr const char* title = " Mixed";
    bool checked = false;
    std::string statusLine;

    // "corvantis Mixed — connection checked" or "corvantis Mixed — connection unavailable".
    std::string tooltip() const;
    bool operator==(const ServerStatusIndicator&) const = default;
};

// What the connection needs of the application delegate. Every member has a harmless default
// (false, nothing, no effect) when left empty.
struct ServerConnectionHost {
    std::function<bool()> quitting;
    std::function<bool()> combinedQuitAttemptExists;
    // The owned server died during a combined quit: mark the attempt's child exit observed and,
    // in its recovery phase, show `recoveryDetail`.
    std::function<void(const std::string& recoveryDetail)> combinedQuitChildExited;
    // False (after showing its own notice) while a toolkit pair installation blocks connecting.
    std::function<bool()> requireResolvedPairInstall;
    std::function<bool()> pairInstallPending;
    // Unsaved work awaits the user's decision in the recovery copies: no connection starts.
    std::function<bool()> unpublishedConnectionRecoveryPending;
    std::function<bool()> connectionRecoveryNoticePending;
    std::function<void()> clearConnectionRecoveryNotice;
    // The toolkit root in use (the environment, the user default, a checkout, the install root).
    std::function<std::string()> resolveKitRoot;
    // Retires the deck content shown under a connection that is no longer verified.
    std::function<void()> retireUnverifiedDeckContent;
    // Shows a status text: appended to the brief-message capture when one is active, ends any
    // native deck opening, and becomes the document message.
    std::function<void(const std::string&)> showStatusText;
    std::function<void()> refreshDecks;
    std::function<void(const std::vector<std::string>&)> decksLoaded;
    std::function<std::optional<std::string>()> currentDeck;
    std::function<std::string(const std::string&)> deckDisplayName;
    std::function<bool()> installationResolved;
    std::function<void(const ServerStatusIndicator&)> statusIndicatorChanged;
    // The monotonic clock of the deadlines and the crash window; tests move it.
    std::function<platform::Clock::MonotonicInstant()> now;
};

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
  public:
    using Instant = platform::Clock::MonotonicInstant;
    using ProbeHandler =
        std::function<void(const ServerProbeResult&, const ServerUnavailableDeckMenu&)>;

    static std::shared_ptr<ServerConnection> create(std::shared_ptr<Server> server,
                                                    ServerConnectionHost host);
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // At the end of launch: installs the child-death handler and boots.
    void start();

    // ---- Start-up, restart, retirement ---------------------------------------------------------

    void boot();
    void pollUntilUp(Instant deadline, const std::string& kitRoot, std::int64_t attempt);
    void restartIncompatibleServer(const ServerIdentityRefusal& refusal,
                                   const std::string& kitRoot);
    ProbeHandler pollRetiringServer(const ServerIdentityRefusal& refusal,
                                    const ServerStartupTicket& ticket, Instant deadline);
    void waitForRetiringServer(const ServerIdentityRefusal& refusal,
                               const ServerStartupTicket& ticket, Instant deadline);
    void refuseServerIdentity(const ServerIdentityRefusal& refusal, const std::string& kitRoot);
    void revokeUnreachableServer(const std::string& kitRoot, const std::string& context);
    // The owned server exited with no stop waiting for it.
    void childDied();

    bool ownsServerStartup(const ServerStartupTicket& ticket) const;
    bool serverRestartInFlight() const;

    // ---- Periodic status ------------------------------------------------------------------------

    // Polls now and then every five seconds until the connection is gone.
    void startStatusPolling();
    void pollStatus();
    void probePeriodicStatus(const PeriodicServerStatus::Ticket& ticket);
    PeriodicServerStatus::Binding periodicStatusBinding(const std::string& root) const;
    void willSleep();
    void didWake();
    // Feeds willSleep and didWake from the center's will-sleep and did-wake notifications until
    // the observation is stopped or dropped. The application makes one, in the "combined"
    // profile only, with the workspace's center, and stops it when it terminates.
    std::unique_ptr<PeriodicStatusSleepObservation> observeSleep(
        platform::workspace::NotificationCenter& center);

    // ---- State ----------------------------------------------------------------------------------

    const std::shared_ptr<Server>& server() const { return server_; }
    const std::optional<std::string>& selectedKitRoot() const { return selectedKitRoot_; }
    std::int64_t serverIdentityAttempt() const { return serverIdentityAttempt_; }
    const std::optional<ServerStartupTicket>& serverStartupTicket() const {
        return serverStartupTicket_;
    }
    const std::optional<ServerStartupTicket>& serverRestartTicket() const {
        return serverRestartTicket_;
    }
    bool serverStartupRefreshPending() const { return serverStartupRefreshPending_; }
    bool serverIdentityVerified() const { return serverIdentityVerified_; }
    const std::optional<ServerProcessIdentity>& verifiedServerIdentity() const {
        return verifiedServerIdentity_;
    }
    const std::optional<std::int64_t>& verifiedServerIdentityAttempt() const {
        return verifiedServerIdentityAttempt_;
    }
    const std::map<std::string, std::string>& verifiedDeckPathSHA256() const {
        return verifiedDeckPathSHA256_;
    }
    const ServerUnavailableDeckMenu& unavailableServerDeckMenu() const {
        return unavailableServerDeckMenu_;
    }
    const std::vector<Instant>& respawns() const { return respawns_; }
    const PeriodicServerStatus& periodicServerStatus() const { return periodicServerStatus_; }
    const ServerStatusIndicator& statusIndicator() const { return statusIndicator_; }

  private:
    ServerConnection(std::shared_ptr<Server> server, ServerConnectionHost host);

    // Host questions with their defaults.
    bool quitting() const;
    bool quitAttempt() const;
    bool unpublishedRecovery() const;
    Instant now() const;
    void show(const std::string& text);

    // Assignments that carry the delegate's property reactions.
    void setSelectedKitRoot(std::optional<std::string> root);
    void setServerIdentityAttempt(std::int64_t attempt);
    void setServerIdentityVerified(bool verified);
    void setVerifiedServerIdentity(std::optional<ServerProcessIdentity> identity);
    void dropVerification();

    // True when a probe, stop or listener result for the ticket may still act.
    bool resultGuard(const ServerStartupTicket& ticket) const;
    void endStartup();
    void adopt(const ServerStartupTicket& ticket, const ServerProbeResult& result,
               const ServerUnavailableDeckMenu& menu);
    bool startupUnderWay() const;
    void setIndicator(std::optional<bool> checked, const std::string& line);
    void applyStatusEffect(const PeriodicServerStatus::Ticket& ticket,
                           const PeriodicServerStatus::Effect& effect);

    std::shared_ptr<Server> server_;
    ServerConnectionHost host_;
    std::optional<std::string> selectedKitRoot_;
    std::int64_t serverIdentityAttempt_ = 0;
    std::optional<ServerStartupTicket> serverStartupTicket_;
    std::optional<ServerStartupTicket> serverRestartTicket_;
    bool serverStartupRefreshPending_ = false;
    bool serverIdentityVerified_ = false;
    std::optional<ServerProcessIdentity> verifiedServerIdentity_;
    std::optional<std::int64_t> verifiedServerIdentityAttempt_;
    std::map<std::string, std::string> verifiedDeckPathSHA256_;
    ServerUnavailableDeckMenu unavailableServerDeckMenu_ = ServerUnavailableDeckMenu::empty;
    std::vector<Instant> respawns_;
    PeriodicServerStatus periodicServerStatus_;
    ServerStatusIndicator statusIndicator_;
    platform::Timer statusTimer_;
};

// The texts the connection shows, exactly as shown.
namespace ServerConnectionText {
extern const char* const recovery;
extern const char* const connecting;
extern const char* const starting;
extern const char* const spawnFailed;
extern const char* const startTimedOut;
extern const char* const restarting;
extern const char* const restartRefused;
extern const char* const restartFailed;
extern const char* const retiringTooLong;
extern const char* const connectionLostGuidance;
extern const char* const reconnecting;
extern const char* const crashLimit;
extern const char* const recoveryDetail;
extern const char* const notConnectedYet;
}  // namespace ServerConnectionText

}  // namespace dudodozo
