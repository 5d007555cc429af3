// The desktop's settings the interface follows: light or dark (the Settings portal's
// "color-scheme", else GTK's dark-theme preference), the screens (GdkMonitor geometry in the
// model's y-up global coordinates) and reduce motion (GTK's animation setting).
#include <gtk/gtk.h>

#include <optional>

#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/gtk/Backend.h"

// Last: X11's macros must not reach our headers.
#include <gdk/x11/gdkx.h>

namespace dudodozo::platform::ui::gtk {
namespace {

// The portal's preference: 1 dark, 2 light, 0 none; nullopt when the portal did not answer.
std::optional<guint32> portalScheme;
GDBusConnection* sessionBus = nullptr;

void applyAppearance() {
    bool dark = false;
    if (portalScheme && *portalScheme != 0) {
        dark = *portalScheme == 1;
    } else {
        gboolean preferDark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &preferDark,
                     nullptr);
        dark = preferDark;
    }
    Application::shared().setSystemAppearance(dark ? Appearance::dark() : Appearance::light());
}

// The value of a "color-scheme" reply or signal, unwrapping the variants around it.
std::optional<guint32> schemeFrom(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    std::optional<guint32> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
    g_variant_unref(v);
    return out;
}

void followPortal() {
    sessionBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!sessionBus) return;
    g_dbus_connection_signal_subscribe(
        sessionBus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
        "SettingChanged", "/org/freedesktop/portal/desktop", "org.freedesktop.appearance",
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, gpointer) {
            const char* ns = nullptr;
            const char* key = nullptr;
            GVariant* value = nullptr;
            g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
            if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 &&
                g_strcmp0(key, "color-scheme") == 0) {
                portalScheme = schemeFrom(value);
                applyAppearance();
            }
            if (value) g_variant_unref(value);
        },
        nullptr, nullptr);
    // Asked once, with a short wait: without a portal the desktop's own setting applies.
    GVariant* reply = g_dbus_connection_call_sync(
        sessionBus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    if (reply) {
        GVariant* value = g_variant_get_child_value(reply, 0);
        portalScheme = schemeFrom(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
}

void applyScreens() {
    GdkDisplay* display = gdk_display_get_default();
    GListModel* monitors = gdk_display_get_monitors(display);
    const guint n = g_list_model_get_n_items(monitors);
    std::vector<Screen> screens;
    GdkRectangle main{};
    for (guint i = 0; i < n; ++i) {
        auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        GdkRectangle work = g;
        if (GDK_IS_X11_MONITOR(monitor)) gdk_x11_monitor_get_workarea(monitor, &work);
        if (i == 0) main = g;
        // Global coordinates grow upward from the bottom of the main (first) screen.
        auto flip = [&](const GdkRectangle& r) {
            return Rect{static_cast<double>(r.x),
                        static_cast<double>(main.y + main.height - (r.y + r.height)),
                        static_cast<double>(r.width), static_cast<double>(r.height)};
        };
        const char* model = gdk_monitor_get_model(monitor);
        const char* connector = gdk_monitor_get_connector(monitor);
        screens.emplace_back(
            flip(g), flip(work), gdk_monitor_get_scale_factor(monitor),
            model ? model : "Display " + std::to_string(i + 1),
            connector ? std::optional(Screen::screenNumberForConnector(connector)) : std::nullopt);
        g_object_unref(monitor);
    }
    Screen::setScreens(std::move(screens));
}

void applyReduceMotion() {
    gboolean animations = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
    Workspace::setReduceMotion(!animations);
}

}  // namespace

void followDesktopSettings() {
    GtkSettings* settings = gtk_settings_get_default();
    followPortal();
    applyAppearance();
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { applyAppearance(); }),
                     nullptr);
    applyReduceMotion();
    g_signal_connect(settings, "notify::gtk-enable-animations",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { applyReduceMotion(); }),
                     nullptr);
    applyScreens();
    g_signal_connect(
        gdk_display_get_monitors(gdk_display_get_default()), "items-changed",
        G_CALLBACK(+[](GListModel*, guint, guint, guint, gpointer) { applyScreens(); }), nullptr);
}

}  // namespace dudodozo::platform::ui::gtk
