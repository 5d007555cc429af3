// FakeWebView and FakeWebEngine: the scriptable stand-in for a web view that callers test
// against. A test plays the page: it posts messages from chosen frames and worlds, answers (or
// holds) each script call, and drives loads; the fake records everything the caller asked of it.
//
// Like a real view, every callback runs on the main queue after the call that caused it returns
// (pump platform::MainQueue to see it), except handlers of messages a test posts, which run
// inside post() (the test is the page, and its post is the event).
//
// Main thread only.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/WebView.h"

namespace dudodozo::platform::web {

class FakeWebView final : public WebView {
  public:
    explicit FakeWebView(WebViewConfiguration configuration);

    struct Call {
        bool asyncCall = true;  // callAsyncJavaScript, else evaluateJavaScript
        std::string body;       // the function body or the script
        Json arguments;         // the named arguments (an object) of an async call
        ContentWorld world;
        bool answered = false;
    };
    // Answers a call as it is made, or holds it (nullopt) until the test calls answer().
    using Responder = std::function<std::optional<ScriptResult>(const Call&)>;
    // Without a responder every call answers JSON null.
    void setResponder(Responder responder) { responder_ = std::move(responder); }
    const std::vector<Call>& calls() const { return calls_; }
    // Answers the held call with that index (in calls()); false when it was answered already.
    bool answer(std::size_t index, ScriptResult result);
    // Indexes of the calls not answered yet, oldest first.
    std::vector<std::size_t> heldCalls() const;

    // Frames of the current document. The main frame always exists (id 1, the document address).
    FrameInfo mainFrame() const;
    FrameInfo addFrame(const std::string& url);

    // The page posts a message. False (nothing delivered) when no handler of that name exists in
    // that world. A replying handler's answer reaches onReply (if given).
    bool post(const std::string& name, const Json& body, const FrameInfo& frame,
              const ContentWorld& world = ContentWorld::page(),
              std::function<void(ScriptReply)> onReply = {});
    // post() from the main frame.
    bool postFromMainFrame(const std::string& name, const Json& body,
                           std::function<void(ScriptReply)> onReply = {});
    bool hasMessageHandler(const std::string& name, const ContentWorld& world) const;

    // Loads: with autoFinishLoads (the default) each load posts started, committed and finished;
    // otherwise the test sends each event with sendLoadEvent.
    void setAutoFinishLoads(bool on) { autoFinishLoads_ = on; }
    void sendLoadEvent(const LoadEvent& event);
    struct Load {
        NavigationID navigation = 0;
        std::string url;
        std::optional<std::string> html;
    };
    const std::vector<Load>& loads() const { return loads_; }

    const std::vector<UserScript>& userScripts() const { return userScripts_; }
    const std::vector<ContentRuleList>& contentRuleLists() const { return ruleLists_; }
    const WebViewConfiguration& configuration() const { return configuration_; }
    // Asks the handler of the scheme, as a page load of that address would.
    bool requestScheme(const std::string& url, std::function<void(SchemeResponse)> respond);

    void setSnapshotResult(Result<Snapshot> result) { snapshot_ = std::move(result); }
    void setPrintResult(Result<void> result) { print_ = std::move(result); }
    const std::vector<PDFPrintRequest>& printRequests() const { return prints_; }
    int terminations() const { return terminations_; }

    // WebView
    NavigationID loadURL(const std::string& url) override;
    NavigationID loadHTML(const std::string& html,
                          const std::optional<std::string>& baseURL) override;
    void stopLoading() override;
    std::optional<std::string> url() const override { return url_; }
    void addUserScript(const UserScript& script) override { userScripts_.push_back(script); }
    void removeAllUserScripts() override { userScripts_.clear(); }
    bool addMessageHandler(const std::string& name, const ContentWorld& world,
                           MessageHandler handler) override;
    bool addReplyingMessageHandler(const std::string& name, const ContentWorld& world,
                                   ReplyingMessageHandler handler) override;
    void removeMessageHandler(const std::string& name, const ContentWorld& world) override;
    void callAsyncJavaScript(const std::string& functionBody, const Json& arguments,
                             const ContentWorld& world, ScriptCompletion completion) override;
    void evaluateJavaScript(const std::string& script, const ContentWorld& world,
                            ScriptCompletion completion) override;
    void addContentRuleList(const ContentRuleList& list) override { ruleLists_.push_back(list); }
    void removeAllContentRuleLists() override { ruleLists_.clear(); }
    void setNavigationDelegate(NavigationDelegate delegate) override {
        delegate_ = std::move(delegate);
    }
    void takeSnapshot(std::function<void(Result<Snapshot>)> completion) override;
    void printToPDF(const PDFPrintRequest& request,
                    std::function<void(Result<void>)> completion) override;
    void terminateWebProcess() override;

  private:
    struct Handler {
        std::string name;
        ContentWorld world;
        MessageHandler plain;
        ReplyingMessageHandler replying;
    };
    NavigationID startLoad(Load load);
    void record(Call call, ScriptCompletion completion);
    Handler* findHandler(const std::string& name, const ContentWorld& world);

    WebViewConfiguration configuration_;
    Responder responder_;
    std::vector<Call> calls_;
    std::vector<ScriptCompletion> completions_;
    std::vector<Handler> handlers_;
    std::vector<FrameInfo> frames_;
    std::uint64_t nextFrameID_ = 2;
    std::optional<std::string> url_;
    std::vector<Load> loads_;
    std::optional<NavigationID> unfinished_;
    NavigationID nextNavigation_ = 1;
    bool autoFinishLoads_ = true;
    std::vector<UserScript> userScripts_;
    std::vector<ContentRuleList> ruleLists_;
    NavigationDelegate delegate_;
    Result<Snapshot> snapshot_ = fail(Error::other("the fake view has no pixels"));
    Result<void> print_;
    std::vector<PDFPrintRequest> prints_;
    int terminations_ = 0;
};

class FakeWebEngine final : public WebEngine {
  public:
    std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration) override;
    // Any JSON array compiles; anything else answers "Invalid rule list."
    void compileContentRuleList(const std::string& identifier, const std::string& json,
                                std::function<void(Result<ContentRuleList>)> done) override;
    const std::vector<std::weak_ptr<FakeWebView>>& views() const { return views_; }

  private:
    std::vector<std::weak_ptr<FakeWebView>> views_;
};

}  // namespace dudodozo::platform::web
