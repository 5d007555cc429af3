// The web-process half of platform::web's message channels, loaded by every WebKit web process
// the application starts.
//
// WebKit's own script-message signal tells the application neither which view nor which frame
// posted a message. So, in the page world of every frame, each exposed message handler gets its
// own postMessage (non-writable, non-configurable) that hands the message to a native function
// bound to that frame; the function sends it to the view with the frame's facts (main frame or
// not, address, identifier), and the view's reply settles the page's promise. The application
// acts only on messages that arrive this way.
//
// Runs on the web process's main thread. Built without sanitizers: the web process is not.
#include <webkit/webkit-web-process-extension.h>

#include <set>
#include <string>

namespace {

// The channel names the application uses; a frame's handler of one of these names (if the view
// exposes it) is given our postMessage. Names come with the process's start-up data and later
// in messages to the page, since the handler namespace does not enumerate its names.
std::set<std::string>& channelNames() {
    static std::set<std::string> names;
    return names;
}

void addNames(GVariant* names) {
    if (!names || !g_variant_is_of_type(names, G_VARIANT_TYPE("as"))) return;
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const char* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) channelNames().insert(name);
}

constexpr const char* kMessageName = "corvantis.script-message";

// Bound to one frame for as long as the frame's page world lives.
struct FrameBinding {
    WebKitWebPage* page;  // weak: pages outlive their frames' script objects
    WebKitFrame* frame;
};

struct PendingReply {
    JSCValue* resolve;
    JSCValue* reject;
};

void finishReply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (!reply) {
        JSCValue* v = jsc_value_function_call(pending->reject, G_TYPE_STRING,
                                              error ? error->message : "message not delivered",
                                              G_TYPE_NONE);
        if (v) g_object_unref(v);
        if (error) g_error_free(error);
    } else {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        gboolean ok = FALSE;
        const char* text = "";
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
            g_variant_get(parameters, "(b&s)", &ok, &text);
        }
        JSCValue* v = jsc_value_function_call(ok ? pending->resolve : pending->reject,
                                              G_TYPE_STRING, text, G_TYPE_NONE);
        if (v) g_object_unref(v);
        g_object_unref(reply);
    }
    g_object_unref(pending->resolve);
    g_object_unref(pending->reject);
    delete pending;
}

// send(name, bodyJSON, resolve, reject): resolve gets the reply's JSON text, reject a message.
void sendFromFrame(const char* name, const char* bodyJSON, JSCValue* resolve, JSCValue* reject,
                   gpointer data) {
    auto* binding = static_cast<FrameBinding*>(data);
    if (!binding->page || !name || !bodyJSON) return;
    const char* uri = webkit_frame_get_uri(binding->frame);
    GVariant* parameters =
        g_variant_new("(ssbst)", name, bodyJSON, webkit_frame_is_main_frame(binding->frame),
                      uri ? uri : "", static_cast<guint64>(webkit_frame_get_id(binding->frame)));
    WebKitUserMessage* message = webkit_user_message_new(kMessageName, parameters);
    auto* pending = new PendingReply{JSC_VALUE(g_object_ref(resolve)),
                                     JSC_VALUE(g_object_ref(reject))};
    webkit_web_page_send_message_to_view(binding->page, message, nullptr, finishReply, pending);
}

void releaseBinding(gpointer data) {
    auto* binding = static_cast<FrameBinding*>(data);
    if (binding->page) g_object_remove_weak_pointer(G_OBJECT(binding->page),
                                                    reinterpret_cast<gpointer*>(&binding->page));
    g_object_unref(binding->frame);
    delete binding;
}

// Captures the page's built-ins before any page script runs, so that a page cannot intercept
// what another frame's handler sends.
constexpr const char* kInstaller = R"JS((function (send, names) {
  'use strict';
  var w = window.webkit, handlers = w && w.messageHandlers;
  if (!handlers) return;
  var stringify = JSON.stringify, parse = JSON.parse, P = Promise, define = Object.defineProperty;
  for (var i = 0; i < names.length; i++) {
    var handler = handlers[names[i]];
    if (!handler) continue;
    (function (name, handler) {
      define(handler, 'postMessage', {
        value: function postMessage(body) {
          var text = stringify(body);
          if (text === undefined) return P.resolve(undefined);
          return new P(function (resolve, reject) {
            send(name, text,
                 function (reply) { resolve(reply === '' ? undefined : parse(reply)); },
                 function (message) { reject(new Error(message)); });
          });
        },
        writable: false, configurable: false, enumerable: false
      });
    })(names[i], handler);
  }
}))JS";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                         gpointer) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    auto* binding = new FrameBinding{page, WEBKIT_FRAME(g_object_ref(frame))};
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&binding->page));
    JSCValue* send = jsc_value_new_function(
        context, "send", G_CALLBACK(sendFromFrame), binding, releaseBinding, G_TYPE_NONE, 4,
        G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* installer = jsc_context_evaluate(context, kInstaller, -1);
    if (installer && jsc_value_is_function(installer)) {
        GPtrArray* list = g_ptr_array_new();
        for (const auto& name : channelNames()) {
            g_ptr_array_add(list, jsc_value_new_string(context, name.c_str()));
        }
        JSCValue* array = jsc_value_new_array_from_garray(context, list);
        for (guint i = 0; i < list->len; ++i) g_object_unref(g_ptr_array_index(list, i));
        g_ptr_array_free(list, TRUE);
        JSCValue* done = jsc_value_function_call(installer, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE,
                                                 array, G_TYPE_NONE);
        if (done) g_object_unref(done);
        g_object_unref(array);
    }
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("corvantis web extension: %s", jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
    if (installer) g_object_unref(installer);
    g_object_unref(send);
    g_object_unref(context);
}

gboolean pageMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "corvantis.channels") != 0) return FALSE;
    addNames(webkit_user_message_get_parameters(message));
    return TRUE;
}

void pageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(pageMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* data) {
    addNames(const_cast<GVariant*>(data));
    g_signal_connect(extension, "page-created", G_CALLBACK(pageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(windowObjectCleared), nullptr);
}
