#include "platform/ui/gtk/GtkBackend.h"

#include <gtk/gtk.h>

#include <vector>

#include "platform/MainLoop.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/OpenPanel.h"
#include "platform/ui/gtk/Backend.h"
#include "platform/ui/gtk/CanvasWindow.h"
#include "platform/ui/gtk/NativeText.h"

namespace dudodozo::platform::ui::gtk {
namespace {

GtkApplication* theApplication = nullptr;
constexpr auto kForever = std::chrono::hours(24 * 365);

// Animations follow GLib's monotonic clock, the one GDK's frame clock reads.
class FrameClock final : public Clock {
  public:
    double now() const override { return static_cast<double>(g_get_monotonic_time()) / 1e6; }
};

GtkWindow* parentFor(const Window* window) {
    if (!window) return nullptr;
    CanvasWindow* c = canvasWindowFor(*window);
    return c && !c->isPopover() ? GTK_WINDOW(c->toplevel()) : nullptr;
}

class AppBackend final : public ApplicationBackend {
  public:
    std::optional<int> runModal(ModalRequest& request) override {
        switch (request.kind) {
            case ModalRequest::Kind::openPanel:
                return runChooser(*request.openPanel, true, request.sheetParent);
            case ModalRequest::Kind::savePanel:
                return runChooser(*request.savePanel, false, request.sheetParent);
            case ModalRequest::Kind::alert:
            case ModalRequest::Kind::window:
                return runWindow(request);
        }
        return std::nullopt;
    }

    void stopModal() override {
        if (!sessions_.empty()) sessions_.back() = true;
        g_main_context_wakeup(nullptr);
    }

    void beep() override {
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
    }

    std::unique_ptr<WindowBackend> makeWindowBackend(Window& window) override {
        return std::make_unique<CanvasWindow>(window);
    }

    void mainMenuChanged() override {
        for (CanvasWindow* c : allCanvasWindows())
            c->rebuildMenubar();
    }

  private:
    // A modal window or drawn alert: a modal GtkWindow and a nested loop until stopModal (or
    // until the window goes). Sessions nest; each stop ends the innermost.
    std::optional<int> runWindow(ModalRequest& request) {
        Window* window = request.window;
        CanvasWindow* canvas = window ? canvasWindowFor(*window) : nullptr;
        if (!canvas || canvas->isPopover()) return std::nullopt;
        GtkWindow* gtk = GTK_WINDOW(canvas->toplevel());
        Application& app = Application::shared();
        Window* owner = app.mainWindow() != window ? app.mainWindow() : nullptr;
        gtk_window_set_transient_for(gtk, parentFor(owner));
        gtk_window_set_modal(gtk, TRUE);
        auto keep = window->weak_from_this().lock();
        sessions_.push_back(false);
        const std::size_t depth = sessions_.size();
        MainLoop::runUntil([&] { return sessions_[depth - 1] || !window->isVisible(); }, kForever);
        sessions_.resize(depth - 1);
        gtk_window_set_modal(gtk, FALSE);
        return std::nullopt;  // the response is the one stopModal gave the application
    }

    // A native file chooser (the portal's when there is one) in a nested loop.
    std::optional<int> runChooser(SavePanel& panel, bool open, Window* sheetParent) {
        auto* openPanel = open ? static_cast<OpenPanel*>(&panel) : nullptr;
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SAVE;
        if (openPanel)
            action = openPanel->canChooseDirectories && !openPanel->canChooseFiles
                         ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                         : GTK_FILE_CHOOSER_ACTION_OPEN;
        Application& app = Application::shared();
        Window* parent = sheetParent ? sheetParent : app.keyWindow();
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            panel.title.empty() ? nullptr : panel.title.c_str(), parentFor(parent), action,
            panel.prompt.empty() ? nullptr : panel.prompt.c_str(), nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (openPanel) gtk_file_chooser_set_select_multiple(fc, openPanel->allowsMultipleSelection);
        if (!panel.directoryURL.empty()) {
            GFile* folder = g_file_new_for_path(panel.directoryURL.c_str());
            gtk_file_chooser_set_current_folder(fc, folder, nullptr);
            g_object_unref(folder);
        }
        if (!open && !panel.nameFieldStringValue.empty())
            gtk_file_chooser_set_current_name(fc, panel.nameFieldStringValue.c_str());
        if (!panel.allowedContentTypes.empty() && action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
            GtkFileFilter* filter = gtk_file_filter_new();
            for (const auto& ext : panel.allowedContentTypes)
                gtk_file_filter_add_suffix(filter, ext.c_str());
            gtk_file_chooser_add_filter(fc, filter);
            g_object_unref(filter);
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        struct Outcome {
            bool done = false;
            int response = GTK_RESPONSE_CANCEL;
        } outcome;
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog*, int response, gpointer data) {
                             auto* o = static_cast<Outcome*>(data);
                             o->response = response;
                             o->done = true;
                         }),
                         &outcome);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        MainLoop::runUntil([&] { return outcome.done; }, kForever);
        int answer = ModalResponse::cancel;
        if (outcome.response == GTK_RESPONSE_ACCEPT) {
            GListModel* files = gtk_file_chooser_get_files(fc);
            std::vector<std::string> paths;
            for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                GFile* file = G_FILE(g_list_model_get_item(files, i));
                if (char* path = g_file_get_path(file)) {
                    paths.emplace_back(path);
                    g_free(path);
                }
                g_object_unref(file);
            }
            g_object_unref(files);
            if (!paths.empty()) {
                answer = ModalResponse::ok;
                if (openPanel)
                    openPanel->setURLs(paths);
                else
                    panel.setURL(paths.front());
            }
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_handlers_disconnect_by_data(chooser, &outcome);
        g_object_unref(chooser);
        return answer;
    }

    std::vector<bool> sessions_;
};

std::optional<Result<void>> startOutcome;

}  // namespace

GtkApplication* application() {
    return theApplication;
}

Result<void> start(const StartOptions& options) {
    if (startOutcome) return *startOutcome;
    if (!gtk_init_check()) {
        startOutcome = fail(Error::other("cannot open display"));
        return *startOutcome;
    }
    MainLoop::attachMainQueue();
    const char* id =
        options.applicationID.empty() || !g_application_id_is_valid(options.applicationID.c_str())
            ? nullptr
            : options.applicationID.c_str();
    theApplication = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(theApplication), nullptr, &error)) {
        startOutcome = fail(Error::other(
            error && error->message ? error->message : "cannot register the application"));
        if (error) g_error_free(error);
        return *startOutcome;
    }
    // Accessibility proxies take no room and draw nothing of their own.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css,
        ".corvantis-proxy { min-width: 0; min-height: 0; padding: 0; margin: 0; border: none; "
        "box-shadow: none; background: none; }"
        "popover.corvantis-popover > contents { padding: 0; }",
        -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    static FrameClock clock;
    Clock::setCurrent(&clock);
    installNativeTextEngines();
    installClipboard();
    installDesktopHandoff();
    followDesktopSettings();
    Application::shared().setBackend(std::make_unique<AppBackend>());
    startOutcome = Result<void>();
    return *startOutcome;
}

bool isStarted() {
    return startOutcome && startOutcome->has_value();
}

GtkWidget* nativeWindow(const Window& window) {
    CanvasWindow* c = canvasWindowFor(window);
    return c ? c->toplevel() : nullptr;
}

GtkWidget* canvasWidget(const Window& window) {
    CanvasWindow* c = canvasWindowFor(window);
    return c ? c->canvas() : nullptr;
}

GtkWidget* contextMenuPopover(const Window& window) {
    CanvasWindow* c = canvasWindowFor(window);
    return c ? c->openMenuPopover() : nullptr;
}

void syncWindows() {
    for (CanvasWindow* c : allCanvasWindows())
        c->syncNow();
}

}  // namespace dudodozo::platform::ui::gtk
