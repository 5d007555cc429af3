// The page channel end to end in a real web view: a deck page from its folder runs the toolkit's
// runtime, announces its realm and posts a write; the bridge and the history host answer it
// through __deckNativeResult, which the runtime acknowledges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "coordinator/historyhost/HistoryHostFixture.h"
#include "coordinator/historyhost/MacUnifiedHistoryR3Bridge.h"
#include "platform/MainLoop.h"
#include "platform/web/webkit/WebKitWebEngine.h"
#include "support/TempDir.h"

namespace dudodozo::testing {
namespace {

using namespace std::chrono_literals;
using platform::web::ContentWorld;
using platform::web::UserScript;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class DeckPageChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            if (std::getenv("CI")) FAIL() << "no display: scripts/test.sh starts Xvfb";
            GTEST_SKIP() << "no display";
        }
        ASSERT_TRUE(platform::web::initializeGtk());
        auto engine = platform::web::webKitEngine(
            {platform::web::bundledExtensionDirectory(CORVANTIS_BUNDLE_DIR),
             std::string(std::getenv("XDG_CACHE_HOME")) + "/rule-lists"});
        view = engine->createWebView({.ephemeral = true, .width = 640, .height = 360});

        std::filesystem::create_directories(deck.path());
        std::ofstream(deck / "deck-runtime.js")
            << readFile(std::string(CORVANTIS_SOURCE_DIR) + "/toolkit/template/deck-runtime.js");
        std::ofstream(deck / "deck.html")
            << "<!doctype html><script src='deck-runtime.js'></script>"
               "<section class='slide' data-id='s1'>One</section>";
        deckURL = "file://" + (deck / "deck.html").string();

        // What the application's bootstrap and the toolkit's writer-projection scripts provide.
        view->addUserScript(UserScript{
            "window.__deckNativeBootstrap = {nativeToken: 'token-1', slug: 'demo'};"
            "window.__deckHostInvokeWriterProjection = async (plan) => ({applied: true});",
            ContentWorld::page(), true, true});
        view->addUserScript(UserScript{
            "globalThis.DudodozoWriterProjection = {createApplicationPlan: (p, d, a) => ({plan: 1})};",
            MacUnifiedHistoryR3Host::writerProjectionWorld(), true, true});

        MacUnifiedHistoryR3HostEnvironment hostEnv;
        hostEnv.plannerWebView = [this] { return view; };
        hostEnv.currentSlug = [] { return std::optional<std::string>("demo"); };
        hostEnv.ownsActiveContext = [this](const DeckContext& c) { return c == context; };
        hostEnv.ownsWriterContext = [this](const NativeWriterProjectionDelivery& d) { return d.context == context; };
        hostEnv.ownsOrigin = [this](const NativeWriterProjectionDelivery& d) {
            return d.sourceWebView.lock() == view;
        };
        hostEnv.allowsReadoption = [](const NativeWriterProjectionDelivery&) { return true; };
        hostEnv.reportProgress = [this](const NativeWriterProjectionDelivery& d, const std::string& phase,
                                        std::function<void(bool)> done) {
            view->callAsyncJavaScript(
                "return window.__deckNativeProjectionProgress && "
                "window.__deckNativeProjectionProgress(nativeRealmID, nativeOpID, phase);",
                Json{{"nativeRealmID", d.documentID}, {"nativeOpID", d.opID}, {"phase", phase}},
                ContentWorld::page(),
                [done](platform::web::ScriptResult r) { done(r && *r == Json(true)); });
        };
        hostEnv.endProgress = [](const NativeWriterProjectionDelivery&) {};
        hostEnv.cancelAllProgress = [] {};
        hostEnv.barrier = [](std::function<void()> work) { platform::MainQueue::shared().post(work); };
        hostEnv.readopt = [](const DeckContext&, const DeckProjectionOperationIdentity&,
                             std::function<void(CoordinatorResponse)>) {};
        hostEnv.setHistoryBusy = [](bool) {};
        hostEnv.reportTerminalFailure = [this](const DeckContext&, const std::string& detail) {
            logs.push_back("terminal: " + detail);
        };
        hostEnv.log = [this](const std::string& line) { logs.push_back(line); };
        host = MacUnifiedHistoryR3Host::make(std::move(hostEnv), fakeContract());
        host->setConsumerInstalled(true);
        host->setApplicatorSealInstalled(true);

        binding.context = NativeDeckTransportContext(context);
        binding.canonicalRoot = context.canonicalRoot;
        binding.fileURL = deckURL;
        NativeDeckRegistryEntry entry{context.registeredPath, context.slug, context.canonicalRoot,
                                      context.canonicalPathSHA256, 1, 2};
        NativeDeckRegistrySnapshot snapshot;
        snapshot.entries = {entry};
        auto watcher = NativeDeckWatcher::make({context.canonicalRoot, context.epoch, "ctx"}, {});
        MacUnifiedHistoryR3BridgeEnvironment env;
        env.activeContext = [this] { return std::optional<DeckContext>(context); };
        env.activeRealm = [this] { return std::optional<DeckRealmTicket>(realm); };
        env.mainWebView = [this] { return view; };
        env.presenterWebView = [] { return WebViewRef(); };
        env.ownsActiveContext = [this](const DeckContext& c) { return c == context; };
        env.ownsRealm = [](const DeckRealmTicket&) { return true; };
        env.ownsInbound = [this](const DeckRealmTicket&, const DeckContext&, const std::string& id,
                                 const std::string& token) { return id == boundRealm && token == "token-1"; };
        env.bindRealm = [this](const std::string& id, const std::string& token, const DeckRealmTicket&,
                               const DeckContext&) {
            boundRealm = id;
            return token == "token-1";
        };
        env.bindNativeService = [](const DeckContext&, const std::string&, const std::string&) { return true; };
        env.nativeQuitAllowsWrite = [] { return true; };
        env.nativeAuthority = [this, watcher, entry, snapshot](const DeckContext&)
            -> std::optional<MacUnifiedHistoryR3BridgeAuthority> {
            return MacUnifiedHistoryR3BridgeAuthority{watcher, binding, entry, snapshot, context.release, true};
        };
        env.performWrite = [this](const DeckContext&, const std::shared_ptr<NativeDeckWatcher>&,
                                  const std::string& op, std::int64_t opId, const std::string& body,
                                  const std::string&, std::function<void(std::string)> reply) {
            writes.push_back(op + "#" + std::to_string(opId) + " " + body);
            reply(savedResult("tx-" + std::to_string(opId)));
        };
        env.log = [this](const std::string& line) { logs.push_back(line); };
        env.authorizationURL = [](const std::string& url) -> std::optional<std::string> {
            if (url.find('?') != std::string::npos) return std::nullopt;
            return url.substr(0, url.find('#'));
        };
        env.authorizeFile = [this](const DeckContext&, const std::string& url)
            -> std::expected<NativeDeckFileBinding, NativeDeckFileFailure> {
            if (url != deckURL) return std::unexpected(NativeDeckFileFailure{});
            return binding;
        };
        bridge = std::make_unique<MacUnifiedHistoryR3Bridge>(host, std::move(env));
        ASSERT_TRUE(view->addMessageHandler("deckWrite", ContentWorld::page(),
                                            [this](const platform::web::ScriptMessage& m) {
                                                messages.push_back(m);
                                                bridge->userContentController(m);
                                            }));
    }

    platform::web::ScriptResult call(const std::string& body) {
        std::optional<platform::web::ScriptResult> result;
        view->callAsyncJavaScript(body, Json::object(), ContentWorld::page(),
                                  [&](platform::web::ScriptResult r) { result = std::move(r); });
        platform::MainLoop::runUntil([&] { return result.has_value(); }, 20s);
        return result.value_or(std::unexpected(platform::web::ScriptError{"timed out"}));
    }

    TempDir deck{"deckpage"};
    std::string deckURL;
    DeckContext context = deckContext();
    DeckRealmTicket realm{1, 3, "token-1"};
    NativeDeckFileBinding binding;
    std::string boundRealm;
    std::shared_ptr<platform::web::WebView> view;
    std::shared_ptr<MacUnifiedHistoryR3Host> host;
    std::unique_ptr<MacUnifiedHistoryR3Bridge> bridge;
    std::vector<platform::web::ScriptMessage> messages;
    std::vector<std::string> writes;
    std::vector<std::string> logs;
};

TEST_F(DeckPageChannelTest, ARuntimeWriteCrossesTheBridgeAndIsAcknowledged) {
    view->loadURL(deckURL);
    auto ready = [&] {
        auto r = call("return window.Dudodozo && Dudodozo.native && Dudodozo.native.isReady();");
        return r && *r == Json(true);
    };
    ASSERT_TRUE(platform::MainLoop::runUntil(ready, 20s)) << ::testing::PrintToString(logs);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages[0].frame.isMainFrame);
    EXPECT_EQ(messages[0].frame.requestURL, deckURL);
    EXPECT_EQ(messages[0].body["kind"], "realm-ready");

    auto result = call("return await Dudodozo.native.write('edit', 'demo', {id: 's1', html: 'Two'});");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["ok"], true);
    EXPECT_EQ((*result)["projectionApplied"], true);
    EXPECT_EQ((*result)["transactionID"], "tx-1");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], R"(edit#1 {"id":"s1","html":"Two"})");
    // The page's acknowledgement reaches the host after the page's own promise settles.
    EXPECT_TRUE(platform::MainLoop::runUntil([&] { return host->outstandingAdmissions() == 0; },
                                                20s));
    for (const auto& line : logs) EXPECT_EQ(line.find("acknowledg"), std::string::npos) << line;
}

TEST_F(DeckPageChannelTest, AWriteFromAnInnerFrameIsRefusedAsStale) {
    std::ofstream(deck / "inner.html")
        << "<!doctype html><script>window.webkit.messageHandlers.deckWrite.postMessage({kind: "
           "'write', realmID: 'x', nativeToken: 'token-1', op: 'edit', slug: 'demo', opId: 1, "
           "bodyJSON: '{}', client: 'frame'});</script>";
    std::ofstream(deck / "deck.html", std::ios::app) << "<iframe src='inner.html'></iframe>";
    view->loadURL(deckURL);
    ASSERT_TRUE(platform::MainLoop::runUntil(
        [&] {
            for (const auto& m : messages) {
                if (!m.frame.isMainFrame) return true;
            }
            return false;
        },
        20s));
    platform::MainLoop::runUntil([&] { return false; }, 300ms);
    EXPECT_TRUE(writes.empty());
    bool refused = false;
    for (const auto& line : logs) refused |= line == "op=edit slug=demo: deck context is not active";
    EXPECT_TRUE(refused) << ::testing::PrintToString(logs);
}

}  // namespace
}  // namespace dudodozo::testing
