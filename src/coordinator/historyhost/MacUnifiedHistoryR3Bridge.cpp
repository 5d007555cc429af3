#include "coordinator/historyhost/MacUnifiedHistoryR3Bridge.h"

#include <set>

namespace dudodozo {

using platform::Json;

namespace {

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

const std::set<std::string> kRealmReadyKeys{"kind", "realmID", "nativeToken"};
const std::set<std::string> kWriteKeys{"kind", "realmID", "nativeToken", "op",
                                       "slug", "opId",    "bodyJSON",    "client"};

}  // namespace

MacUnifiedHistoryR3Bridge::MacUnifiedHistoryR3Bridge(std::shared_ptr<MacUnifiedHistoryR3Host> host,
                                                     MacUnifiedHistoryR3BridgeEnvironment environment)
    : host_(std::move(host)), env_(std::move(environment)) {}

void MacUnifiedHistoryR3Bridge::userContentController(const platform::web::ScriptMessage& message) {
    const Json& body = message.body;
    const WebViewRef view = message.webView.lock();
    const auto context = env_.activeContext();
    const auto realm = env_.activeRealm();
    if (message.name != "deckWrite" || !body.is_object() ||
        !platform::stringMember(body, "kind") || !platform::stringMember(body, "realmID") ||
        !platform::stringMember(body, "nativeToken") || !view || !context || !realm) {
        env_.log("deckWrite refused: malformed or absent active authority");
        return;
    }
    const std::string kind = *platform::stringMember(body, "kind");
    if (kind == "realm-ready") {
        realmReady(message, view, *context, *realm);
    } else if (kind == "write") {
        write(message, view, *context, *realm);
    } else {
        env_.log("deckWrite refused: malformed write wire");
    }
}

void MacUnifiedHistoryR3Bridge::realmReady(const platform::web::ScriptMessage& message,
                                           const WebViewRef& view, const DeckContext& context,
                                           const DeckRealmTicket& realm) {
    const std::string realmID = *platform::stringMember(message.body, "realmID");
    const std::string token = *platform::stringMember(message.body, "nativeToken");
    // A bound realm stays bound when the service binding is refused.
    if (keysOf(message.body) != kRealmReadyKeys || view != env_.mainWebView() ||
        !message.frame.isMainFrame || !env_.ownsActiveContext(context) ||
        !env_.bindRealm(realmID, token, realm, context) ||
        !env_.bindNativeService(context, realmID, token)) {
        env_.log("realm-ready refused: stale main-document identity");
        return;
    }
    view->callAsyncJavaScript("return window.__deckNativeRealmReady(pageRealmID, nativeRealmToken);",
                              Json{{"pageRealmID", realmID}, {"nativeRealmToken", token}},
                              platform::web::ContentWorld::page(), [](platform::web::ScriptResult) {});
}

bool MacUnifiedHistoryR3Bridge::authorityStands(const platform::web::ScriptMessage& message,
                                                const DeckContext& context,
                                                std::shared_ptr<NativeDeckWatcher>& watcher) const {
    const auto authority = env_.nativeAuthority(context);
    if (!authority || !authority->watcher) return false;
    const auto address = env_.authorizationURL(message.frame.requestURL);
    if (!address) return false;
    const auto binding = env_.authorizeFile(context, *address);
    if (!binding || !authority->fileBinding.hasSameSourceAuthority(*binding)) return false;
    const auto& watched = authority->watcher->context();
    if (watched.epoch != context.epoch || watched.canonicalRoot != context.canonicalRoot) {
        return false;
    }
    const auto& entry = authority->selectedEntry;
    if (entry.slug != context.slug || entry.canonicalRoot != context.canonicalRoot ||
        entry.canonicalPathSHA256 != context.canonicalPathSHA256) {
        return false;
    }
    const NativeDeckRegistryEntry* registered = authority->registrySnapshot.entry(context.slug);
    if (!registered || !(*registered == entry)) return false;
    if (authority->currentRelease != context.release || !authority->sessionValid) return false;
    watcher = authority->watcher;
    return true;
}

void MacUnifiedHistoryR3Bridge::write(const platform::web::ScriptMessage& message,
                                      const WebViewRef& view, const DeckContext& context,
                                      const DeckRealmTicket& realm) {
    const Json& body = message.body;
    const auto slug = platform::stringMember(body, "slug");
    const auto op = platform::stringMember(body, "op");
    const auto opId = platform::int64Member(body, "opId");
    const auto bodyJSON = platform::stringMember(body, "bodyJSON");
    const auto client = platform::stringMember(body, "client");
    if (keysOf(body) != kWriteKeys || !slug || !op || !opId || !bodyJSON || !client) {
        env_.log("deckWrite refused: malformed write wire");
        return;
    }
    const bool fromMainView = view == env_.mainWebView();
    if (view == env_.presenterWebView()) {
        env_.log("deckWrite refused [presenter-direct-write-unsupported]: Presenter writes must "
                 "use the Main document broker");
        return;
    }
    const std::string realmID = *platform::stringMember(body, "realmID");
    const std::string token = *platform::stringMember(body, "nativeToken");
    auto refuse = [&](const std::string& code, const std::string& reason) {
        env_.log("op=" + *op + " slug=" + context.slug + ": " + reason);
        host_->refusePreflight(context, realm, view, realmID, token, *opId, code);
    };
    if (!fromMainView || !message.frame.isMainFrame || !env_.ownsActiveContext(context) ||
        !env_.ownsInbound(realm, context, realmID, token)) {
        refuse("stale-deck-context", "deck context is not active");
        return;
    }
    if (!env_.nativeQuitAllowsWrite()) {
        refuse("native-quit-draining",
               "native write admission is closed while corvantis finishes quitting");
        return;
    }
    std::shared_ptr<NativeDeckWatcher> watcher;
    if (!authorityStands(message, context, watcher)) {
        refuse("stale-deck-context", "native deck session, watcher, or file binding is not active");
        return;
    }
    auto performWrite = env_.performWrite;
    host_->admit(*op, *slug, context.slug, std::nullopt, context, realm, view, realmID, token,
                 *opId, *bodyJSON,
                 [performWrite, context, watcher, op = *op, id = *opId, bodyText = *bodyJSON,
                  client = *client](std::function<void(std::string)> reply) {
                     performWrite(context, watcher, op, id, bodyText, client, std::move(reply));
                 });
}

}  // namespace dudodozo
