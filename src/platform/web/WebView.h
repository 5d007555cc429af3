// web: the web views the application shows decks in, behind one interface with two
// implementations: WebKitGTK 6.0 (src/platform/web/webkit/, its own library, the only code that
// links GTK) and FakeWebView, a scriptable stand-in every caller's tests use.
//
// What a view offers: loading a file address or HTML, user scripts at document start (top frame
// or all frames) in the page world or a named script world, message channels from the page (with
// or without a reply) that say which view, which frame and whether it is the main frame sent
// them, asynchronous script calls with named arguments, content rule lists, custom URL schemes
// routed to the view that asked, ephemeral sessions, navigation decisions, load events numbered by
// our own navigation identity, web-process termination, snapshots and printing to PDF.
//
// Threading: a view is created, used and destroyed on the main thread, and every callback it
// makes (message handlers, script results, load events, decisions, snapshots, prints) runs on
// the main thread, never inside the call that started the work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Json.h"

namespace dudodozo::platform::web {

class WebView;

// A script world: the page's own world (empty name) or an isolated world with a name. A named
// world sees the document, not the page's globals; the page cannot see the world's globals.
struct ContentWorld {
    std::string name;
    static ContentWorld page() { return {}; }
    static ContentWorld named(std::string name) { return {std::move(name)}; }
    bool isPage() const { return name.empty(); }
    bool operator==(const ContentWorld&) const = default;
};

// The frame a message came from, as the web process reported it.
struct FrameInfo {
    bool isMainFrame = false;
    std::string requestURL;  // the frame document's address
    std::uint64_t frameID = 0;
    bool operator==(const FrameInfo&) const = default;
};

// One message a page posted with window.webkit.messageHandlers.<name>.postMessage(body).
struct ScriptMessage {
    std::string name;
    Json body;  // the posted value, as JSON
    std::weak_ptr<WebView> webView;  // the view whose page posted it
    FrameInfo frame;
    ContentWorld world;
};

// The page's promise of postMessage resolves with `value`, or rejects with an Error carrying
// `errorMessage` when that is set.
struct ScriptReply {
    Json value;
    std::optional<std::string> errorMessage;
};

using MessageHandler = std::function<void(const ScriptMessage&)>;
// The reply may be called later, once; a reply handler that drops it without calling it leaves
// the page's promise unsettled.
using ReplyingMessageHandler =
    std::function<void(const ScriptMessage&, std::function<void(ScriptReply)> reply)>;

// A script that throws or rejects answers an error with the script's message; a result that has no
// JSON form (a function, a DOM node) answers an error too. `undefined` answers JSON null.
struct ScriptError {
    std::string message;
    bool operator==(const ScriptError&) const = default;
};
using ScriptResult = std::expected<Json, ScriptError>;
using ScriptCompletion = std::function<void(ScriptResult)>;

struct UserScript {
    std::string source;
    ContentWorld world;
    bool atDocumentStart = true;  // else at document end
    bool mainFrameOnly = true;    // else every frame, iframes included
};

// Our own identity of one load: load events and decisions carry it, since the engine has none.
using NavigationID = std::uint64_t;

struct LoadEvent {
    enum class Kind { started, redirected, committed, finished, failed };
    Kind kind = Kind::started;
    NavigationID navigation = 0;
    std::string url;
    // For failed: whether the load failed before it committed, and why.
    bool provisional = false;
    std::optional<Error> error;
};

struct NavigationAction {
    enum class Type { linkClicked, formSubmitted, backForward, reload, formResubmitted, other };
    std::string url;
    Type type = Type::other;
    bool isUserGesture = false;
    bool opensNewWindow = false;  // window.open or a target that names a new window
};

struct NavigationResponse {
    std::string url;
    std::string mimeType;
    int statusCode = 0;  // 0 for file: addresses
    bool isMainFrameMainResource = false;
};

// A decision may be answered later, once; a decision dropped without an answer is ignored.
struct NavigationDelegate {
    std::function<void(const NavigationAction&, std::function<void(bool allow)>)> decideAction{};
    std::function<void(const NavigationResponse&, std::function<void(bool allow)>)>
        decideResponse{};
    std::function<void(const LoadEvent&)> loadChanged{};
    // The web process ended (crashed, out of memory, or terminated on purpose); the view loads
    // and runs scripts again after its next load.
    std::function<void(const std::string& reason)> webProcessTerminated{};
};

// What a custom URL scheme answers for one request of the view it was registered for.
struct SchemeResponse {
    Bytes body;
    std::string mimeType;
    std::optional<std::string> errorMessage;  // set: the load fails with this message
};
using SchemeHandler =
    std::function<void(const std::string& url, std::function<void(SchemeResponse)> respond)>;

struct Snapshot {
    int width = 0;  // device pixels
    int height = 0;
    Bytes png;
};

struct PDFPrintRequest {
    std::string outputPath;
    double paperWidthPoints = 0;
    double paperHeightPoints = 0;
};

// A compiled content rule list (WebKit's JSON rule format), ready to add to views.
struct ContentRuleList {
    std::string identifier;
    std::string json;  // the rule text it was compiled from
    std::shared_ptr<void> compiled;  // the engine's compiled form
};

struct WebViewConfiguration {
    bool ephemeral = false;  // no cookies, caches or storage on disk
    // Appended to the user agent, as the engine's application name.
    std::string applicationNameForUserAgent{};
    int width = 1280;  // the view's size in CSS pixels when it is shown in its own window
    int height = 720;
    bool javaScriptCanOpenWindowsAutomatically = false;
    std::map<std::string, SchemeHandler> urlSchemeHandlers{};  // scheme → handler, this view only
};

class WebView : public std::enable_shared_from_this<WebView> {
  public:
    virtual ~WebView() = default;
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Starts loading; answers the navigation's identity. A load that replaces one that had not
    // finished ends the earlier one with a failed event.
    virtual NavigationID loadURL(const std::string& url) = 0;
    virtual NavigationID loadHTML(const std::string& html,
                                  const std::optional<std::string>& baseURL) = 0;
    virtual void stopLoading() = 0;
    // The address of the current document, if any.
    virtual std::optional<std::string> url() const = 0;

    // Take effect from the next document on.
    virtual void addUserScript(const UserScript& script) = 0;
    virtual void removeAllUserScripts() = 0;

    // Exposes window.webkit.messageHandlers.<name> in the given world. False when that name is
    // already taken in that world, or the implementation cannot carry the world's messages.
    virtual bool addMessageHandler(const std::string& name, const ContentWorld& world,
                                   MessageHandler handler) = 0;
    virtual bool addReplyingMessageHandler(const std::string& name, const ContentWorld& world,
                                           ReplyingMessageHandler handler) = 0;
    virtual void removeMessageHandler(const std::string& name, const ContentWorld& world) = 0;

    // Runs `functionBody` as the body of an async function in the main frame, with each member of
    // `arguments` (an object) bound to a constant of its name; answers what the function returns
    // (a promise is awaited).
    virtual void callAsyncJavaScript(const std::string& functionBody, const Json& arguments,
                                     const ContentWorld& world, ScriptCompletion completion) = 0;
    // Evaluates a script in the main frame and answers its value (a promise is not awaited).
    virtual void evaluateJavaScript(const std::string& script, const ContentWorld& world,
                                    ScriptCompletion completion) = 0;

    virtual void addContentRuleList(const ContentRuleList& list) = 0;
    virtual void removeAllContentRuleLists() = 0;

    virtual void setNavigationDelegate(NavigationDelegate delegate) = 0;

    virtual void takeSnapshot(std::function<void(Result<Snapshot>)> completion) = 0;
    virtual void printToPDF(const PDFPrintRequest& request,
                            std::function<void(Result<void>)> completion) = 0;

    // Ends the web process; the delegate hears of it.
    virtual void terminateWebProcess() = 0;

  protected:
    WebView() = default;
};

// Makes views and compiles rule lists. One per process for WebKitGTK.
class WebEngine {
  public:
    virtual ~WebEngine() = default;
    virtual std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration) = 0;
    // Compiles rule text; an invalid list answers the engine's message.
    virtual void compileContentRuleList(const std::string& identifier, const std::string& json,
                                        std::function<void(Result<ContentRuleList>)> done) = 0;
};

// The prefix that binds each named argument from one JSON text, `__args`: engines whose script
// calls cannot carry every JSON type pass the arguments this way. Names must be JavaScript
// identifiers; an argument object that is not an object, or holds another name, answers nothing.
std::optional<std::string> namedArgumentsPrelude(const Json& arguments);

}  // namespace dudodozo::platform::web
