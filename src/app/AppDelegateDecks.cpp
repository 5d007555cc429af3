// Serving decks at the end of the launch. "combined": the local deck server is started or
// attached, and once it lists its decks the window opens one (the pending deck, else the starter
// deck, else the first) at the document address the server gives it. The connection is made
// when the status item is set up (it polls the server's health from then on) or at boot,
// whichever comes first.
#include "app/AppDelegate.h"
#include "app/KitRoot.h"
#include "install/DudodozoReleaseIdentity.h"
#include "install/Inst.h"
#include "platform/Log.h"

namespace dudodozo {

namespace {

CompiledReleaseIdentity compiledRelease() {
    using R = DudodozoReleaseIdentity;
    return {R::schema,
            R::sequence,
            std::string(R::releaseID),
            std::string(R::payloadSHA256),
            std::string(R::manifestSHA256),
            R::shellServerProtocolMin,
            R::shellServerProtocolMax,
            R::coordinatorABIMin,
            R::coordinatorABIMax};
}

}  // namespace

void AppDelegate::bootServer() {
    ensureServerConnection().start();
}

ServerConnection& AppDelegate::ensureServerConnection() {
    if (serverConnection) return *serverConnection;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    server = Server::create({Inst::port(), Inst::registryURL(), compiledRelease()});
    ServerConnectionHost host;
    host.quitting = [weak] {
        auto self = weak.lock();
        return !self || self->quitting;
    };
    host.combinedQuitAttemptExists = [weak] {
        auto self = weak.lock();
        return self && self->combinedQuitAttempt.has_value();
    };
    host.pairInstallPending = [weak] {
        auto self = weak.lock();
        return self && self->pairInstallPending();
    };
    host.resolveKitRoot = [] { return KitRoot::resolve(); };
    host.showStatusText = [weak](const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        if (self->briefMessageCapture) self->briefMessageCapture->push_back(text);
        if (self->msg) {
            self->msg->setStringValue(text);
            self->msg->setHidden(text.empty());
        }
    };
    host.decksLoaded = [weak](const std::vector<std::string>& slugs) {
        auto self = weak.lock();
        if (!self || !self->serverConnection) return;
        self->decks = slugs;
        if (self->current() || slugs.empty()) return;
        std::string slug = slugs.front();
        for (const auto& wanted : {self->pendingSlug.value_or(""), std::string("starter")}) {
            if (std::find(slugs.begin(), slugs.end(), wanted) != slugs.end()) {
                slug = wanted;
                break;
            }
        }
        auto& connection = *self->serverConnection;
        auto digest = connection.verifiedDeckPathSHA256().find(slug);
        if (!connection.selectedKitRoot() || !connection.verifiedServerIdentity() ||
            digest == connection.verifiedDeckPathSHA256().end()) {
            return;
        }
        connection.server()->resolveDeckDocumentURL(
            *connection.selectedKitRoot(), slug, digest->second,
            *connection.verifiedServerIdentity(),
            [weak, slug](const std::optional<std::string>& url) {
                auto me = weak.lock();
                if (!me) return;
                if (!url) {
                    platform::log::write("corvantis could not find the document of deck " + slug);
                    return;
                }
                me->showDeckDocument(slug, *url);
            });
    };
    host.currentDeck = [weak] {
        auto self = weak.lock();
        return self ? self->current() : std::nullopt;
    };
    host.deckDisplayName = [weak](const std::string& slug) {
        auto self = weak.lock();
        if (!self) return slug;
        auto title = self->deckTitles.find(slug);
        return title == self->deckTitles.end() ? slug : title->second;
    };
    host.installationResolved = [weak] {
        auto self = weak.lock();
        return self && !self->pairInstallPending();
    };
    host.statusIndicatorChanged = [weak](const ServerStatusIndicator& indicator) {
        if (auto self = weak.lock()) self->showStatusIndicator(indicator);
    };
    serverConnection = ServerConnection::create(server, std::move(host));
    return *serverConnection;
}

void AppDelegate::recoverNativeLifecycleBeforeBoot() {
    // The native deck service's boot (recovery of interrupted set-ups, adoption of the registered
    // decks) is not reached from the window yet.
    if (msg) {
        msg->setStringValue("This build serves decks itself; opening them here is not built yet.");
        msg->setHidden(false);
    }
}

void AppDelegate::showDeckDocument(const std::string& slug, const std::string& url) {
    if (!webView) return;
    if (msg) msg->setHidden(true);
    deckRealmNavigation = webView->page().loadURL(url);
    setCurrent(slug);
}

}  // namespace dudodozo
