// Web addresses go to the user's default browser, revealed files to the file manager's
// org.freedesktop.FileManager1 interface (the folder itself when no file manager offers it).
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/Log.h"
#include "platform/Ui.h"
#include "platform/ui/gtk/Backend.h"

namespace dudodozo::platform::ui::gtk {
namespace {

// Only web addresses leave through openURL: any other scheme could start whatever program the
// desktop maps to it.
bool isWebAddress(const std::string& url) {
    // Interned and lower-cased by GLib: not freed.
    const char* scheme = g_uri_peek_scheme(url.c_str());
    if (!scheme) return false;
    const std::string s(scheme);
    return s == "https" || s == "http";
}

GAppLaunchContext* launchContext() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

void launchDefault(const std::string& uri) {
    GAppLaunchContext* context = launchContext();
    auto* copy = new std::string(uri);
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), context, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                log::write("corvantis could not open " + *uri + ": " +
                           (error ? error->message : "no application"));
            }
            if (error) g_error_free(error);
        },
        copy);
    if (context) g_object_unref(context);
}

void openInBrowser(const std::string& url) {
    if (!isWebAddress(url)) {
        log::write("corvantis did not open " + url + ": not a web address");
        return;
    }
    launchDefault(url);
}

std::string fileURI(const std::string& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

void reveal(const std::string& path) {
    const std::string uri = fileURI(path);
    if (uri.empty()) return;
    const char* uris[] = {uri.c_str(), nullptr};
    gchar* parent = g_path_get_dirname(path.c_str());
    auto* folder = new std::string(fileURI(parent));
    g_free(parent);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        launchDefault(*folder);
        delete folder;
        return;
    }
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result,
                                                            &error);
            if (reply) {
                g_variant_unref(reply);
            } else {
                launchDefault(*folder);
            }
            if (error) g_error_free(error);
        },
        folder);
    g_object_unref(bus);
}

}  // namespace

void installDesktopHandoff() {
    setDesktopHandoff({.reveal = reveal, .openURL = openInBrowser});
}

}  // namespace dudodozo::platform::ui::gtk
