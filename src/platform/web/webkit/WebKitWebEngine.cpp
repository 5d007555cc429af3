#include "platform/web/webkit/WebKitWebEngine.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <map>
#include <set>
#include <utility>

#include "platform/Dispatch.h"

namespace dudodozo::platform::web {

namespace {

constexpr const char* kMessageName = "corvantis.script-message";

Error errorFrom(GError* error, const char* fallback) {
    Error out = Error::other(error && error->message ? error->message : fallback);
    if (error) g_error_free(error);
    return out;
}

// The JSON value of a script's result; undefined and null are JSON null.
ScriptResult jsonOf(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return Json(nullptr);
    if (jsc_value_is_function(value)) return std::unexpected(ScriptError{"unsupported result type"});
    char* text = jsc_value_to_json(value, 0);
    if (!text) return std::unexpected(ScriptError{"unsupported result type"});
    auto parsed = parseJson(std::string_view(text));
    g_free(text);
    if (!parsed) return std::unexpected(ScriptError{"unsupported result type"});
    return *parsed;
}

class WebKitView;

struct Engine;
Engine* theEngine = nullptr;

struct Engine final : WebEngine, std::enable_shared_from_this<Engine> {
    WebKitWebContext* context = nullptr;
    WebKitUserContentFilterStore* filterStore = nullptr;
    std::string ruleListDirectory;
    std::map<std::string, bool> registeredSchemes;
    std::map<WebKitWebView*, std::weak_ptr<WebKitView>> views;
    std::set<std::string> channelNames;

    std::shared_ptr<WebView> createWebView(const WebViewConfiguration& configuration) override;
    void compileContentRuleList(const std::string& identifier, const std::string& json,
                                std::function<void(Result<ContentRuleList>)> done) override;
    void registerScheme(const std::string& scheme);
    void noteChannel(const std::string& name, WebKitWebView* view);
};

GVariant* namesVariant(const std::set<std::string>& names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& name : names) g_variant_builder_add(&builder, "s", name.c_str());
    return g_variant_builder_end(&builder);
}

// The extension learns channel names from its start-up data (for processes started later) and
// from a message to the page (for the view's running process); the handler namespace does not
// enumerate them.
void Engine::noteChannel(const std::string& name, WebKitWebView* view) {
    if (!channelNames.insert(name).second) return;
    webkit_web_context_set_web_process_extensions_initialization_user_data(
        context, namesVariant(channelNames));
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new("corvantis.channels", namesVariant(channelNames)), nullptr,
        nullptr, nullptr);
}

struct SchemeCall {
    WebKitURISchemeRequest* request;
};

class WebKitView final : public WebView {
  public:
    WebKitView(Engine& engine, const WebViewConfiguration& configuration);
    ~WebKitView() override;

    NavigationID loadURL(const std::string& url) override;
    NavigationID loadHTML(const std::string& html,
                          const std::optional<std::string>& baseURL) override;
    void stopLoading() override { webkit_web_view_stop_loading(view_); }
    std::optional<std::string> url() const override {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri ? std::optional<std::string>(uri) : std::nullopt;
    }
    void addUserScript(const UserScript& script) override;
    void removeAllUserScripts() override {
        webkit_user_content_manager_remove_all_scripts(manager_);
    }
    bool addMessageHandler(const std::string& name, const ContentWorld& world,
                           MessageHandler handler) override;
    bool addReplyingMessageHandler(const std::string& name, const ContentWorld& world,
                                   ReplyingMessageHandler handler) override;
    void removeMessageHandler(const std::string& name, const ContentWorld& world) override;
    void callAsyncJavaScript(const std::string& functionBody, const Json& arguments,
                             const ContentWorld& world, ScriptCompletion completion) override;
    void evaluateJavaScript(const std::string& script, const ContentWorld& world,
                            ScriptCompletion completion) override;
    void addContentRuleList(const ContentRuleList& list) override;
    void removeAllContentRuleLists() override {
        webkit_user_content_manager_remove_all_filters(manager_);
    }
    void setNavigationDelegate(NavigationDelegate delegate) override {
        delegate_ = std::move(delegate);
    }
    void takeSnapshot(std::function<void(Result<Snapshot>)> completion) override;
    void printToPDF(const PDFPrintRequest& request,
                    std::function<void(Result<void>)> completion) override;
    void terminateWebProcess() override { webkit_web_view_terminate_web_process(view_); }

    void handleScheme(WebKitURISchemeRequest* request);
    WebKitWebView* raw() const { return view_; }
    GtkWidget* takeForHosting() {
        if (window_) {
            gtk_window_set_child(GTK_WINDOW(window_), nullptr);
            gtk_window_destroy(GTK_WINDOW(window_));
            window_ = nullptr;
        }
        return GTK_WIDGET(view_);
    }

  private:
    struct Channel {
        MessageHandler plain;
        ReplyingMessageHandler replying;
    };

    static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
    static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                             gpointer self);

    NavigationID beginNavigation();
    void emit(LoadEvent event);

    Engine& engine_;
    WebViewConfiguration configuration_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    std::map<std::string, Channel> channels_;
    NavigationDelegate delegate_;
    NavigationID nextNavigation_ = 1;
    std::optional<NavigationID> requested_;  // asked for, not started yet
    std::optional<NavigationID> active_;     // started, not finished
    bool activeFailed_ = false;
    bool activeCommitted_ = false;
};

// Keeps a completion (and the view it belongs to) alive across one asynchronous engine call.
template <class Completion>
struct Pending {
    std::weak_ptr<WebView> view;
    Completion completion;
};

WebKitView::WebKitView(Engine& engine, const WebViewConfiguration& configuration)
    : engine_(engine), configuration_(configuration) {
    manager_ = webkit_user_content_manager_new();
    WebKitNetworkSession* session = configuration.ephemeral
                                        ? webkit_network_session_new_ephemeral()
                                        : webkit_network_session_get_default();
    WebKitSettings* settings = webkit_settings_new();
    if (!configuration.applicationNameForUserAgent.empty()) {
        webkit_settings_set_user_agent_with_application_details(
            settings, configuration.applicationNameForUserAgent.c_str(), nullptr);
    }
    webkit_settings_set_javascript_can_open_windows_automatically(
        settings, configuration.javaScriptCanOpenWindowsAutomatically);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context,
                                         "network-session", session, "user-content-manager",
                                         manager_, "settings", settings, nullptr));
    g_object_ref_sink(view_);
    if (configuration.ephemeral) g_object_unref(session);
    g_object_unref(settings);
    for (const auto& [scheme, handler] : configuration.urlSchemeHandlers) {
        engine.registerScheme(scheme);
    }

    window_ = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window_), configuration.width, configuration.height);
    gtk_window_set_child(GTK_WINDOW(window_), GTK_WIDGET(view_));
    gtk_window_present(GTK_WINDOW(window_));

    g_signal_connect(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onTerminated), this);
}

WebKitView::~WebKitView() {
    engine_.views.erase(view_);
    g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) {
        gtk_window_destroy(GTK_WINDOW(window_));
    } else if (gtk_widget_get_parent(GTK_WIDGET(view_))) {
        gtk_widget_unparent(GTK_WIDGET(view_));
    }
    g_object_unref(view_);
    g_object_unref(manager_);
}

NavigationID WebKitView::beginNavigation() {
    // A load asked for and superseded before it started gets no event from the engine.
    if (requested_) {
        emit(LoadEvent{LoadEvent::Kind::failed, *requested_, "", true,
                       Error::other("Load request cancelled")});
    }
    requested_ = nextNavigation_++;
    return *requested_;
}

NavigationID WebKitView::loadURL(const std::string& url) {
    const NavigationID id = beginNavigation();
    webkit_web_view_load_uri(view_, url.c_str());
    return id;
}

NavigationID WebKitView::loadHTML(const std::string& html,
                                  const std::optional<std::string>& baseURL) {
    const NavigationID id = beginNavigation();
    webkit_web_view_load_html(view_, html.c_str(), baseURL ? baseURL->c_str() : nullptr);
    return id;
}

void WebKitView::emit(LoadEvent event) {
    if (delegate_.loadChanged) delegate_.loadChanged(event);
}

void WebKitView::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    auto keep = self->shared_from_this();
    const char* uri = webkit_web_view_get_uri(view);
    LoadEvent out;
    out.url = uri ? uri : "";
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            // A navigation the page started itself gets an identity of its own.
            self->active_ = self->requested_ ? *self->requested_ : self->nextNavigation_++;
            self->requested_.reset();
            self->activeFailed_ = false;
            self->activeCommitted_ = false;
            out.kind = LoadEvent::Kind::started;
            break;
        case WEBKIT_LOAD_REDIRECTED:
            out.kind = LoadEvent::Kind::redirected;
            break;
        case WEBKIT_LOAD_COMMITTED:
            self->activeCommitted_ = true;
            out.kind = LoadEvent::Kind::committed;
            break;
        case WEBKIT_LOAD_FINISHED:
            // The engine also finishes a load it reported as failed.
            if (!self->active_ || self->activeFailed_) {
                self->active_.reset();
                return;
            }
            out.kind = LoadEvent::Kind::finished;
            break;
    }
    if (!self->active_) return;
    out.navigation = *self->active_;
    if (out.kind == LoadEvent::Kind::finished) self->active_.reset();
    self->emit(out);
}

gboolean WebKitView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                  gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    auto keep = self->shared_from_this();
    if (self->active_ && !self->activeFailed_) {
        self->activeFailed_ = true;
        self->emit(LoadEvent{LoadEvent::Kind::failed, *self->active_, uri ? uri : "",
                             !self->activeCommitted_,
                             Error::other(error && error->message ? error->message
                                                                  : "load failed")});
    }
    // Handled: the engine's own error page would be a separate load that interleaves with ours.
    return TRUE;
}

gboolean WebKitView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    auto decide = [decision](bool allow) {
        if (allow) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
    };
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (!self->delegate_.decideResponse) return FALSE;
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        NavigationResponse out;
        out.url = webkit_uri_response_get_uri(response) ? webkit_uri_response_get_uri(response) : "";
        const char* mime = webkit_uri_response_get_mime_type(response);
        out.mimeType = mime ? mime : "";
        out.statusCode = static_cast<int>(webkit_uri_response_get_status_code(response));
        out.isMainFrameMainResource =
            webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
        g_object_ref(decision);
        auto once = std::make_shared<bool>(false);
        self->delegate_.decideResponse(out, [decision, decide, once](bool allow) {
            if (*once) return;
            *once = true;
            decide(allow);
            g_object_unref(decision);
        });
        return TRUE;
    }
    if (!self->delegate_.decideAction) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    NavigationAction out;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    out.url = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    switch (webkit_navigation_action_get_navigation_type(action)) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: out.type = NavigationAction::Type::linkClicked; break;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: out.type = NavigationAction::Type::formSubmitted; break;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: out.type = NavigationAction::Type::backForward; break;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: out.type = NavigationAction::Type::reload; break;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: out.type = NavigationAction::Type::formResubmitted; break;
        default: out.type = NavigationAction::Type::other; break;
    }
    out.isUserGesture = webkit_navigation_action_is_user_gesture(action);
    out.opensNewWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    g_object_ref(decision);
    auto once = std::make_shared<bool>(false);
    self->delegate_.decideAction(out, [decision, decide, once](bool allow) {
        if (*once) return;
        *once = true;
        decide(allow);
        g_object_unref(decision);
    });
    return TRUE;
}

void WebKitView::onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                              gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    auto keep = self->shared_from_this();
    self->requested_.reset();
    self->active_.reset();
    const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                           ? "exceeded its memory limit"
                           : "terminated by the application";
    if (self->delegate_.webProcessTerminated) self->delegate_.webProcessTerminated(text);
}

void WebKitView::addUserScript(const UserScript& script) {
    const auto frames = script.mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                             : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
    const auto time = script.atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                             : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
    WebKitUserScript* user =
        script.world.isPage()
            ? webkit_user_script_new(script.source.c_str(), frames, time, nullptr, nullptr)
            : webkit_user_script_new_for_world(script.source.c_str(), frames, time,
                                               script.world.name.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, user);
    webkit_user_script_unref(user);
}

bool WebKitView::addMessageHandler(const std::string& name, const ContentWorld& world,
                                   MessageHandler handler) {
    if (!world.isPage() || channels_.count(name) || !handler) return false;
    if (!webkit_user_content_manager_register_script_message_handler(manager_, name.c_str(),
                                                                      nullptr)) {
        return false;
    }
    channels_[name] = Channel{std::move(handler), {}};
    engine_.noteChannel(name, view_);
    return true;
}

bool WebKitView::addReplyingMessageHandler(const std::string& name, const ContentWorld& world,
                                           ReplyingMessageHandler handler) {
    if (!world.isPage() || channels_.count(name) || !handler) return false;
    if (!webkit_user_content_manager_register_script_message_handler(manager_, name.c_str(),
                                                                      nullptr)) {
        return false;
    }
    channels_[name] = Channel{{}, std::move(handler)};
    engine_.noteChannel(name, view_);
    return true;
}

void WebKitView::removeMessageHandler(const std::string& name, const ContentWorld& world) {
    if (!world.isPage() || !channels_.erase(name)) return;
    webkit_user_content_manager_unregister_script_message_handler(manager_, name.c_str(), nullptr);
}

void sendReply(WebKitUserMessage* message, bool ok, const std::string& text) {
    WebKitUserMessage* reply =
        webkit_user_message_new(kMessageName, g_variant_new("(bs)", ok, text.c_str()));
    webkit_user_message_send_reply(message, reply);
}

gboolean WebKitView::onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), kMessageName) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssbst)"))) return FALSE;
    const char* name = nullptr;
    const char* bodyJSON = nullptr;
    gboolean isMain = FALSE;
    const char* frameURL = nullptr;
    guint64 frameID = 0;
    g_variant_get(parameters, "(&s&sb&st)", &name, &bodyJSON, &isMain, &frameURL, &frameID);
    auto found = self->channels_.find(name);
    auto body = parseJson(std::string_view(bodyJSON));
    if (found == self->channels_.end() || !body) {
        sendReply(message, false, "no handler");
        return TRUE;
    }
    auto keep = self->shared_from_this();
    ScriptMessage out{name, *body, self->weak_from_this(),
                      FrameInfo{static_cast<bool>(isMain), frameURL, frameID},
                      ContentWorld::page()};
    Channel channel = found->second;  // the handler may remove itself
    if (channel.plain) {
        sendReply(message, true, "");
        channel.plain(out);
        return TRUE;
    }
    g_object_ref(message);
    auto once = std::make_shared<bool>(false);
    channel.replying(out, [message, once](ScriptReply reply) {
        if (*once) return;
        *once = true;
        if (reply.errorMessage) {
            sendReply(message, false, *reply.errorMessage);
        } else {
            auto text = writeJson(reply.value, {.escapeSlashes = false});
            sendReply(message, static_cast<bool>(text), text ? *text : "unserializable reply");
        }
        g_object_unref(message);
    });
    return TRUE;
}

void finishScript(GObject* source, GAsyncResult* result, gpointer data, bool async) {
    std::unique_ptr<Pending<ScriptCompletion>> pending(static_cast<Pending<ScriptCompletion>*>(data));
    GError* error = nullptr;
    JSCValue* value = async ? webkit_web_view_call_async_javascript_function_finish(
                                  WEBKIT_WEB_VIEW(source), result, &error)
                            : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                        result, &error);
    ScriptResult out = value ? jsonOf(value)
                             : ScriptResult(std::unexpected(ScriptError{
                                   error && error->message ? error->message : "script failed"}));
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    if (pending->view.expired()) return;
    pending->completion(std::move(out));
}

void WebKitView::callAsyncJavaScript(const std::string& functionBody, const Json& arguments,
                                     const ContentWorld& world, ScriptCompletion completion) {
    // The engine refuses booleans, arrays and most containers as arguments: every argument
    // travels inside one JSON text instead.
    auto prelude = namedArgumentsPrelude(arguments);
    auto text = writeJson(arguments.is_object() ? arguments : Json::object(),
                          {.escapeSlashes = false});
    if (!prelude || !text) {
        MainQueue::shared().post([completion = std::move(completion)] {
            completion(std::unexpected(ScriptError{"invalid script arguments"}));
        });
        return;
    }
    const std::string body = *prelude + functionBody;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "__args", g_variant_new_string(text->c_str()));
    auto* pending = new Pending<ScriptCompletion>{weak_from_this(), std::move(completion)};
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder),
        world.isPage() ? nullptr : world.name.c_str(), nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            finishScript(source, result, data, true);
        },
        pending);
}

void WebKitView::evaluateJavaScript(const std::string& script, const ContentWorld& world,
                                    ScriptCompletion completion) {
    auto* pending = new Pending<ScriptCompletion>{weak_from_this(), std::move(completion)};
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()),
        world.isPage() ? nullptr : world.name.c_str(), nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            finishScript(source, result, data, false);
        },
        pending);
}

void WebKitView::addContentRuleList(const ContentRuleList& list) {
    if (list.compiled) {
        webkit_user_content_manager_add_filter(
            manager_, static_cast<WebKitUserContentFilter*>(list.compiled.get()));
    }
}

void WebKitView::takeSnapshot(std::function<void(Result<Snapshot>)> completion) {
    using Completion = std::function<void(Result<Snapshot>)>;
    auto* pending = new Pending<Completion>{weak_from_this(), std::move(completion)};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending<Completion>> pending(static_cast<Pending<Completion>*>(data));
            GError* error = nullptr;
            GdkTexture* texture =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            Result<Snapshot> out = fail(Error::other("snapshot failed"));
            if (!texture) {
                out = fail(errorFrom(error, "snapshot failed"));
            } else {
                GBytes* png = gdk_texture_save_to_png_bytes(texture);
                gsize size = 0;
                const auto* data_ = static_cast<const std::uint8_t*>(g_bytes_get_data(png, &size));
                out = Snapshot{gdk_texture_get_width(texture), gdk_texture_get_height(texture),
                               Bytes(data_, data_ + size)};
                g_bytes_unref(png);
                g_object_unref(texture);
            }
            if (!pending->view.expired()) pending->completion(std::move(out));
        },
        pending);
}

struct PrintJob {
    std::weak_ptr<WebView> view;
    std::function<void(Result<void>)> completion;
    std::optional<Error> failure;
};

void WebKitView::printToPDF(const PDFPrintRequest& request,
                            std::function<void(Result<void>)> completion) {
    WebKitPrintOperation* operation = webkit_print_operation_new(view_);
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    char* uri = g_filename_to_uri(request.outputPath.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri : "");
    g_free(uri);
    // Orientation rotates the paper: keep portrait and give the paper its real shape.
    gtk_print_settings_set_orientation(settings, GTK_PAGE_ORIENTATION_PORTRAIT);
    GtkPaperSize* paper = gtk_paper_size_new_custom("corvantis", "corvantis",
                                                    request.paperWidthPoints,
                                                    request.paperHeightPoints, GTK_UNIT_POINTS);
    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
    for (auto side : {0, 1, 2, 3}) {
        switch (side) {
            case 0: gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS); break;
            case 1: gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS); break;
            case 2: gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS); break;
            default: gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS); break;
        }
    }
    gtk_print_settings_set_paper_size(settings, paper);
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, setup);
    gtk_paper_size_free(paper);
    g_object_unref(setup);
    g_object_unref(settings);

    auto* job = new PrintJob{weak_from_this(), std::move(completion), std::nullopt};
    g_signal_connect(operation, "failed",
                     G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                         static_cast<PrintJob*>(data)->failure =
                             Error::other(error && error->message ? error->message : "print failed");
                     }),
                     job);
    g_signal_connect(operation, "finished",
                     G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
                         std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(data));
                         if (!job->view.expired()) {
                             job->completion(job->failure ? Result<void>(fail(*job->failure))
                                                          : Result<void>());
                         }
                         g_object_unref(op);
                     }),
                     job);
    webkit_print_operation_print(operation);
}

void WebKitView::handleScheme(WebKitURISchemeRequest* request) {
    const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    auto found = configuration_.urlSchemeHandlers.find(scheme);
    if (found == configuration_.urlSchemeHandlers.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                            "no handler for this view");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    g_object_ref(request);
    auto once = std::make_shared<bool>(false);
    found->second(webkit_uri_scheme_request_get_uri(request),
                  [request, once](SchemeResponse response) {
                      if (*once) return;
                      *once = true;
                      if (response.errorMessage) {
                          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                              response.errorMessage->c_str());
                          webkit_uri_scheme_request_finish_error(request, error);
                          g_error_free(error);
                      } else {
                          GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
                          GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
                          webkit_uri_scheme_request_finish(
                              request, stream, static_cast<gint64>(response.body.size()),
                              response.mimeType.c_str());
                          g_object_unref(stream);
                          g_bytes_unref(bytes);
                      }
                      g_object_unref(request);
                  });
}

void Engine::registerScheme(const std::string& scheme) {
    if (registeredSchemes.count(scheme)) return;
    registeredSchemes[scheme] = true;
    // Schemes are per context, not per view: route each request to the view that made it.
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer) {
            WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
            auto found = theEngine ? theEngine->views.find(view) : decltype(theEngine->views.end()){};
            std::shared_ptr<WebKitView> owner =
                theEngine && found != theEngine->views.end() ? found->second.lock() : nullptr;
            if (!owner) {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no view");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                return;
            }
            owner->handleScheme(request);
        },
        nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), scheme.c_str());
}

std::shared_ptr<WebView> Engine::createWebView(const WebViewConfiguration& configuration) {
    auto view = std::make_shared<WebKitView>(*this, configuration);
    views[view->raw()] = view;
    return view;
}

void Engine::compileContentRuleList(const std::string& identifier, const std::string& json,
                                    std::function<void(Result<ContentRuleList>)> done) {
    struct Job {
        std::string identifier;
        std::string json;
        std::function<void(Result<ContentRuleList>)> done;
    };
    g_mkdir_with_parents(ruleListDirectory.c_str(), 0700);
    GBytes* source = g_bytes_new(json.data(), json.size());
    webkit_user_content_filter_store_save(
        filterStore, identifier.c_str(), source, nullptr,
        [](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            GError* error = nullptr;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
            if (!filter) {
                job->done(fail(errorFrom(error, "Invalid rule list.")));
                return;
            }
            std::shared_ptr<void> compiled(
                filter, [](void* f) { webkit_user_content_filter_unref(
                                          static_cast<WebKitUserContentFilter*>(f)); });
            job->done(ContentRuleList{job->identifier, job->json, std::move(compiled)});
        },
        new Job{identifier, json, std::move(done)});
    g_bytes_unref(source);
}

}  // namespace

Result<void> initializeGtk() {
    static bool done = false;
    static Result<void> outcome;
    if (done) return outcome;
    done = true;
    if (!gtk_init_check()) outcome = fail(Error::other("cannot open display"));
    return outcome;
}

std::shared_ptr<WebEngine> webKitEngine(const WebKitEngineOptions& options) {
    static std::shared_ptr<Engine> engine;
    if (engine) return engine;
    engine = std::make_shared<Engine>();
    engine->context = webkit_web_context_get_default();
    // Before the first view exists: a web process started earlier would run without it.
    webkit_web_context_set_web_process_extensions_directory(engine->context,
                                                            options.extensionDirectory.c_str());
    webkit_web_context_set_web_process_extensions_initialization_user_data(
        engine->context, namesVariant({}));
    engine->ruleListDirectory = options.ruleListDirectory;
    engine->filterStore = webkit_user_content_filter_store_new(options.ruleListDirectory.c_str());
    theEngine = engine.get();
    return engine;
}

GtkWidget* takeWidgetForHosting(WebView& view) {
    return static_cast<WebKitView&>(view).takeForHosting();
}

std::string bundledExtensionDirectory(const std::string& bundlePath) {
    return bundlePath + "/Contents/PlugIns/web";
}

}  // namespace dudodozo::platform::web
