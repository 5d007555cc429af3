// The scriptable fake web view that callers test against, and the named-argument prelude.
#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "platform/web/FakeWebView.h"

namespace dudodozo::platform::web {
namespace {

using namespace std::chrono_literals;

// Runs posted work until the main queue stays empty (the fake answers without delays).
void pump() {
    for (int idle = 0; idle < 3;) idle = MainQueue::shared().runOnce() > 0 ? 0 : idle + 1;
}

TEST(NamedArgumentsPrelude, BindsEachNameFromOneJSONText) {
    EXPECT_EQ(namedArgumentsPrelude(Json{{"b", 1}, {"a", "x"}}),
              "const {a, b} = JSON.parse(__args);\n");
    EXPECT_EQ(namedArgumentsPrelude(Json::object()), "");
    for (const char* bad : {"1a", "a-b", "", "__args", "a b"}) {
        EXPECT_EQ(namedArgumentsPrelude(Json{{bad, 1}}), std::nullopt) << bad;
    }
    EXPECT_EQ(namedArgumentsPrelude(Json::array()), std::nullopt);
}

TEST(FakeWebView, CallsAreAnsweredLaterOrHeld) {
    FakeWebEngine engine;
    auto view = std::static_pointer_cast<FakeWebView>(engine.createWebView({}));
    view->setResponder([](const FakeWebView::Call& call) -> std::optional<ScriptResult> {
        if (call.body == "hold") return std::nullopt;
        return Json(call.arguments.value("x", 0) + 1);
    });
    std::vector<ScriptResult> results;
    auto keep = [&](ScriptResult r) { results.push_back(std::move(r)); };
    view->callAsyncJavaScript("add", Json{{"x", 1}}, ContentWorld::named("w"), keep);
    view->callAsyncJavaScript("hold", Json::object(), ContentWorld::page(), keep);
    EXPECT_TRUE(results.empty()) << "never inside the call";
    pump();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(*results[0], 2);
    EXPECT_EQ(view->calls()[0].world, ContentWorld::named("w"));
    EXPECT_EQ(view->heldCalls(), std::vector<std::size_t>{1});
    EXPECT_TRUE(view->answer(1, std::unexpected(ScriptError{"boom"})));
    EXPECT_FALSE(view->answer(1, Json(1)));
    pump();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].error().message, "boom");
}

TEST(FakeWebView, MessagesCarryTheirViewFrameAndWorld) {
    FakeWebEngine engine;
    auto view = std::static_pointer_cast<FakeWebView>(engine.createWebView({}));
    std::vector<ScriptMessage> seen;
    ASSERT_TRUE(view->addMessageHandler("deckWrite", ContentWorld::page(),
                                        [&](const ScriptMessage& m) { seen.push_back(m); }));
    EXPECT_FALSE(view->addMessageHandler("deckWrite", ContentWorld::page(),
                                         [](const ScriptMessage&) {}));
    ASSERT_TRUE(view->addReplyingMessageHandler(
        "ask", ContentWorld::named("w"),
        [](const ScriptMessage& m, std::function<void(ScriptReply)> reply) {
            reply(ScriptReply{m.body, std::nullopt});
        }));
    view->loadURL("file:///deck/deck.html");
    const FrameInfo inner = view->addFrame("file:///deck/inner.html");
    EXPECT_TRUE(view->post("deckWrite", Json{{"a", 1}}, inner));
    EXPECT_FALSE(view->post("deckWrite", Json{{"a", 1}}, inner, ContentWorld::named("w")));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].webView.lock(), view);
    EXPECT_FALSE(seen[0].frame.isMainFrame);
    EXPECT_EQ(seen[0].frame.requestURL, "file:///deck/inner.html");
    std::optional<ScriptReply> reply;
    EXPECT_TRUE(view->post("ask", Json{{"q", 2}}, view->mainFrame(), ContentWorld::named("w"),
                           [&](ScriptReply r) { reply = std::move(r); }));
    pump();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, (Json{{"q", 2}}));
}

TEST(FakeWebView, LoadsEndEarlierUnfinishedLoads) {
    FakeWebEngine engine;
    auto view = std::static_pointer_cast<FakeWebView>(engine.createWebView({}));
    std::vector<LoadEvent> events;
    view->setNavigationDelegate({.loadChanged = [&](const LoadEvent& e) { events.push_back(e); }});
    view->setAutoFinishLoads(false);
    const NavigationID first = view->loadURL("file:///a.html");
    const NavigationID second = view->loadURL("file:///b.html");
    EXPECT_NE(first, second);
    view->sendLoadEvent({LoadEvent::Kind::committed, second, "file:///b.html", false, {}});
    pump();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].navigation, first);
    EXPECT_EQ(events[0].kind, LoadEvent::Kind::failed);
    EXPECT_EQ(view->url(), "file:///b.html");
    EXPECT_EQ(view->mainFrame().requestURL, "file:///b.html");
}

}  // namespace
}  // namespace dudodozo::platform::web
