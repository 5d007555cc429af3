#include "deckservice/server/ServerConnection.h"

#include <algorithm>

#include "platform/Log.h"

namespace dudodozo {

namespace ServerConnectionText {
const char* const recovery =
    "Check the pending recovery work before reconnecting.\n\nUse File \u2192 Show Recovery Copies "
    "to "
    "inspect any available snapshot and choose how to continue. Some pending work may not have "
    "been captured.";
const char* const connecting = "Connecting to your decks\u2026";
const char* const starting = "Starting the deck connection\u2026";
const char* const spawnFailed =
    "corvantis could not start its deck connection.\n\nQuit and reopen corvantis to retry. If this "
    "continues,\nreinstall this build.";
const char* const startTimedOut =
    "corvantis\u2019s deck connection did not finish starting.\n\nQuit and reopen corvantis to "
    "retry.";
const char* const restarting = "Restarting your deck connection\u2026";
const char* const restartRefused =
    "corvantis could not restart the earlier deck connection.\n\nClose any other corvantis builds, "
    "then choose Refresh Decks again. Check your latest saved changes when you reopen the deck.";
const char* const restartFailed =
    "corvantis could not restart its deck connection.\n\nChoose Refresh Decks to retry. If this "
    "continues, quit and reopen this build.";
const char* const retiringTooLong =
    "The earlier deck connection has not finished stopping.\n\nIt may still be finishing a save. "
    "Leave your deck folder in place, then choose Refresh Decks to try again. If another corvantis "
    "build is open, close it first. Your latest save has not been confirmed here.";
const char* const connectionLostGuidance =
    "corvantis lost the connection to this deck.\n\nThis can happen if its background helper stops "
    "or restarts. To reconnect, open Choose Deck, choose Refresh Decks, then open your deck "
    "again.\n\nIf the problem returns, quit and reopen corvantis.";
const char* const reconnecting =
    "corvantis\u2019s deck connection stopped. Trying to reconnect\u2026";
const char* const crashLimit =
    "corvantis\u2019s deck connection keeps stopping.\n\nQuit and reopen corvantis to try again. "
    "Check the latest changes when you reopen your deck.";
const char* const recoveryDetail =
    "The deck connection has now stopped. Its current windows and feedback are kept here; the "
    "latest saves are not confirmed.";
const char* const notConnectedYet =
    "corvantis could not connect to its decks yet.\n\nOpen Choose Deck and choose Refresh Decks to "
    "try again.";
}  // namespace ServerConnectionText

namespace {

namespace Text = ServerConnectionText;
using namespace std::chrono_literals;

constexpr auto kStartDeadline = 10s;
constexpr auto kRetireDeadline = 30s;
constexpr auto kStartPollDelay = 300ms;
constexpr auto kRetirePollDelay = 500ms;
constexpr auto kRestartDelay = 500ms;
constexpr auto kCrashWindow = 60s;
constexpr std::size_t kRestartsPerWindow = 3;
constexpr auto kStatusInterval = 5s;

template <class R>
R ask(const std::function<R()>& question, R fallback) {
    return question ? question() : fallback;
}

void logLine(const std::string& line) {
    platform::log::write(line);
}

std::string deckSentence(const std::optional<std::string>& name) {
    return name ? "\u201c" + *name + "\u201d is now closed." : "No deck is open.";
}

}  // namespace

std::string ServerStatusIndicator::tooltip() const {
    return checked ? "corvantis Mixed \u2014 connection checked"
                   : "corvantis Mixed \u2014 connection unavailable";
}

std::shared_ptr<ServerConnection> ServerConnection::create(std::shared_ptr<Server> server,
                                                           ServerConnectionHost host) {
    return std::shared_ptr<ServerConnection>(
        new ServerConnection(std::move(server), std::move(host)));
}

ServerConnection::ServerConnection(std::shared_ptr<Server> server, ServerConnectionHost host)
    : server_(std::move(server)), host_(std::move(host)) {}

bool ServerConnection::quitting() const {
    return ask(host_.quitting, false);
}

bool ServerConnection::quitAttempt() const {
    return ask(host_.combinedQuitAttemptExists, false);
}

bool ServerConnection::unpublishedRecovery() const {
    return ask(host_.unpublishedConnectionRecoveryPending, false);
}

ServerConnection::Instant ServerConnection::now() const {
    return host_.now ? host_.now() : platform::Clock::monotonicNow();
}

void ServerConnection::show(const std::string& text) {
    if (host_.showStatusText) host_.showStatusText(text);
}

// ---- Property reactions -----------------------------------------------------------------------

void ServerConnection::setSelectedKitRoot(std::optional<std::string> root) {
    if (root == selectedKitRoot_) return;
    selectedKitRoot_ = std::move(root);
    periodicServerStatus_.invalidate();
    serverStartupTicket_.reset();
    serverRestartTicket_.reset();
    serverStartupRefreshPending_ = false;
}

void ServerConnection::setServerIdentityAttempt(std::int64_t attempt) {
    if (attempt == serverIdentityAttempt_) return;
    serverIdentityAttempt_ = attempt;
    periodicServerStatus_.invalidate();
    serverStartupTicket_.reset();
    serverRestartTicket_.reset();
    serverStartupRefreshPending_ = false;
}

void ServerConnection::setServerIdentityVerified(bool verified) {
    if (verified != serverIdentityVerified_) periodicServerStatus_.invalidate();
    serverIdentityVerified_ = verified;
    if (!verified) unavailableServerDeckMenu_ = ServerUnavailableDeckMenu::empty;
}

void ServerConnection::setVerifiedServerIdentity(std::optional<ServerProcessIdentity> identity) {
    if (identity != verifiedServerIdentity_) periodicServerStatus_.invalidate();
    verifiedServerIdentity_ = std::move(identity);
}

void ServerConnection::dropVerification() {
    setServerIdentityVerified(false);
    setVerifiedServerIdentity(std::nullopt);
    verifiedDeckPathSHA256_.clear();
}

// ---- Start-up ---------------------------------------------------------------------------------

bool ServerConnection::ownsServerStartup(const ServerStartupTicket& ticket) const {
    return !quitting() && !quitAttempt() && serverStartupTicket_ == ticket &&
           serverIdentityAttempt_ == ticket.attempt && selectedKitRoot_ == ticket.kitRoot;
}

bool ServerConnection::serverRestartInFlight() const {
    return serverRestartTicket_ && !quitting() && !quitAttempt() &&
           serverIdentityAttempt_ == serverRestartTicket_->attempt &&
           selectedKitRoot_ == serverRestartTicket_->kitRoot;
}

bool ServerConnection::resultGuard(const ServerStartupTicket& ticket) const {
    return ownsServerStartup(ticket) && ask(host_.requireResolvedPairInstall, true);
}

void ServerConnection::endStartup() {
    serverStartupTicket_.reset();
    serverStartupRefreshPending_ = false;
}

void ServerConnection::adopt(const ServerStartupTicket& ticket, const ServerProbeResult& result,
                             const ServerUnavailableDeckMenu& menu) {
    if (!ownsServerStartup(ticket)) return;
    const bool refresh = serverStartupRefreshPending_;
    endStartup();
    if (!quitting() && !quitAttempt() && selectedKitRoot_ == ticket.kitRoot) {
        periodicServerStatus_.invalidate();
        setVerifiedServerIdentity(result.identity);
        if (verifiedServerIdentityAttempt_ != serverIdentityAttempt_) {
            verifiedServerIdentityAttempt_ = serverIdentityAttempt_;
            periodicServerStatus_.invalidate();
        }
        verifiedDeckPathSHA256_ = result.deckPathSHA256;
        setServerIdentityVerified(true);
        unavailableServerDeckMenu_ = menu;
    }
    if (refresh) {
        if (host_.refreshDecks) host_.refreshDecks();
    } else if (host_.decksLoaded) {
        host_.decksLoaded(result.decks);
    }
}

void ServerConnection::start() {
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    server_->onChildDied = [weak] {
        if (auto self = weak.lock()) self->childDied();
    };
    boot();
}

void ServerConnection::boot() {
    if (quitting() || quitAttempt() || !ask(host_.requireResolvedPairInstall, true)) return;
    if (unpublishedRecovery()) return show(Text::recovery);
    if (host_.clearConnectionRecoveryNotice) host_.clearConnectionRecoveryNotice();
    const std::string root = ask<std::string>(host_.resolveKitRoot, std::string());
    if (serverStartupTicket_ && serverStartupTicket_->kitRoot == root &&
        ownsServerStartup(*serverStartupTicket_))
        return;
    const bool carried =
        serverRestartInFlight() && selectedKitRoot_ == root ? serverStartupRefreshPending_ : false;

    setSelectedKitRoot(root);
    const bool wasVerified = serverIdentityVerified_;
    dropVerification();
    if (wasVerified && host_.retireUnverifiedDeckContent) host_.retireUnverifiedDeckContent();
    if (unpublishedRecovery()) return show(Text::recovery);

    setServerIdentityAttempt(serverIdentityAttempt_ + 1);
    const ServerStartupTicket ticket{serverIdentityAttempt_, root};
    serverStartupTicket_ = ticket;
    serverStartupRefreshPending_ = carried;
    show(Text::connecting);

    std::weak_ptr<ServerConnection> weak = weak_from_this();
    server_->pingWithUnavailableDecks(
        root, 2,
        [weak, ticket](const ServerProbeResult& result, const ServerUnavailableDeckMenu& menu) {
            auto self = weak.lock();
            if (!self || !self->resultGuard(ticket)) return;
            switch (result.kind) {
                case ServerProbeResult::Kind::refused:
                    self->endStartup();
                    self->refuseServerIdentity(*result.refusal, ticket.kitRoot);
                    return;
                case ServerProbeResult::Kind::unreachable:
                    if (self->server_->spawn(ticket.kitRoot)) {
                        self->show(Text::starting);
                        self->pollUntilUp(self->now() + kStartDeadline, ticket.kitRoot,
                                          ticket.attempt);
                    } else if (self->ownsServerStartup(ticket)) {
                        self->endStartup();
                        logLine("corvantis connection start failed [server-spawn-failed]");
                        self->show(Text::spawnFailed);
                    }
                    return;
                case ServerProbeResult::Kind::verified:
                    self->adopt(ticket, result, menu);
                    return;
            }
        });
}

void ServerConnection::pollUntilUp(Instant deadline, const std::string& kitRoot,
                                   std::int64_t attempt) {
    const ServerStartupTicket ticket{attempt, kitRoot};
    if (!ownsServerStartup(ticket)) return;
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    server_->pingWithUnavailableDecks(
        kitRoot, 1,
        [weak, ticket, deadline](const ServerProbeResult& result,
                                 const ServerUnavailableDeckMenu& menu) {
            auto self = weak.lock();
            if (!self || !self->resultGuard(ticket)) return;
            switch (result.kind) {
                case ServerProbeResult::Kind::refused:
                    self->endStartup();
                    self->refuseServerIdentity(*result.refusal, ticket.kitRoot);
                    return;
                case ServerProbeResult::Kind::unreachable:
                    if (self->now() < deadline) {
                        platform::MainQueue::shared().postAfter(
                            kStartPollDelay, [weak, ticket, deadline] {
                                if (auto again = weak.lock())
                                    again->pollUntilUp(deadline, ticket.kitRoot, ticket.attempt);
                            });
                    } else {
                        self->endStartup();
                        logLine("corvantis connection start timed out [server-start-timeout]");
                        self->show(Text::startTimedOut);
                    }
                    return;
                case ServerProbeResult::Kind::verified:
                    self->adopt(ticket, result, menu);
                    return;
            }
        });
}

void ServerConnection::restartIncompatibleServer(const ServerIdentityRefusal& refusal,
                                                 const std::string& kitRoot) {
    if (quitting() || quitAttempt() || selectedKitRoot_ != kitRoot ||
        refusal.kind != ServerIdentityRefusal::Kind::incompatible)
        return;
    dropVerification();
    if (host_.retireUnverifiedDeckContent) host_.retireUnverifiedDeckContent();
    if (unpublishedRecovery()) return show(Text::recovery);

    setServerIdentityAttempt(serverIdentityAttempt_ + 1);
    const ServerStartupTicket ticket{serverIdentityAttempt_, kitRoot};
    serverStartupTicket_ = ticket;
    serverStartupRefreshPending_ = true;
    show(Text::restarting);

    std::weak_ptr<ServerConnection> weak = weak_from_this();
    auto isCurrent = [weak, ticket] {
        auto self = weak.lock();
        return self && self->ownsServerStartup(ticket) &&
               !ask(self->host_.pairInstallPending, false);
    };
    server_->retireIncompatible(
        refusal, kitRoot, isCurrent,
        [weak, ticket, refusal](const Server::StaleRetirementResult& outcome) {
            auto self = weak.lock();
            if (!self || !self->resultGuard(ticket)) return;
            if (outcome.kind == Server::StaleRetirementResult::Kind::refused) {
                self->endStartup();
                logLine("corvantis connection restart refused [" + outcome.code + "]");
                self->show(Text::restartRefused);
                return;
            }
            const Instant deadline = self->now() + kRetireDeadline;
            self->server_->pingWithUnavailableDecks(
                ticket.kitRoot, 2, self->pollRetiringServer(refusal, ticket, deadline));
        });
}

ServerConnection::ProbeHandler ServerConnection::pollRetiringServer(
    const ServerIdentityRefusal& refusal, const ServerStartupTicket& ticket, Instant deadline) {
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    return [weak, refusal, ticket, deadline](const ServerProbeResult& result,
                                             const ServerUnavailableDeckMenu& menu) {
        auto self = weak.lock();
        if (!self || !self->resultGuard(ticket)) return;
        switch (result.kind) {
            case ServerProbeResult::Kind::refused:
                if (*result.refusal == refusal) {
                    self->waitForRetiringServer(refusal, ticket, deadline);
                } else {
                    self->endStartup();
                    self->refuseServerIdentity(*result.refusal, ticket.kitRoot);
                }
                return;
            case ServerProbeResult::Kind::unreachable:
                self->server_->controlListenerClosed(
                    [weak, refusal, ticket, deadline](bool closed) {
                        auto again = weak.lock();
                        if (!again || !again->resultGuard(ticket)) return;
                        if (!closed) return again->waitForRetiringServer(refusal, ticket, deadline);
                        if (again->server_->spawn(ticket.kitRoot)) {
                            again->pollUntilUp(again->now() + kRetireDeadline, ticket.kitRoot,
                                               ticket.attempt);
                        } else if (again->ownsServerStartup(ticket)) {
                            again->endStartup();
                            again->show(Text::restartFailed);
                        }
                    });
                return;
            case ServerProbeResult::Kind::verified:
                self->adopt(ticket, result, menu);
                return;
        }
    };
}

void ServerConnection::waitForRetiringServer(const ServerIdentityRefusal& refusal,
                                             const ServerStartupTicket& ticket, Instant deadline) {
    if (!ownsServerStartup(ticket)) return;
    if (now() >= deadline) {
        endStartup();
        show(Text::retiringTooLong);
        return;
    }
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    platform::MainQueue::shared().postAfter(kRetirePollDelay, [weak, refusal, ticket, deadline] {
        auto self = weak.lock();
        if (!self || !self->ownsServerStartup(ticket)) return;
        self->server_->pingWithUnavailableDecks(
            ticket.kitRoot, 2, self->pollRetiringServer(refusal, ticket, deadline));
    });
}

void ServerConnection::refuseServerIdentity(const ServerIdentityRefusal& refusal,
                                            const std::string&) {
    std::optional<std::string> name;
    if (auto current = ask<std::optional<std::string>>(host_.currentDeck, std::nullopt))
        name = host_.deckDisplayName ? host_.deckDisplayName(*current) : *current;
    dropVerification();
    if (host_.retireUnverifiedDeckContent) host_.retireUnverifiedDeckContent();
    logLine("corvantis connection stopped [" + refusal.code() + "]");
    const std::string sentence = deckSentence(name);
    if (refusal.kind == ServerIdentityRefusal::Kind::selectedKit) {
        show("corvantis could not verify this installation.\n\n" + sentence +
             " Quit corvantis, then reinstall this build and reopen it.\nCheck the latest changes "
             "when you reopen your deck.");
    } else {
        show(
            "This corvantis build could not use the current deck connection.\n\n" + sentence +
            " Close any other corvantis builds, then open Choose Deck\nand choose Refresh Decks to "
            "reconnect. Check the latest changes when you reopen your deck.\nIf the earlier "
            "connection cannot stop, quit and reopen this build.");
    }
}

void ServerConnection::revokeUnreachableServer(const std::string& kitRoot, const std::string&) {
    if (selectedKitRoot_ == kitRoot && serverIdentityVerified_) {
        std::optional<std::string> name;
        if (auto current = ask<std::optional<std::string>>(host_.currentDeck, std::nullopt))
            name = host_.deckDisplayName ? host_.deckDisplayName(*current) : *current;
        dropVerification();
        setServerIdentityAttempt(serverIdentityAttempt_ + 1);
        if (host_.retireUnverifiedDeckContent) host_.retireUnverifiedDeckContent();
        logLine("corvantis connection stopped [verified-server-unreachable]");
        show("corvantis lost its deck connection.\n\n" + deckSentence(name) +
             " Open Choose Deck and choose Refresh Decks, then open your deck again.\nCheck the "
             "latest saved changes after reopening. Any work that had not finished saving may need "
             "to be entered again.");
        return;
    }
    logLine("corvantis connection unavailable [server-not-connected]");
    show(Text::notConnectedYet);
}

void ServerConnection::childDied() {
    if (quitting()) return;
    if (quitAttempt()) {
        if (host_.combinedQuitChildExited) host_.combinedQuitChildExited(Text::recoveryDetail);
        dropVerification();
        setServerIdentityAttempt(serverIdentityAttempt_ + 1);
        return;
    }
    dropVerification();
    setServerIdentityAttempt(serverIdentityAttempt_ + 1);
    if (host_.retireUnverifiedDeckContent) host_.retireUnverifiedDeckContent();
    if (ask(host_.connectionRecoveryNoticePending, false)) {
        serverRestartTicket_.reset();
        show(Text::connectionLostGuidance);
        return;
    }
    const Instant at = now();
    std::erase_if(respawns_, [&](Instant t) { return at - t >= kCrashWindow; });
    if (respawns_.size() >= kRestartsPerWindow) {
        logLine("corvantis connection stopped [server-crash-limit]");
        show(Text::crashLimit);
        return;
    }
    respawns_.push_back(at);
    logLine("corvantis connection stopped [owned-server-exited]");
    if (selectedKitRoot_)
        serverRestartTicket_ = ServerStartupTicket{serverIdentityAttempt_, *selectedKitRoot_};
    show(Text::reconnecting);
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    platform::MainQueue::shared().postAfter(
        kRestartDelay, [weak, attempt = serverIdentityAttempt_, root = selectedKitRoot_] {
            auto self = weak.lock();
            if (!self || self->quitting() || self->quitAttempt() ||
                self->serverIdentityAttempt_ != attempt || self->selectedKitRoot_ != root)
                return;
            self->boot();
        });
}

// ---- Periodic status --------------------------------------------------------------------------

bool ServerConnection::startupUnderWay() const {
    return (serverStartupTicket_ && ownsServerStartup(*serverStartupTicket_)) ||
           serverRestartInFlight();
}

void ServerConnection::setIndicator(std::optional<bool> checked, const std::string& line) {
    ServerStatusIndicator next = statusIndicator_;
    if (checked) next.checked = *checked;
    next.statusLine = line;
    if (next == statusIndicator_) return;
    statusIndicator_ = next;
    if (host_.statusIndicatorChanged) host_.statusIndicatorChanged(statusIndicator_);
}

PeriodicServerStatus::Binding ServerConnection::periodicStatusBinding(
    const std::string& root) const {
    PeriodicServerStatus::Binding binding;
    binding.selectedRoot = selectedKitRoot_;
    binding.root = root;
    binding.attempt = serverIdentityAttempt_;
    binding.authority = serverIdentityVerified_ && selectedKitRoot_ == root;
    if (binding.authority) {
        binding.acceptedIdentity = verifiedServerIdentity_;
        binding.acceptedAttempt = verifiedServerIdentityAttempt_;
    }
    return binding;
}

void ServerConnection::startStatusPolling() {
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    statusTimer_ =
        platform::Timer::repeating(platform::MainQueue::shared(), kStatusInterval, [weak] {
            if (auto self = weak.lock()) self->pollStatus();
        });
    pollStatus();
}

void ServerConnection::pollStatus() {
    if (quitting() || quitAttempt() || periodicServerStatus_.sleeping()) return;
    if (!ask(host_.installationResolved, true)) {
        periodicServerStatus_.invalidate();
        return setIndicator(false, "Mixed: installation needs repair");
    }
    if (startupUnderWay()) {
        periodicServerStatus_.invalidate();
        return setIndicator(false, "Mixed: connecting to decks\u2026");
    }
    const std::string root =
        selectedKitRoot_.value_or(ask<std::string>(host_.resolveKitRoot, std::string()));
    if (auto ticket = periodicServerStatus_.begin(periodicStatusBinding(root)))
        probePeriodicStatus(*ticket);
}

void ServerConnection::probePeriodicStatus(const PeriodicServerStatus::Ticket& ticket) {
    if (quitting() || quitAttempt()) return periodicServerStatus_.discard(ticket);
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    server_->ping(ticket.binding.root, 2, [weak, ticket](const ServerProbeResult& result) {
        auto self = weak.lock();
        if (!self) return;
        if (self->quitting() || self->quitAttempt() || self->startupUnderWay())
            return self->periodicServerStatus_.discard(ticket);
        auto effect = self->periodicServerStatus_.complete(
            ticket, self->periodicStatusBinding(ticket.binding.root), result);
        if (effect) self->applyStatusEffect(ticket, *effect);
    });
}

void ServerConnection::applyStatusEffect(const PeriodicServerStatus::Ticket& ticket,
                                         const PeriodicServerStatus::Effect& effect) {
    using Kind = PeriodicServerStatus::Effect::Kind;
    switch (effect.kind) {
        case Kind::confirm:
            setIndicator(false, "Mixed: checking deck connection\u2026");
            probePeriodicStatus(*effect.ticket);
            return;
        case Kind::unavailable:
            setIndicator(false, "Mixed: connection unavailable");
            if (effect.revoke) revokeUnreachableServer(ticket.binding.root, "periodic-status");
            return;
        case Kind::refused:
            setIndicator(false, "Mixed: connection could not be verified");
            if (effect.revoke) refuseServerIdentity(*effect.refusal, ticket.binding.root);
            return;
        case Kind::checked:
            setIndicator(true, "Mixed: connection checked");
            return;
        case Kind::waiting:
            setIndicator(false, "Mixed: waiting for deck connection");
            return;
    }
}

void ServerConnection::willSleep() {
    if (quitting()) return;
    periodicServerStatus_.setSleeping(true);
    if (!quitAttempt()) setIndicator(false, "Mixed: connection check paused");
}

void ServerConnection::didWake() {
    if (quitting()) return;
    periodicServerStatus_.setSleeping(false);
    if (quitAttempt()) return;
    setIndicator(std::nullopt, "Mixed: checking deck connection\u2026");
    pollStatus();
}

std::unique_ptr<PeriodicStatusSleepObservation> ServerConnection::observeSleep(
    platform::workspace::NotificationCenter& center) {
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    return std::make_unique<PeriodicStatusSleepObservation>(
        center, std::string(platform::workspace::willSleepNotification),
        std::string(platform::workspace::didWakeNotification),
        [weak] {
            if (auto self = weak.lock()) self->willSleep();
        },
        [weak] {
            if (auto self = weak.lock()) self->didWake();
        });
}

}  // namespace dudodozo
