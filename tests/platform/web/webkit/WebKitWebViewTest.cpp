// The WebKitGTK web view against a real engine. Needs a display (scripts/test.sh starts Xvfb);
// without one the tests are skipped, except under CI where that is a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/MainLoop.h"
#include "platform/web/webkit/WebKitWebEngine.h"
#include "support/TempDir.h"

namespace dudodozo::platform::web {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string fileURL(const std::filesystem::path& path) { return "file://" + path.string(); }

class WebKitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            if (std::getenv("CI")) FAIL() << "no display: scripts/test.sh starts Xvfb";
            GTEST_SKIP() << "no display";
        }
        ASSERT_TRUE(initializeGtk());
        // One engine per process: its folders must outlive any one test.
        engine_ = webKitEngine({bundledExtensionDirectory(CORVANTIS_BUNDLE_DIR),
                                std::string(std::getenv("XDG_CACHE_HOME")) + "/rule-lists"});
        view_ = engine_->createWebView({.ephemeral = true, .width = 640, .height = 360});
        view_->setNavigationDelegate(
            {.loadChanged = [this](const LoadEvent& event) { events_.push_back(event); }});
    }

    // Loads and waits for the load's last event; answers whether it finished.
    bool load(const std::string& url) {
        const NavigationID id = view_->loadURL(url);
        MainLoop::runUntil([&] { return ended(id); }, 20s);
        return finished(id);
    }
    bool ended(NavigationID id) const {
        for (const auto& e : events_) {
            if (e.navigation == id &&
                (e.kind == LoadEvent::Kind::finished || e.kind == LoadEvent::Kind::failed)) {
                return true;
            }
        }
        return false;
    }
    bool finished(NavigationID id) const {
        for (const auto& e : events_) {
            if (e.navigation == id && e.kind == LoadEvent::Kind::finished) return true;
        }
        return false;
    }
    ScriptResult call(const std::string& body, const Json& arguments = Json::object(),
                      const ContentWorld& world = ContentWorld::page()) {
        std::optional<ScriptResult> result;
        view_->callAsyncJavaScript(body, arguments, world,
                                   [&](ScriptResult r) { result = std::move(r); });
        MainLoop::runUntil([&] { return result.has_value(); }, 20s);
        return result.value_or(std::unexpected(ScriptError{"timed out"}));
    }

    TempDir deck_{"deck"};
    std::shared_ptr<WebEngine> engine_;
    std::shared_ptr<WebView> view_;
    std::vector<LoadEvent> events_;
};

TEST_F(WebKitTest, LoadsAFileAndNumbersItsLoadEvents) {
    write(deck_ / "deck.html", "<!doctype html><title>t</title><p>hi</p>");
    const NavigationID id = view_->loadURL(fileURL(deck_ / "deck.html"));
    MainLoop::runUntil([&] { return ended(id); }, 20s);
    std::vector<LoadEvent::Kind> kinds;
    for (const auto& e : events_) {
        EXPECT_EQ(e.navigation, id);
        kinds.push_back(e.kind);
    }
    EXPECT_EQ(kinds, (std::vector<LoadEvent::Kind>{LoadEvent::Kind::started,
                                                   LoadEvent::Kind::committed,
                                                   LoadEvent::Kind::finished}));
    EXPECT_EQ(view_->url(), fileURL(deck_ / "deck.html"));
}

TEST_F(WebKitTest, CallsWithNamedArgumentsOfEveryJSONType) {
    write(deck_ / "deck.html", "<!doctype html><p>hi</p>");
    ASSERT_TRUE(load(fileURL(deck_ / "deck.html")));
    Json args = {{"flag", true}, {"list", {1, "two", nullptr}}, {"text", "a/b"}, {"n", 7}};
    auto result = call("return {flag, list, text, n: n + 1, awaited: await Promise.resolve(3)};",
                       args);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (Json{{"flag", true}, {"list", {1, "two", nullptr}}, {"text", "a/b"},
                             {"n", 8}, {"awaited", 3}}));
    auto thrown = call("throw new Error('boom');");
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
}

// The page's engine runs in WebKit's web process: it must interpret regular expressions like
// ours, or a deck holding text above U+00FF hides its slides from the runtime in the page.
TEST_F(WebKitTest, PagesRunRegularExpressionsInTheInterpreter) {
    write(deck_ / "deck.html", "<!doctype html><p>hi</p>");
    ASSERT_TRUE(load(fileURL(deck_ / "deck.html")));
    auto result = call("return String(/(s)(?=\\1>|$)/u.exec('ss>\\u2014'));");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, Json("s,s"));
}

TEST_F(WebKitTest, NamedWorldSeesTheDocumentNotThePageGlobals) {
    write(deck_ / "deck.html", "<!doctype html><script>window.secret = 42;</script><p id=x>hi</p>");
    ASSERT_TRUE(load(fileURL(deck_ / "deck.html")));
    auto result = call("return [typeof window.secret, document.getElementById('x').textContent];",
                       Json::object(), ContentWorld::named("corvantis.test"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (Json{"undefined", "hi"}));
}

TEST_F(WebKitTest, MessagesReportTheirViewAndFrame) {
    std::vector<ScriptMessage> messages;
    ASSERT_TRUE(view_->addMessageHandler("deckWrite", ContentWorld::page(),
                                         [&](const ScriptMessage& m) { messages.push_back(m); }));
    write(deck_ / "inner.html",
          "<!doctype html><script>window.webkit.messageHandlers.deckWrite.postMessage("
          "{from: 'inner'});</script>");
    write(deck_ / "deck.html",
          "<!doctype html><script>window.webkit.messageHandlers.deckWrite.postMessage("
          "{from: 'main', n: 1});</script><iframe src='inner.html'></iframe>");
    ASSERT_TRUE(load(fileURL(deck_ / "deck.html")));
    MainLoop::runUntil([&] { return messages.size() >= 2; }, 20s);
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.name, "deckWrite");
        EXPECT_EQ(m.webView.lock(), view_);
        const bool inner = m.body.value("from", "") == "inner";
        EXPECT_EQ(m.frame.isMainFrame, !inner);
        EXPECT_EQ(m.frame.requestURL, fileURL(deck_ / (inner ? "inner.html" : "deck.html")));
    }
}

TEST_F(WebKitTest, ReplyingChannelsSettleThePagePromise) {
    ASSERT_TRUE(view_->addReplyingMessageHandler(
        "deckService", ContentWorld::page(),
        [](const ScriptMessage& m, std::function<void(ScriptReply)> reply) {
            if (m.body.value("fail", false)) {
                reply(ScriptReply{nullptr, "refused"});
            } else {
                reply(ScriptReply{Json{{"echo", m.body}}, std::nullopt});
            }
        }));
    EXPECT_FALSE(view_->addMessageHandler("deckService", ContentWorld::page(),
                                          [](const ScriptMessage&) {}));
    write(deck_ / "deck.html", "<!doctype html><p>hi</p>");
    ASSERT_TRUE(load(fileURL(deck_ / "deck.html")));
    auto ok = call("return await window.webkit.messageHandlers.deckService.postMessage({a: 1});");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(*ok, (Json{{"echo", {{"a", 1}}}}));
    auto refused = call(
        "try { await window.webkit.messageHandlers.deckService.postMessage({fail: true}); "
        "return 'resolved'; } catch (e) { return e.message; }");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "refused");
}

TEST_F(WebKitTest, ContentRulesBlockLoadsOutsideTheDeckFolder) {
    const std::string folder = deck_.str();
    std::string escaped;
    for (char c : folder) {
        if (c == '.') escaped += "\\\\";
        escaped += c;
    }
    const std::string rules =
        R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
        R"({"trigger":{"url-filter":"^file://)" + escaped +
        R"(/"},"action":{"type":"ignore-previous-rules"}}])";
    std::optional<Result<ContentRuleList>> compiled;
    engine_->compileContentRuleList("deck-folder", rules,
                                    [&](Result<ContentRuleList> r) { compiled = std::move(r); });
    MainLoop::runUntil([&] { return compiled.has_value(); }, 20s);
    ASSERT_TRUE(compiled && *compiled) << (compiled ? compiled->error().message : "timeout") << rules;
    view_->addContentRuleList(**compiled);

    TempDir outside("outside");
    write(outside / "secret.js", "window.leaked = true;");
    write(deck_ / "ok.js", "window.own = true;");
    write(deck_ / "deck.html", "<!doctype html><script src='ok.js'></script><script src='" +
                                   fileURL(outside / "secret.js") + "'></script>");
    ASSERT_TRUE(load(fileURL(deck_ / "deck.html")));
    auto seen = call("return [window.own === true, window.leaked === true];");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, (Json{true, false}));
    EXPECT_FALSE(load(fileURL(outside / "secret.js")));

    std::optional<Result<ContentRuleList>> invalid;
    engine_->compileContentRuleList("bad", "[{}]",
                                    [&](Result<ContentRuleList> r) { invalid = std::move(r); });
    MainLoop::runUntil([&] { return invalid.has_value(); }, 20s);
    ASSERT_TRUE(invalid);
    EXPECT_FALSE(*invalid);
}

TEST_F(WebKitTest, SnapshotAndPDFPrint) {
    write(deck_ / "deck.html",
          "<!doctype html><style>@page{size:960px 540px;margin:0}body{margin:0}"
          "section{width:960px;height:540px;break-after:page;background:#c00}</style>"
          "<section>1</section><section>2</section><section>3</section>");
    ASSERT_TRUE(load(fileURL(deck_ / "deck.html")));
    std::optional<Result<Snapshot>> shot;
    view_->takeSnapshot([&](Result<Snapshot> s) { shot = std::move(s); });
    MainLoop::runUntil([&] { return shot.has_value(); }, 20s);
    ASSERT_TRUE(shot && *shot) << (shot ? shot->error().message : "timeout");
    EXPECT_GT((*shot)->width, 0);
    ASSERT_GT((*shot)->png.size(), 8u);
    EXPECT_EQ((*shot)->png[1], 'P');

    const auto pdf = deck_ / "out.pdf";
    std::optional<Result<void>> printed;
    view_->printToPDF({pdf.string(), 720, 405}, [&](Result<void> r) { printed = std::move(r); });
    MainLoop::runUntil([&] { return printed.has_value(); }, 30s);
    ASSERT_TRUE(printed && *printed) << (printed ? printed->error().message : "timeout");
    std::ifstream in(pdf, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
}

TEST_F(WebKitTest, SchemeRequestsReachTheViewThatMadeThem) {
    auto other = engine_->createWebView(
        {.ephemeral = true,
         .width = 320,
         .height = 200,
         .urlSchemeHandlers = {{"corvantis-test", [](const std::string& url, auto respond) {
                                    respond(SchemeResponse{
                                        toBytes("<!doctype html><title>" +
                                                url.substr(url.rfind('/') + 1) + "</title>"),
                                        "text/html", std::nullopt});
                                }}}});
    std::vector<LoadEvent> events;
    other->setNavigationDelegate(
        {.loadChanged = [&](const LoadEvent& e) { events.push_back(e); }});
    const NavigationID id = other->loadURL("corvantis-test://page/hello");
    MainLoop::runUntil(
        [&] {
            return !events.empty() && (events.back().kind == LoadEvent::Kind::finished ||
                                       events.back().kind == LoadEvent::Kind::failed);
        },
        20s);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, LoadEvent::Kind::finished);
    EXPECT_EQ(events.back().navigation, id);
    std::optional<ScriptResult> title;
    other->evaluateJavaScript("document.title", ContentWorld::page(),
                              [&](ScriptResult r) { title = std::move(r); });
    MainLoop::runUntil([&] { return title.has_value(); }, 20s);
    ASSERT_TRUE(title && *title);
    EXPECT_EQ(**title, "hello");
}

}  // namespace
}  // namespace dudodozo::platform::web
