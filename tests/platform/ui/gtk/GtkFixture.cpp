#include "GtkFixture.h"

#include <cairo.h>

#include <cmath>

// Last: X11's macros must not reach our headers.
#include <gdk/x11/gdkx.h>

namespace dudodozo::platform::ui::gtk {

std::shared_ptr<Window> GtkTest::show(Size size, StyleMask style, Point origin) {
    auto window = std::make_shared<Window>(Rect{origin, size}, style);
    window->setContentSize(size);
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(MainLoop::runUntil(
        [&] { return nativeWindow(*window) && gtk_widget_get_mapped(canvasWidget(*window)); },
        10s));
    waitForPaint(*window);
    return window;
}

void GtkTest::waitForPaint(Window& window) {
    GtkWidget* canvas = canvasWidget(window);
    ASSERT_NE(canvas, nullptr);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(canvas);
    ASSERT_NE(clock, nullptr);
    int paints = 0;
    const gulong id = g_signal_connect(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock*, gpointer data) { ++*static_cast<int*>(data); }), &paints);
    // Twice: whatever the first frame's sync and layout changed is painted by the second.
    for (int round = 1; round <= 2; ++round) {
        syncWindows();
        gtk_widget_queue_draw(canvas);
        EXPECT_TRUE(MainLoop::runUntil([&] { return paints >= round; }, 10s)) << paints;
    }
    g_signal_handler_disconnect(clock, id);
    gdk_display_sync(gtk_widget_get_display(canvas));
}

void GtkTest::settle(std::chrono::milliseconds time) {
    MainLoop::runUntil([] { return false; }, time);
}

namespace {

struct Placement {
    Display* display = nullptr;
    ::Window xid = 0;
    int x = 0, y = 0;  // the canvas's top left inside the X window
    int width = 0, height = 0;
};

Placement placementOf(Window& window) {
    Placement p;
    GtkWidget* canvas = canvasWidget(window);
    GtkNative* native = gtk_widget_get_native(canvas);
    GdkSurface* surface = gtk_native_get_surface(native);
    p.display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(canvas));
    p.xid = gdk_x11_surface_get_xid(surface);
    double nx = 0, ny = 0, cx = 0, cy = 0;
    gtk_native_get_surface_transform(native, &nx, &ny);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_translate_coordinates(canvas, GTK_WIDGET(native), 0, 0, &cx, &cy);
    G_GNUC_END_IGNORE_DEPRECATIONS
    p.x = static_cast<int>(std::lround(nx + cx));
    p.y = static_cast<int>(std::lround(ny + cy));
    p.width = gtk_widget_get_width(canvas);
    p.height = gtk_widget_get_height(canvas);
    return p;
}

}  // namespace

Bitmap GtkTest::screenshot(Window& window) {
    const Placement p = placementOf(window);
    Bitmap out({static_cast<double>(p.width), static_cast<double>(p.height)}, 1);
    XImage* image = XGetImage(p.display, p.xid, p.x, p.y, static_cast<unsigned>(p.width),
                              static_cast<unsigned>(p.height), AllPlanes, ZPixmap);
    if (!image) {
        ADD_FAILURE() << "no screenshot";
        return out;
    }
    cairo_surface_t* surface = out.surface();
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < p.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < p.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const std::uint32_t r = (pixel & image->red_mask) >> 16;
            const std::uint32_t g = (pixel & image->green_mask) >> 8;
            const std::uint32_t b = pixel & image->blue_mask;
            row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
    XDestroyImage(image);
    return out;
}

Point GtkTest::rootPoint(Window& window, Point windowPoint) {
    const Placement p = placementOf(window);
    const double height = window.contentRectForFrameRect(window.frame()).height();
    int rx = 0, ry = 0;
    ::Window child;
    XTranslateCoordinates(p.display, p.xid, DefaultRootWindow(p.display),
                          p.x + static_cast<int>(std::lround(windowPoint.x)),
                          p.y + static_cast<int>(std::lround(height - windowPoint.y)), &rx, &ry,
                          &child);
    return {static_cast<double>(rx), static_cast<double>(ry)};
}

Point GtkTest::rootPointOf(GtkWidget* widget) {
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = gtk_native_get_surface(native);
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
    double nx = 0, ny = 0, cx = 0, cy = 0;
    gtk_native_get_surface_transform(native, &nx, &ny);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), gtk_widget_get_width(widget) / 2.0,
                                     gtk_widget_get_height(widget) / 2.0, &cx, &cy);
    G_GNUC_END_IGNORE_DEPRECATIONS
    int rx = 0, ry = 0;
    ::Window child;
    XTranslateCoordinates(display, gdk_x11_surface_get_xid(surface), DefaultRootWindow(display),
                          static_cast<int>(std::lround(nx + cx)),
                          static_cast<int>(std::lround(ny + cy)), &rx, &ry, &child);
    return {static_cast<double>(rx), static_cast<double>(ry)};
}

GtkWidget* GtkTest::findLabel(GtkWidget* root, const std::string& text) {
    if (GTK_IS_LABEL(root) && text == gtk_label_get_text(GTK_LABEL(root))) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        if (GtkWidget* found = findLabel(c, text)) return found;
    return nullptr;
}

int GtkTest::run(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    GPid pid = 0;
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, args.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, &pid, nullptr, output ? &out : nullptr, nullptr, &error)) {
        ADD_FAILURE() << argv[0] << ": " << (error ? error->message : "cannot start");
        if (error) g_error_free(error);
        return -1;
    }
    struct State {
        bool done = false;
        int status = -1;
    } state;
    g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer data) {
            auto* s = static_cast<State*>(data);
            s->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            s->done = true;
            g_spawn_close_pid(child);
        },
        &state);
    std::string text;
    MainLoop::runUntil(
        [&] {
            if (out >= 0) {
                char buffer[4096];
                // The pipe is drained as the program writes, so that it never blocks on it.
                fd_set set;
                FD_ZERO(&set);
                FD_SET(out, &set);
                timeval zero{0, 0};
                while (select(out + 1, &set, nullptr, nullptr, &zero) > 0) {
                    const ssize_t n = read(out, buffer, sizeof buffer);
                    if (n <= 0) break;
                    text.append(buffer, static_cast<std::size_t>(n));
                }
            }
            return state.done;
        },
        30s);
    if (out >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(out, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        close(out);
        *output = text;
    }
    EXPECT_TRUE(state.done) << argv[0] << " did not finish";
    return state.status;
}

int GtkTest::xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

int GtkTest::differingPixels(const Bitmap& a, const Bitmap& b, double tolerance) {
    if (a.pixelWidth() != b.pixelWidth() || a.pixelHeight() != b.pixelHeight())
        return a.pixelWidth() * a.pixelHeight();
    int differing = 0;
    for (int y = 0; y < a.pixelHeight(); ++y)
        for (int x = 0; x < a.pixelWidth(); ++x)
            if (!a.pixel(x, y).nearlyEquals(b.pixel(x, y), tolerance)) ++differing;
    return differing;
}

}  // namespace dudodozo::platform::ui::gtk
