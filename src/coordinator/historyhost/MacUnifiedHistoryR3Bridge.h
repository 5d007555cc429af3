// MacUnifiedHistoryR3Bridge: the "deckWrite" message handler of the main deck web view when the
// application serves decks itself. One message name carries two kinds of message:
// "realm-ready" (the page's document is ready: bind its realm to the active deck and answer
// through window.__deckNativeRealmReady) and "write" (one edit: check that it comes from the
// current main document of the current deck, that no quit is draining and that the deck's native
// session, watcher and file binding still stand, then hand it to the history host).
//
// The bridge keeps no state between messages: it decides from the message and from its
// environment. The frame facts come from our web-process extension (platform::web), never from
// the engine's plain script-message signal.
//
// Not built yet: the deck selection and page bootstrap services the checks call (the navigation
// response gate's authorisation address, the native file resolver's authorisation) arrive through
// the environment, as every other operation of the application does.
//
// Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordinator/historyhost/MacUnifiedHistoryR3Host.h"
#include "store/deck/NativeDeckFileResolver.h"
#include "store/deck/NativeDeckRegistry.h"
#include "store/deck/NativeDeckWatcher.h"

namespace dudodozo {

// The native deck authority for one check.
struct MacUnifiedHistoryR3BridgeAuthority {
    std::shared_ptr<NativeDeckWatcher> watcher;
    NativeDeckFileBinding fileBinding;
    NativeDeckRegistryEntry selectedEntry;
    NativeDeckRegistrySnapshot registrySnapshot;
    std::optional<DeckReleaseBinding> currentRelease;
    bool sessionValid = false;
};

struct MacUnifiedHistoryR3BridgeEnvironment {
    std::function<std::optional<DeckContext>()> activeContext;
    std::function<std::optional<DeckRealmTicket>()> activeRealm;
    std::function<WebViewRef()> mainWebView;
    std::function<WebViewRef()> presenterWebView;
    std::function<bool(const DeckContext&)> ownsActiveContext;
    std::function<bool(const DeckRealmTicket&)> ownsRealm;
    std::function<bool(const DeckRealmTicket&, const DeckContext&, const std::string& realmID,
                       const std::string& nativeToken)>
        ownsInbound;
    std::function<bool(const std::string& realmID, const std::string& nativeToken,
                       const DeckRealmTicket&, const DeckContext&)>
        bindRealm;
    std::function<bool(const DeckContext&, const std::string& realmID,
                       const std::string& nativeToken)>
        bindNativeService;
    std::function<bool()> nativeQuitAllowsWrite;
    std::function<std::optional<MacUnifiedHistoryR3BridgeAuthority>(const DeckContext&)>
        nativeAuthority;
    // Runs the write on the document coordinator's queue; the reply gets the result JSON text.
    std::function<void(const DeckContext&, const std::shared_ptr<NativeDeckWatcher>&,
                       const std::string& op, std::int64_t opId, const std::string& bodyJSON,
                       const std::string& client, std::function<void(std::string)> reply)>
        performWrite;
    std::function<void(const std::string&)> log;
    // A file address without a query, taken without its fragment; nothing for any other.
    std::function<std::optional<std::string>(const std::string& url)> authorizationURL;
    // The deck's selected source binding when it accepts the claimed document address.
    std::function<std::expected<NativeDeckFileBinding, NativeDeckFileFailure>(
        const DeckContext&, const std::string& claimedFileURL)>
        authorizeFile;
};

class MacUnifiedHistoryR3Bridge {
  public:
    MacUnifiedHistoryR3Bridge(std::shared_ptr<MacUnifiedHistoryR3Host> host,
                              MacUnifiedHistoryR3BridgeEnvironment environment);

    // The script-message entry point for every "deckWrite" message.
    void userContentController(const platform::web::ScriptMessage& message);

  private:
    void realmReady(const platform::web::ScriptMessage& message, const WebViewRef& view,
                    const DeckContext& context, const DeckRealmTicket& realm);
    void write(const platform::web::ScriptMessage& message, const WebViewRef& view,
               const DeckContext& context, const DeckRealmTicket& realm);
    bool authorityStands(const platform::web::ScriptMessage& message, const DeckContext& context,
                         std::shared_ptr<NativeDeckWatcher>& watcher) const;

    std::shared_ptr<MacUnifiedHistoryR3Host> host_;
    MacUnifiedHistoryR3BridgeEnvironment env_;
};

}  // namespace dudodozo
