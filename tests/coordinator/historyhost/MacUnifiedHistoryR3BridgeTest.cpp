// The page write bridge: every identity check between a "deckWrite" message and the host.
#include "coordinator/historyhost/MacUnifiedHistoryR3Bridge.h"
#include "coordinator/historyhost/HistoryHostFixture.h"

namespace dudodozo::testing {
namespace {

class BridgeTest : public HistoryHostFixture {
  protected:
    void SetUp() override {
        HistoryHostFixture::SetUp();
        quitting = false;
        release = context.release;
        logs.clear();
        performed.clear();
        bound.clear();
        watcher = NativeDeckWatcher::make({context.canonicalRoot, context.epoch, "ctx"}, {});
        binding.context = NativeDeckTransportContext(context);
        binding.canonicalRoot = context.canonicalRoot;
        binding.name = "deck.html";
        binding.fileURL = deckURL;
        entry = {context.registeredPath, context.slug, context.canonicalRoot,
                 context.canonicalPathSHA256, 1, 2};
        snapshot.entries = {entry};
        MacUnifiedHistoryR3BridgeEnvironment env;
        env.activeContext = [this] { return active ? std::optional<DeckContext>(context) : std::nullopt; };
        env.activeRealm = [this] { return active ? std::optional<DeckRealmTicket>(realm) : std::nullopt; };
        env.mainWebView = [this] { return page; };
        env.presenterWebView = [this] { return presenter; };
        env.ownsActiveContext = [this](const DeckContext& c) { return c == context; };
        env.ownsRealm = [this](const DeckRealmTicket& t) { return t == realm; };
        env.ownsInbound = [](const DeckRealmTicket&, const DeckContext&, const std::string& id,
                             const std::string& token) { return id == "realm-1" && token == "token-1"; };
        env.bindRealm = [this](const std::string& id, const std::string& token, const DeckRealmTicket&,
                               const DeckContext&) {
            bound.push_back("realm:" + id + "/" + token);
            return true;
        };
        env.bindNativeService = [this](const DeckContext&, const std::string& id, const std::string&) {
            bound.push_back("service:" + id);
            return serviceBinds;
        };
        env.nativeQuitAllowsWrite = [this] { return !quitting; };
        env.nativeAuthority = [this](const DeckContext&) -> std::optional<MacUnifiedHistoryR3BridgeAuthority> {
            return MacUnifiedHistoryR3BridgeAuthority{watcher, binding, entry, snapshot, release, true};
        };
        env.performWrite = [this](const DeckContext&, const std::shared_ptr<NativeDeckWatcher>&,
                                  const std::string& op, std::int64_t opId, const std::string&,
                                  const std::string& client, std::function<void(std::string)> reply) {
            performed.push_back(op + "#" + std::to_string(opId) + "@" + client);
            reply(savedResult("tx-" + std::to_string(opId)));
        };
        env.log = [this](const std::string& line) { logs.push_back(line); };
        env.authorizationURL = [](const std::string& url) -> std::optional<std::string> {
            if (!url.starts_with("file://") || url.find('?') != std::string::npos) return std::nullopt;
            return url.substr(0, url.find('#'));
        };
        env.authorizeFile = [this](const DeckContext&, const std::string& url)
            -> std::expected<NativeDeckFileBinding, NativeDeckFileFailure> {
            if (url != deckURL) return std::unexpected(NativeDeckFileFailure{});
            return binding;
        };
        bridge = std::make_unique<MacUnifiedHistoryR3Bridge>(host, std::move(env));
        page->loadURL(deckURL);
        pump();
    }

    Json writeBody(Json extra = Json::object()) const {
        Json body{{"kind", "write"},    {"realmID", "realm-1"}, {"nativeToken", "token-1"},
                  {"op", "edit"},       {"slug", "demo"},       {"opId", 7},
                  {"bodyJSON", "{}"},   {"client", "deck-page"}};
        for (const auto& [k, v] : extra.items()) body[k] = v;
        return body;
    }
    void post(const Json& body, const std::shared_ptr<FakeWebView>& view,
              std::optional<platform::web::FrameInfo> frame = std::nullopt) {
        bridge->userContentController({"deckWrite", body, view, frame.value_or(view->mainFrame()),
                                       platform::web::ContentWorld::page()});
        pump();
    }

    const std::string deckURL = "file:///home/u/Decks/demo/deck.html";
    std::shared_ptr<NativeDeckWatcher> watcher;
    NativeDeckFileBinding binding;
    NativeDeckRegistryEntry entry;
    NativeDeckRegistrySnapshot snapshot;
    std::optional<DeckReleaseBinding> release = context.release;
    bool active = true;
    bool quitting = false;
    bool serviceBinds = true;
    std::vector<std::string> bound;
    std::vector<std::string> performed;
    std::unique_ptr<MacUnifiedHistoryR3Bridge> bridge;
};

TEST_F(BridgeTest, AValidWriteReachesTheCoordinatorAndItsResultThePage) {
    post(writeBody(), page);
    EXPECT_EQ(performed, std::vector<std::string>{"edit#7@deck-page"});
    ASSERT_EQ(pageResults().size(), 1u);
    EXPECT_EQ(pageResults()[0]["nativeOpID"], 7) << "the page's number, echoed";
    EXPECT_EQ(pageResults()[0]["nativeRealmID"], "realm-1");
}

TEST_F(BridgeTest, RefusalsWithoutAnAnswer) {
    struct Case {
        const char* what;
        Json body;
        bool fromPresenter;
        const char* log;
    };
    const Case cases[] = {
        {"extra key", writeBody({{"pageRealmID", "realm-1"}}), false, "deckWrite refused: malformed write wire"},
        {"opId as text", writeBody({{"opId", "7"}}), false, "deckWrite refused: malformed write wire"},
        {"opId 7.5", writeBody({{"opId", 7.5}}), false, "deckWrite refused: malformed write wire"},
        {"unknown kind", writeBody({{"kind", "erase"}}), false, "deckWrite refused: malformed write wire"},
        {"no realm", Json{{"kind", "write"}, {"nativeToken", "t"}}, false,
         "deckWrite refused: malformed or absent active authority"},
        {"presenter", writeBody(), true,
         "deckWrite refused [presenter-direct-write-unsupported]: Presenter writes must use the Main document broker"},
    };
    for (const auto& c : cases) {
        logs.clear();
        post(c.body, c.fromPresenter ? presenter : page);
        EXPECT_EQ(logs, std::vector<std::string>{c.log}) << c.what;
    }
    EXPECT_TRUE(pageResults().empty());
    EXPECT_TRUE(presenter->calls().empty());
    EXPECT_TRUE(performed.empty());
}

TEST_F(BridgeTest, RefusalsAnsweredThroughThePage) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool innerFrame;
        std::string error;
        std::string reason;
    };
    const Case cases[] = {
        {"quitting", [this] { quitting = true; }, false, "native-quit-draining",
         "native write admission is closed while corvantis finishes quitting"},
        {"inner frame", [] {}, true, "stale-deck-context", "deck context is not active"},
        {"address with a query",
         [this] {
             page->sendLoadEvent({platform::web::LoadEvent::Kind::committed, 99, deckURL + "?v=2", false, {}});
         },
         false, "stale-deck-context", "native deck session, watcher, or file binding is not active"},
        {"toolkit changed since opening",
         [this] { release->releaseSequence = 5; }, false, "stale-deck-context",
         "native deck session, watcher, or file binding is not active"},
        {"registry entry moved",
         [this] { snapshot.entries[0].rootInode = 9; }, false, "stale-deck-context",
         "native deck session, watcher, or file binding is not active"},
    };
    for (const auto& c : cases) {
        SetUp();
        c.arrange();
        const auto frame = c.innerFrame ? page->addFrame(deckURL) : page->mainFrame();
        post(writeBody(), page, frame);
        ASSERT_EQ(pageResults().size(), 1u) << c.what;
        EXPECT_EQ(pageResults()[0]["nativeResult"], Json::parse(terminalRefusal(c.error))) << c.what;
        EXPECT_TRUE(logged("op=edit slug=demo: " + c.reason)) << c.what;
        EXPECT_TRUE(performed.empty()) << c.what;
    }
}

TEST_F(BridgeTest, RealmReady) {
    post(Json{{"kind", "realm-ready"}, {"realmID", "realm-1"}, {"nativeToken", "token-1"}}, page);
    EXPECT_EQ(bound, (std::vector<std::string>{"realm:realm-1/token-1", "service:realm-1"}));
    ASSERT_EQ(count("__deckNativeRealmReady"), 1u);
    EXPECT_EQ(page->calls().back().arguments,
              (Json{{"pageRealmID", "realm-1"}, {"nativeRealmToken", "token-1"}}));

    struct Case {
        const char* what;
        Json body;
        bool fromPresenter;
        bool innerFrame;
        const char* log;
    };
    const Json ready{{"kind", "realm-ready"}, {"realmID", "realm-1"}, {"nativeToken", "token-1"}};
    Json withOp = ready;
    withOp["op"] = "edit";
    const Case cases[] = {
        {"extra op", withOp, false, false, "realm-ready refused: stale main-document identity"},
        {"presenter", ready, true, false, "realm-ready refused: stale main-document identity"},
        {"inner frame", ready, false, true, "realm-ready refused: stale main-document identity"},
    };
    for (const auto& c : cases) {
        logs.clear();
        auto view = c.fromPresenter ? presenter : page;
        post(c.body, view, c.innerFrame ? view->addFrame(deckURL) : view->mainFrame());
        EXPECT_EQ(logs, std::vector<std::string>{c.log}) << c.what;
    }
    EXPECT_EQ(count("__deckNativeRealmReady"), 1u);

    logs.clear();
    serviceBinds = false;
    post(ready, page);
    EXPECT_EQ(logs, std::vector<std::string>{"realm-ready refused: stale main-document identity"});
    active = false;
    logs.clear();
    post(ready, page);
    EXPECT_EQ(logs, std::vector<std::string>{"deckWrite refused: malformed or absent active authority"});
    EXPECT_EQ(count("__deckNativeRealmReady"), 1u);
}

}  // namespace
}  // namespace dudodozo::testing
