#include "platform/web/FakeWebView.h"

#include <utility>

#include "platform/Dispatch.h"

namespace dudodozo::platform::web {

namespace {

void later(std::function<void()> work) { MainQueue::shared().post(std::move(work)); }

}  // namespace

FakeWebView::FakeWebView(WebViewConfiguration configuration)
    : configuration_(std::move(configuration)) {
    frames_.push_back(FrameInfo{true, "", 1});
}

bool FakeWebView::answer(std::size_t index, ScriptResult result) {
    if (index >= calls_.size() || calls_[index].answered) return false;
    calls_[index].answered = true;
    ScriptCompletion completion = std::move(completions_[index]);
    later([completion = std::move(completion), result = std::move(result)] {
        if (completion) completion(result);
    });
    return true;
}

std::vector<std::size_t> FakeWebView::heldCalls() const {
    std::vector<std::size_t> held;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        if (!calls_[i].answered) held.push_back(i);
    }
    return held;
}

FrameInfo FakeWebView::mainFrame() const { return frames_.front(); }

FrameInfo FakeWebView::addFrame(const std::string& url) {
    frames_.push_back(FrameInfo{false, url, nextFrameID_++});
    return frames_.back();
}

FakeWebView::Handler* FakeWebView::findHandler(const std::string& name,
                                               const ContentWorld& world) {
    for (auto& handler : handlers_) {
        if (handler.name == name && handler.world == world) return &handler;
    }
    return nullptr;
}

bool FakeWebView::hasMessageHandler(const std::string& name, const ContentWorld& world) const {
    return const_cast<FakeWebView*>(this)->findHandler(name, world) != nullptr;
}

bool FakeWebView::post(const std::string& name, const Json& body, const FrameInfo& frame,
                       const ContentWorld& world, std::function<void(ScriptReply)> onReply) {
    Handler* handler = findHandler(name, world);
    if (!handler) return false;
    ScriptMessage message{name, body, weak_from_this(), frame, world};
    if (handler->plain) {
        MessageHandler plain = handler->plain;  // the handler may remove itself
        plain(message);
        if (onReply) later([onReply] { onReply(ScriptReply{}); });
        return true;
    }
    ReplyingMessageHandler replying = handler->replying;
    replying(message, [onReply](ScriptReply reply) {
        if (onReply) later([onReply, reply = std::move(reply)] { onReply(reply); });
    });
    return true;
}

bool FakeWebView::postFromMainFrame(const std::string& name, const Json& body,
                                    std::function<void(ScriptReply)> onReply) {
    return post(name, body, mainFrame(), ContentWorld::page(), std::move(onReply));
}

bool FakeWebView::addMessageHandler(const std::string& name, const ContentWorld& world,
                                    MessageHandler handler) {
    if (findHandler(name, world) || !handler) return false;
    handlers_.push_back(Handler{name, world, std::move(handler), {}});
    return true;
}

bool FakeWebView::addReplyingMessageHandler(const std::string& name, const ContentWorld& world,
                                            ReplyingMessageHandler handler) {
    if (findHandler(name, world) || !handler) return false;
    handlers_.push_back(Handler{name, world, {}, std::move(handler)});
    return true;
}

void FakeWebView::removeMessageHandler(const std::string& name, const ContentWorld& world) {
    std::erase_if(handlers_, [&](const Handler& h) { return h.name == name && h.world == world; });
}

void FakeWebView::record(Call call, ScriptCompletion completion) {
    std::optional<ScriptResult> immediate;
    if (responder_) {
        immediate = responder_(call);
    } else {
        immediate = ScriptResult(Json(nullptr));
    }
    calls_.push_back(std::move(call));
    completions_.push_back(std::move(completion));
    if (immediate) answer(calls_.size() - 1, std::move(*immediate));
}

void FakeWebView::callAsyncJavaScript(const std::string& functionBody, const Json& arguments,
                                      const ContentWorld& world, ScriptCompletion completion) {
    record(Call{true, functionBody, arguments, world, false}, std::move(completion));
}

void FakeWebView::evaluateJavaScript(const std::string& script, const ContentWorld& world,
                                     ScriptCompletion completion) {
    record(Call{false, script, Json::object(), world, false}, std::move(completion));
}

NavigationID FakeWebView::startLoad(Load load) {
    if (unfinished_) {
        sendLoadEvent(LoadEvent{LoadEvent::Kind::failed, *unfinished_, load.url, true,
                                Error::other("Load request cancelled")});
    }
    load.navigation = nextNavigation_++;
    loads_.push_back(load);
    unfinished_ = load.navigation;
    frames_.resize(1);
    if (autoFinishLoads_) {
        for (auto kind : {LoadEvent::Kind::started, LoadEvent::Kind::committed,
                          LoadEvent::Kind::finished}) {
            sendLoadEvent(LoadEvent{kind, load.navigation, load.url, false, std::nullopt});
        }
    }
    return load.navigation;
}

void FakeWebView::sendLoadEvent(const LoadEvent& event) {
    if (event.kind == LoadEvent::Kind::committed) {
        url_ = event.url;
        frames_.resize(1);
        frames_.front().requestURL = event.url;
    }
    if ((event.kind == LoadEvent::Kind::finished || event.kind == LoadEvent::Kind::failed) &&
        unfinished_ == event.navigation) {
        unfinished_.reset();
    }
    later([weak = weak_from_this(), event] {
        auto self = std::static_pointer_cast<FakeWebView>(weak.lock());
        if (self && self->delegate_.loadChanged) self->delegate_.loadChanged(event);
    });
}

NavigationID FakeWebView::loadURL(const std::string& url) { return startLoad(Load{0, url, {}}); }

NavigationID FakeWebView::loadHTML(const std::string& html,
                                   const std::optional<std::string>& baseURL) {
    return startLoad(Load{0, baseURL.value_or("about:blank"), html});
}

void FakeWebView::stopLoading() {
    if (unfinished_) {
        sendLoadEvent(LoadEvent{LoadEvent::Kind::failed, *unfinished_, url_.value_or(""), true,
                                Error::other("Load request cancelled")});
    }
}

bool FakeWebView::requestScheme(const std::string& url,
                                std::function<void(SchemeResponse)> respond) {
    const auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    const auto found = configuration_.urlSchemeHandlers.find(url.substr(0, colon));
    if (found == configuration_.urlSchemeHandlers.end()) return false;
    found->second(url, std::move(respond));
    return true;
}

void FakeWebView::takeSnapshot(std::function<void(Result<Snapshot>)> completion) {
    later([completion = std::move(completion), result = snapshot_] { completion(result); });
}

void FakeWebView::printToPDF(const PDFPrintRequest& request,
                             std::function<void(Result<void>)> completion) {
    prints_.push_back(request);
    later([completion = std::move(completion), result = print_] { completion(result); });
}

void FakeWebView::terminateWebProcess() {
    ++terminations_;
    later([weak = weak_from_this()] {
        auto self = std::static_pointer_cast<FakeWebView>(weak.lock());
        if (self && self->delegate_.webProcessTerminated) {
            self->delegate_.webProcessTerminated("terminated by the application");
        }
    });
}

std::shared_ptr<WebView> FakeWebEngine::createWebView(const WebViewConfiguration& configuration) {
    auto view = std::make_shared<FakeWebView>(configuration);
    views_.push_back(view);
    return view;
}

void FakeWebEngine::compileContentRuleList(const std::string& identifier, const std::string& json,
                                           std::function<void(Result<ContentRuleList>)> done) {
    auto parsed = parseJson(json);
    Result<ContentRuleList> result =
        parsed && parsed->is_array()
            ? Result<ContentRuleList>(ContentRuleList{identifier, json, nullptr})
            : Result<ContentRuleList>(fail(Error::other("Invalid rule list.")));
    later([done = std::move(done), result = std::move(result)] { done(result); });
}

}  // namespace dudodozo::platform::web
