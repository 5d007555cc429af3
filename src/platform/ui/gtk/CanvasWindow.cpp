#include "platform/ui/gtk/CanvasWindow.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/TrackingArea.h"
#include "platform/ui/gtk/Backend.h"
#include "platform/ui/gtk/GdkEvents.h"
#include "platform/ui/gtk/MenuModel.h"
#include "platform/ui/gtk/NativeText.h"
#include "platform/ui/gtk/NativeView.h"

// ---- The canvas widget ----

struct CorvantisCanvas {
    GtkWidget parent_instance;
    dudodozo::platform::ui::gtk::CanvasWindow* owner;
};
struct CorvantisCanvasClass {
    GtkWidgetClass parent_class;
};
G_DEFINE_TYPE(CorvantisCanvas, corvantis_canvas, GTK_TYPE_WIDGET)

namespace {

dudodozo::platform::ui::gtk::CanvasWindow* ownerOf(GtkWidget* widget) {
    return reinterpret_cast<CorvantisCanvas*>(widget)->owner;
}

void canvasMeasure(GtkWidget* widget, GtkOrientation orientation, int, int* minimum, int* natural,
                   int* minimumBaseline, int* naturalBaseline) {
    *minimum = *natural = 0;
    *minimumBaseline = *naturalBaseline = -1;
    if (auto* owner = ownerOf(widget)) owner->measure(orientation, minimum, natural);
}

void canvasAllocate(GtkWidget* widget, int width, int height, int) {
    if (auto* owner = ownerOf(widget)) owner->allocate(width, height);
}

void canvasSnapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
    if (auto* owner = ownerOf(widget)) owner->snapshot(snapshot);
}

void canvasDispose(GObject* object) {
    GtkWidget* widget = GTK_WIDGET(object);
    while (GtkWidget* child = gtk_widget_get_first_child(widget))
        gtk_widget_unparent(child);
    G_OBJECT_CLASS(corvantis_canvas_parent_class)->dispose(object);
}

}  // namespace

static void corvantis_canvas_class_init(CorvantisCanvasClass* klass) {
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->measure = canvasMeasure;
    widget->size_allocate = canvasAllocate;
    widget->snapshot = canvasSnapshot;
    G_OBJECT_CLASS(klass)->dispose = canvasDispose;
    gtk_widget_class_set_css_name(widget, "corvantis-canvas");
}

static void corvantis_canvas_init(CorvantisCanvas* self) {
    self->owner = nullptr;
    gtk_widget_set_focusable(GTK_WIDGET(self), TRUE);
    gtk_widget_set_overflow(GTK_WIDGET(self), GTK_OVERFLOW_HIDDEN);
}

namespace dudodozo::platform::ui::gtk {
namespace {

std::vector<CanvasWindow*>& canvasWindows() {
    static std::vector<CanvasWindow*> all;
    return all;
}

std::string cssColor(const Color& color) {
    Rgba c = color.cgColor();
    char text[96];
    std::snprintf(text, sizeof text, "rgba(%d,%d,%d,%.4f)",
                  static_cast<int>(std::lround(c.red * 255)),
                  static_cast<int>(std::lround(c.green * 255)),
                  static_cast<int>(std::lround(c.blue * 255)), c.alpha);
    return text;
}

// The style of a hosted text widget from its view: font, colours, and for a field its
// placeholder, secure entry and alignment; the accessibility label.
void styleHostedText(View& view, GtkWidget* widget) {
    AppearanceScope appearance(view.effectiveAppearance());
    Font font;
    Color text = Color::textColor();
    Size inset{0, 0};
    double padding = 0;
    bool editable = true;
    auto* field = dynamic_cast<TextField*>(&view);
    auto* area = dynamic_cast<TextView*>(&view);
    if (field) {
        font = field->font();
        text = field->isEnabled() ? field->textColor() : Color::disabledControlTextColor();
        editable = field->isEditable();
    } else if (area) {
        font = area->font();
        text = area->textColor();
        inset = area->textContainerInset();
        padding = area->lineFragmentPadding();
        editable = area->isEditable();
    } else {
        return;
    }
    if (GTK_IS_TEXT(widget)) {
        GtkText* entry = GTK_TEXT(widget);
        const char* placeholder = gtk_text_get_placeholder_text(entry);
        const std::string wanted = field ? field->placeholderString() : "";
        if (wanted != (placeholder ? placeholder : ""))
            gtk_text_set_placeholder_text(entry, wanted.c_str());
        gtk_text_set_visibility(entry, !(field && field->isSecure()));
        gtk_editable_set_editable(GTK_EDITABLE(widget), editable);
        const TextAlignment alignment = field ? field->alignment() : TextAlignment::natural;
        gtk_editable_set_alignment(GTK_EDITABLE(widget), alignment == TextAlignment::center ? 0.5f
                                                         : alignment == TextAlignment::right
                                                             ? 1.0f
                                                             : 0.0f);
    } else if (GTK_IS_TEXT_VIEW(widget)) {
        GtkTextView* tv = GTK_TEXT_VIEW(widget);
        const int side = static_cast<int>(std::lround(inset.width + padding));
        const int top = static_cast<int>(std::lround(inset.height));
        gtk_text_view_set_left_margin(tv, side);
        gtk_text_view_set_right_margin(tv, side);
        gtk_text_view_set_top_margin(tv, top);
        gtk_text_view_set_bottom_margin(tv, top);
        gtk_text_view_set_editable(tv, editable);
    }
    char css[768];
    std::snprintf(css, sizeof css,
                  "* { font-family: \"%s\"; font-size: %.2fpx; font-weight: %d; color: %s; "
                  "caret-color: %s; background: none; padding: 0; margin: 0; min-height: 0; } "
                  "selection { background-color: %s; }",
                  font.familyName().c_str(), font.pointSize(), cssWeight(font.weight()),
                  cssColor(text).c_str(), cssColor(text).c_str(),
                  cssColor(Color::selectedTextBackgroundColor()).c_str());
    auto* previous =
        static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "corvantis-css"));
    if (!previous || *previous != css) {
        auto* provider =
            static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), "corvantis-provider"));
        if (!provider) {
            provider = gtk_css_provider_new();
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                           GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_set_data_full(G_OBJECT(widget), "corvantis-provider", provider,
                                   g_object_unref);
        }
        gtk_css_provider_load_from_data(provider, css, -1);
        g_object_set_data_full(G_OBJECT(widget), "corvantis-css", new std::string(css),
                               [](gpointer p) { delete static_cast<std::string*>(p); });
    }
    gtk_widget_set_font_map(widget, pango_context_get_font_map(FontRegistry::context()));
    const std::string label = view.accessibilityLabel();
    auto* shown = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "corvantis-label"));
    if (!shown || *shown != label) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       label.c_str(), -1);
        g_object_set_data_full(G_OBJECT(widget), "corvantis-label", new std::string(label),
                               [](gpointer p) { delete static_cast<std::string*>(p); });
    }
}

// The bezel and background a hosted field draws around its native text.
void drawFieldChrome(TextField& field, GraphicsContext& g) {
    Rect r = field.bounds();
    if (field.isBezeled() || field.isBordered()) {
        BezierPath box = BezierPath::rect(r.insetBy(0.5, 0.5));
        if (field.drawsBackground()) box.fill(field.backgroundColor(), &g);
        box.lineWidth = 1;
        box.stroke(Color::separatorColor().withAlphaComponent(0.25), &g);
    } else if (field.drawsBackground()) {
        g.fill(r, field.backgroundColor());
    }
}

}  // namespace

CanvasWindow* canvasWindowFor(const Window& window) {
    for (CanvasWindow* c : canvasWindows())
        if (&c->model() == &window) return c;
    return nullptr;
}

std::vector<CanvasWindow*> allCanvasWindows() {
    return canvasWindows();
}

CanvasWindow::CanvasWindow(Window& window) : window_(window) {
    canvasWindows().push_back(this);
    createToplevel();
}

CanvasWindow::~CanvasWindow() {
    std::erase(canvasWindows(), this);
    if (syncSource_) g_source_remove(syncSource_);
    if (tickCallback_) gtk_widget_remove_tick_callback(canvas_, tickCallback_);
    reinterpret_cast<CorvantisCanvas*>(canvas_)->owner = nullptr;
    for (auto& m : menus_) {
        g_signal_handlers_disconnect_by_data(m.popover, this);
        if (gtk_widget_get_parent(m.popover)) gtk_widget_unparent(m.popover);
    }
    menus_.clear();
    for (auto& [view, proxy] : proxies_)
        if (gtk_widget_get_parent(proxy.widget)) gtk_widget_unparent(proxy.widget);
    proxies_.clear();
    for (auto& h : hosted_)
        if (!h.view.expired() && gtk_widget_get_parent(h.widget) == canvas_)
            gtk_widget_unparent(h.widget);
    hosted_.clear();
    g_signal_handlers_disconnect_by_data(toplevel_, this);
    if (popover_) {
        if (gtk_widget_get_parent(toplevel_)) gtk_widget_unparent(toplevel_);
    } else {
        gtk_window_destroy(GTK_WINDOW(toplevel_));
    }
    g_object_unref(toplevel_);
    g_object_unref(canvas_);
}

// ---- Creation ----

void CanvasWindow::createToplevel() {
    canvas_ = GTK_WIDGET(g_object_new(corvantis_canvas_get_type(), nullptr));
    g_object_ref_sink(canvas_);
    reinterpret_cast<CorvantisCanvas*>(canvas_)->owner = this;

    // Input: one controller sees everything first (capture), one catches the keys a native
    // widget did not use (bubble).
    GtkEventController* capture = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(capture, GTK_PHASE_CAPTURE);
    g_signal_connect(capture, "event",
                     G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* e, gpointer self) {
                         return static_cast<CanvasWindow*>(self)->capturedEvent(e);
                     }),
                     this);
    gtk_widget_add_controller(canvas_, capture);
    GtkEventController* bubble = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(bubble, GTK_PHASE_BUBBLE);
    g_signal_connect(bubble, "event",
                     G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* e, gpointer self) {
                         return static_cast<CanvasWindow*>(self)->bubbledEvent(e);
                     }),
                     this);
    gtk_widget_add_controller(canvas_, bubble);
    installDropTarget(*this);

    if (const auto& anchor = window_.popoverAnchor(); anchor && canvasWindowFor(*anchor->parent)) {
        popover_ = true;
        toplevel_ = gtk_popover_new();
        g_object_ref_sink(toplevel_);
        gtk_popover_set_autohide(GTK_POPOVER(toplevel_), FALSE);
        gtk_popover_set_child(GTK_POPOVER(toplevel_), canvas_);
        gtk_widget_add_css_class(toplevel_, "corvantis-popover");
    } else {
        toplevel_ = gtk_window_new();
        g_object_ref_sink(toplevel_);
        if (GtkApplication* app = application())
            gtk_window_set_application(GTK_WINDOW(toplevel_), app);
        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_window_set_child(GTK_WINDOW(toplevel_), box_);
        gtk_widget_set_hexpand(canvas_, TRUE);
        gtk_widget_set_vexpand(canvas_, TRUE);
        gtk_box_append(GTK_BOX(box_), canvas_);
        g_signal_connect(toplevel_, "close-request", G_CALLBACK(onCloseRequest), this);
        g_signal_connect(toplevel_, "notify::focus-widget", G_CALLBACK(onFocusWidget), this);
        g_signal_connect(toplevel_, "notify::is-active", G_CALLBACK(onActive), this);
        rebuildMenubar();
    }
    syncStyle();
}

void CanvasWindow::rebuildMenubar() {
    if (popover_) return;
    if (menubar_) {
        gtk_box_remove(GTK_BOX(box_), menubar_);
        menubar_ = nullptr;
    }
    gtk_widget_insert_action_group(toplevel_, "main", nullptr);
    mainMenu_.reset();
    auto menu = Application::shared().mainMenu();
    const bool wantsBar =
        menu && has(window_.styleMask(), StyleMask::titled) && !dynamic_cast<Panel*>(&window_);
    if (!wantsBar) return;
    mainMenu_ = std::make_unique<MenuModel>(menu, "main");
    mainMenu_->validate();
    gtk_widget_insert_action_group(toplevel_, "main", mainMenu_->actions());
    menubar_ = gtk_popover_menu_bar_new_from_model(mainMenu_->model());
    gtk_box_prepend(GTK_BOX(box_), menubar_);
    // Items are validated when one of the bar's menus opens.
    std::vector<GtkWidget*> stack{menubar_};
    while (!stack.empty()) {
        GtkWidget* w = stack.back();
        stack.pop_back();
        if (GTK_IS_POPOVER(w))
            g_signal_connect(w, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                 auto* me = static_cast<CanvasWindow*>(self);
                                 if (me->mainMenu_) me->mainMenu_->validate();
                             }),
                             this);
        for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
            stack.push_back(c);
    }
}

// ---- Model changes ----

void CanvasWindow::windowChanged(Window&, Change change) {
    switch (change) {
        case Change::frame:
            if (!fromDesktop_) syncFrame();
            scheduleSync();
            break;
        case Change::title:
        case Change::style:
        case Change::level:
            syncStyle();
            break;
        case Change::visibility:
            if (window_.isVisible() && !window_.isMiniaturized()) {
                syncFrame();
                syncNow();
                if (popover_) {
                    gtk_popover_popup(GTK_POPOVER(toplevel_));
                } else {
                    gtk_window_present(GTK_WINDOW(toplevel_));
                    syncFrame();
                }
            } else if (window_.isVisible()) {
                if (!popover_) gtk_window_minimize(GTK_WINDOW(toplevel_));
            } else if (popover_) {
                gtk_popover_popdown(GTK_POPOVER(toplevel_));
            } else {
                gtk_widget_set_visible(toplevel_, FALSE);
            }
            break;
        case Change::key:
            if (!popover_ && window_.isKeyWindow() && !fromDesktop_ &&
                !gtk_window_is_active(GTK_WINDOW(toplevel_)) && window_.isVisible())
                gtk_window_present(GTK_WINDOW(toplevel_));
            break;
        case Change::cursor:
            gtk_widget_set_cursor_from_name(canvas_, Cursor::current().cssName().c_str());
            break;
        case Change::firstResponder:
        case Change::display:
        case Change::appearance:
        case Change::sheet:
        case Change::menu:
            scheduleSync();
            break;
    }
}

void CanvasWindow::syncStyle() {
    if (popover_) return;
    GtkWindow* w = GTK_WINDOW(toplevel_);
    gtk_window_set_title(w, window_.title().c_str());
    gtk_window_set_decorated(w, has(window_.styleMask(), StyleMask::titled));
    gtk_window_set_resizable(w, has(window_.styleMask(), StyleMask::resizable));
    gtk_window_set_deletable(w, has(window_.styleMask(), StyleMask::closable));
    if (window_.isFullScreen())
        gtk_window_fullscreen(w);
    else if (gtk_window_is_fullscreen(w))
        gtk_window_unfullscreen(w);
    setKeepAbove(toplevel_, window_.level() > WindowLevel::normal);
}

void CanvasWindow::syncFrame() {
    const Rect content = window_.contentRectForFrameRect(window_.frame());
    const int width = static_cast<int>(std::lround(content.width()));
    const int height = static_cast<int>(std::lround(content.height()));
    if (popover_) {
        gtk_widget_set_size_request(canvas_, width, height);
        const auto& anchor = window_.popoverAnchor();
        CanvasWindow* parent = anchor ? canvasWindowFor(*anchor->parent) : nullptr;
        if (!parent) return;
        if (gtk_widget_get_parent(toplevel_) != parent->canvas_) {
            if (gtk_widget_get_parent(toplevel_)) gtk_widget_unparent(toplevel_);
            gtk_widget_set_parent(toplevel_, parent->canvas_);
        }
        graphene_rect_t r = parent->canvasRect(anchor->rect, anchor->parent);
        GdkRectangle pointing{static_cast<int>(r.origin.x), static_cast<int>(r.origin.y),
                              std::max(1, static_cast<int>(r.size.width)),
                              std::max(1, static_cast<int>(r.size.height))};
        gtk_popover_set_pointing_to(GTK_POPOVER(toplevel_), &pointing);
        GtkPositionType side = GTK_POS_TOP;
        switch (anchor->edge) {
            case RectEdge::minX:
                side = GTK_POS_LEFT;
                break;
            case RectEdge::maxX:
                side = GTK_POS_RIGHT;
                break;
            case RectEdge::minY:
                side = GTK_POS_BOTTOM;
                break;
            case RectEdge::maxY:
                side = GTK_POS_TOP;
                break;
        }
        gtk_popover_set_position(GTK_POPOVER(toplevel_), side);
        // A hint bubble lets clicks through.
        gtk_widget_set_can_target(toplevel_, !window_.ignoresMouseEvents());
        return;
    }
    const int canvasWidth = gtk_widget_get_width(canvas_);
    const int canvasHeight = gtk_widget_get_height(canvas_);
    if (gtk_widget_get_mapped(toplevel_) && (canvasWidth != width || canvasHeight != height)) {
        // The window's size holds its menubar and title bar besides the canvas.
        const int extraWidth = gtk_widget_get_width(toplevel_) - canvasWidth;
        const int extraHeight = gtk_widget_get_height(toplevel_) - canvasHeight;
        gtk_window_set_default_size(GTK_WINDOW(toplevel_), width + extraWidth,
                                    height + extraHeight);
    }
    gtk_widget_queue_resize(canvas_);
    // Positions are requests: X11 honours them, Wayland does not.
    const Screen* main = Screen::main();
    const double top = main ? main->frame().maxY() - window_.frame().maxY() : 0;
    moveToplevel(toplevel_, static_cast<int>(std::lround(window_.frame().minX())),
                 static_cast<int>(std::lround(top)));
}

void CanvasWindow::scheduleSync() {
    if (syncSource_) return;
    // Before GTK lays out and paints the next frame.
    syncSource_ = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer self) {
            auto* me = static_cast<CanvasWindow*>(self);
            me->syncSource_ = 0;
            me->sync();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void CanvasWindow::syncNow() {
    if (syncSource_) {
        g_source_remove(syncSource_);
        syncSource_ = 0;
    }
    sync();
}

void CanvasWindow::sync() {
    window_.layoutIfNeeded();
    for (Window* w = window_.attachedSheet(); w; w = w->attachedSheet())
        w->layoutIfNeeded();
    syncHosted();
    syncProxies();
    syncFocus();
    if (popover_) syncFrame();
    gtk_widget_queue_allocate(canvas_);
    gtk_widget_queue_draw(canvas_);
    startAnimationsIfNeeded();
}

std::vector<CanvasWindow::DrawnWindow> CanvasWindow::drawnWindows() const {
    std::vector<DrawnWindow> out{{&window_, {0, 0}}};
    Window* parent = &window_;
    Point offset{0, 0};
    while (Window* sheet = parent->attachedSheet()) {
        Rect f = parent->sheetFrame(*sheet);
        offset = {offset.x + f.minX(), offset.y + f.minY()};
        out.push_back({sheet, offset});
        parent = sheet;
    }
    return out;
}

Point CanvasWindow::sheetOffset(const Window* owner) const {
    for (const auto& l : drawnWindows())
        if (l.window == owner) return l.offset;
    return {0, 0};
}

graphene_rect_t CanvasWindow::canvasRect(const View& view, const Window* owner) const {
    return canvasRect(view.convertTo(view.bounds(), nullptr), owner);
}

graphene_rect_t CanvasWindow::canvasRect(const Rect& windowRect, const Window* owner) const {
    const Point o = sheetOffset(owner);
    const double height = window_.contentRectForFrameRect(window_.frame()).height();
    const Rect r = windowRect.offsetBy(o.x, o.y);
    return GRAPHENE_RECT_INIT(static_cast<float>(r.minX()), static_cast<float>(height - r.maxY()),
                              static_cast<float>(r.width()), static_cast<float>(r.height()));
}

Point CanvasWindow::windowPoint(double x, double y) const {
    const double height = window_.contentRectForFrameRect(window_.frame()).height();
    return {x, height - y};
}

void CanvasWindow::syncHosted() {
    std::vector<Hosted> now;
    for (const auto& layer : drawnWindows()) {
        if (!layer.window->contentView()) continue;
        std::vector<View*> stack{layer.window->contentView().get()};
        while (!stack.empty()) {
            View* v = stack.back();
            stack.pop_back();
            if (v->isHostedNativeView()) {
                if (GtkWidget* w = hostedWidget(*v))
                    now.push_back({v->weak_from_this(), w, layer.window});
            }
            for (auto it = v->subviews().rbegin(); it != v->subviews().rend(); ++it)
                stack.push_back(it->get());
        }
    }
    auto holds = [](const std::vector<Hosted>& list, GtkWidget* w) {
        return std::any_of(list.begin(), list.end(),
                           [&](const Hosted& h) { return h.widget == w; });
    };
    // A widget whose view left the tree goes; a widget whose view died was let go by its view.
    for (const auto& old : hosted_)
        if (!old.view.expired() && !holds(now, old.widget) &&
            gtk_widget_get_parent(old.widget) == canvas_)
            gtk_widget_unparent(old.widget);
    for (const auto& h : now) {
        auto view = h.view.lock();
        if (gtk_widget_get_parent(h.widget) != canvas_) {
            if (gtk_widget_get_parent(h.widget)) gtk_widget_unparent(h.widget);
            gtk_widget_set_parent(h.widget, canvas_);
        }
        styleHostedText(*view, h.widget);
        // Commands the native text widget takes for itself reach the model first.
        std::weak_ptr<View> weak = view;
        if (auto* field = dynamic_cast<TextField*>(view.get())) {
            auto& engine = static_cast<NativeTextEngine&>(field->engine());
            engine.commandHook = [weak](const std::string& selector) {
                auto v = weak.lock();
                if (!v) return false;
                if (v->doCommand(selector)) return true;
                // Return goes on along the chain (a default button), as an unhandled key does.
                if (selector == "insertNewline:")
                    if (Responder* next = v->nextResponder()) {
                        Event e = Event::key(Event::Type::keyDown, "\r", KeyCode::returnKey);
                        e.window = v->window();
                        next->keyDown(e);
                    }
                return true;
            };
        } else if (auto* area = dynamic_cast<TextView*>(view.get())) {
            auto& engine = static_cast<NativeTextEngine&>(area->engine());
            engine.commandHook = [weak](const std::string& selector) {
                auto v = std::dynamic_pointer_cast<TextView>(weak.lock());
                return v && v->doCommandBy && v->doCommandBy(*v, selector);
            };
        }
    }
    hosted_ = std::move(now);
}

void CanvasWindow::syncFocus() {
    GtkWidget* want = canvas_;
    if (auto* v = dynamic_cast<View*>(keyTarget().firstResponder()); v && v->isHostedNativeView())
        if (GtkWidget* w = hostedWidget(*v); w && gtk_widget_get_parent(w) == canvas_) want = w;
    GtkWidget* focus = gtk_root_get_focus(gtk_widget_get_root(canvas_));
    if (focus && (focus == want || gtk_widget_is_ancestor(focus, want))) return;
    if (!gtk_widget_get_mapped(canvas_)) return;
    writingFocus_ = true;
    gtk_widget_grab_focus(want);
    writingFocus_ = false;
}

void CanvasWindow::startAnimationsIfNeeded() {
    if (tickCallback_ || !AnimationContext::hasRunningAnimations()) return;
    tickCallback_ = gtk_widget_add_tick_callback(
        canvas_,
        [](GtkWidget* widget, GdkFrameClock*, gpointer self) -> gboolean {
            auto* me = static_cast<CanvasWindow*>(self);
            AnimationContext::tick();
            gtk_widget_queue_draw(widget);
            if (AnimationContext::hasRunningAnimations()) return G_SOURCE_CONTINUE;
            me->tickCallback_ = 0;
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// ---- Desktop changes ----

gboolean CanvasWindow::onCloseRequest(GtkWindow*, gpointer data) {
    auto* self = static_cast<CanvasWindow*>(data);
    auto keep = self->window_.weak_from_this().lock();
    Application& app = Application::shared();
    if (app.modalWindow() == &self->window_)
        app.abortModal();
    else
        self->window_.performClose();
    return TRUE;  // the model decides; ordering out hides the window
}

void CanvasWindow::onFocusWidget(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<CanvasWindow*>(data);
    if (self->writingFocus_) return;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(self->toplevel_));
    if (!focus) return;
    for (const auto& h : self->hosted_) {
        auto view = h.view.lock();
        if (!view || (focus != h.widget && !gtk_widget_is_ancestor(focus, h.widget))) continue;
        if (h.owner->firstResponder() != view.get()) {
            self->fromDesktop_ = true;
            h.owner->makeFirstResponder(view.get());
            self->fromDesktop_ = false;
        }
        return;
    }
}

void CanvasWindow::onActive(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<CanvasWindow*>(data);
    if (!gtk_window_is_active(GTK_WINDOW(self->toplevel_)) || self->window_.isKeyWindow()) return;
    self->fromDesktop_ = true;
    self->window_.makeKeyWindow();
    self->fromDesktop_ = false;
}

// ---- Layout ----

void CanvasWindow::measure(GtkOrientation orientation, int* minimum, int* natural) const {
    const Rect content = window_.contentRectForFrameRect(window_.frame());
    const bool horizontal = orientation == GTK_ORIENTATION_HORIZONTAL;
    *natural = static_cast<int>(std::lround(horizontal ? content.width() : content.height()));
    const Rect min = window_.contentRectForFrameRect(Rect{{0, 0}, window_.minSize()});
    *minimum =
        popover_ || !has(window_.styleMask(), StyleMask::resizable)
            ? *natural
            : std::max(1, static_cast<int>(std::lround(horizontal ? min.width() : min.height())));
    *minimum = std::min(*minimum, *natural);
}

void CanvasWindow::allocate(int width, int height) {
    const Rect content = window_.contentRectForFrameRect(window_.frame());
    if (!popover_ && gtk_widget_get_mapped(toplevel_) &&
        (std::abs(width - content.width()) >= 1 || std::abs(height - content.height()) >= 1)) {
        // The desktop resized the window.
        fromDesktop_ = true;
        window_.setContentSize({static_cast<double>(width), static_cast<double>(height)});
        fromDesktop_ = false;
        window_.layoutIfNeeded();
    }
    auto place = [](GtkWidget* w, const graphene_rect_t& r) {
        int minW, natW, minH, natH;
        gtk_widget_measure(w, GTK_ORIENTATION_HORIZONTAL, -1, &minW, &natW, nullptr, nullptr);
        gtk_widget_measure(w, GTK_ORIENTATION_VERTICAL, -1, &minH, &natH, nullptr, nullptr);
        GtkAllocation a{static_cast<int>(std::lround(r.origin.x)),
                        static_cast<int>(std::lround(r.origin.y)),
                        std::max(0, static_cast<int>(std::lround(r.size.width))),
                        std::max(0, static_cast<int>(std::lround(r.size.height)))};
        gtk_widget_size_allocate(w, &a, -1);
    };
    for (const auto& h : hosted_) {
        auto view = h.view.lock();
        if (!view || gtk_widget_get_parent(h.widget) != canvas_) continue;
        const bool shown = view->window() && !view->isHiddenOrHasHiddenAncestor();
        gtk_widget_set_child_visible(h.widget, shown);
        if (!shown) continue;
        graphene_rect_t r = canvasRect(*view, h.owner);
        if (auto* field = dynamic_cast<TextField*>(view.get())) {
            // The text sits inside the bezel the canvas draws.
            const Point o = field->textOrigin();
            r.origin.x += static_cast<float>(o.x);
            r.origin.y += static_cast<float>(o.y);
            r.size.width = std::max(0.0f, r.size.width - 2 * static_cast<float>(o.x));
            r.size.height = std::max(0.0f, r.size.height - 2 * static_cast<float>(o.y));
        }
        place(h.widget, r);
    }
    for (const auto& [key, proxy] : proxies_) {
        auto view = proxy.view.lock();
        if (!view || !view->window()) continue;
        place(proxy.widget, canvasRect(*view, proxy.owner));
    }
    for (GtkWidget* c = gtk_widget_get_first_child(canvas_); c; c = gtk_widget_get_next_sibling(c))
        if (GTK_IS_POPOVER(c)) gtk_popover_present(GTK_POPOVER(c));
}

// ---- Drawing ----

void CanvasWindow::snapshot(GtkSnapshot* snapshot) {
    const int width = gtk_widget_get_width(canvas_), height = gtk_widget_get_height(canvas_);
    if (width <= 0 || height <= 0) return;
    const graphene_rect_t bounds =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    std::vector<cairo_t*> segments{gtk_snapshot_append_cairo(snapshot, &bounds)};
    cairo_t* cr = segments.front();
    cairo_get_matrix(cr, &canvasMatrix_);
    // The window's space: origin at the bottom left, y up.
    const double contentHeight = window_.contentRectForFrameRect(window_.frame()).height();
    cairo_translate(cr, 0, contentHeight);
    cairo_scale(cr, 1, -1);
    {
        GraphicsContext context(cr, false, gtk_widget_get_scale_factor(canvas_));
        RenderHooks hooks;
        hooks.hostedView = [&](View& view, GraphicsContext& g) {
            paintHosted(view, g, snapshot, segments);
        };
        window_.render(context, hooks);
    }
    for (cairo_t* c : segments)
        cairo_destroy(c);
}

void CanvasWindow::paintHosted(View& view, GraphicsContext& g, GtkSnapshot* snapshot,
                               std::vector<cairo_t*>& segments) {
    GtkWidget* widget = hostedWidget(view);
    if (!widget || gtk_widget_get_parent(widget) != canvas_ ||
        !gtk_widget_get_child_visible(widget)) {
        view.draw(view.bounds());
        return;
    }
    if (auto* field = dynamic_cast<TextField*>(&view)) {
        drawFieldChrome(*field, g);
    } else if (auto* area = dynamic_cast<TextView*>(&view); area && area->drawsBackground()) {
        g.fill(area->bounds(), area->backgroundColor());
    }
    // The clip at this point of the order, in canvas coordinates.
    cairo_t* cr = g.cairo();
    double x1, y1, x2, y2;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    cairo_matrix_t toCanvas = canvasMatrix_;
    cairo_matrix_invert(&toCanvas);
    double xs[4] = {x1, x2, x1, x2}, ys[4] = {y1, y1, y2, y2};
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (int i = 0; i < 4; ++i) {
        cairo_user_to_device(cr, &xs[i], &ys[i]);
        cairo_matrix_transform_point(&toCanvas, &xs[i], &ys[i]);
        minX = std::min(minX, xs[i]);
        maxX = std::max(maxX, xs[i]);
        minY = std::min(minY, ys[i]);
        maxY = std::max(maxY, ys[i]);
    }
    const double opacity = g.layerOpacity();
    const graphene_rect_t clip =
        GRAPHENE_RECT_INIT(static_cast<float>(minX), static_cast<float>(minY),
                           static_cast<float>(maxX - minX), static_cast<float>(maxY - minY));
    gtk_snapshot_push_clip(snapshot, &clip);
    if (opacity < 1) gtk_snapshot_push_opacity(snapshot, opacity);
    gtk_widget_snapshot_child(canvas_, widget, snapshot);
    if (opacity < 1) gtk_snapshot_pop(snapshot);
    gtk_snapshot_pop(snapshot);
    // What follows in the order paints over the native widget.
    const graphene_rect_t bounds =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(gtk_widget_get_width(canvas_)),
                           static_cast<float>(gtk_widget_get_height(canvas_)));
    segments.push_back(gtk_snapshot_append_cairo(snapshot, &bounds));
    g.switchTo(segments.back());
}

}  // namespace dudodozo::platform::ui::gtk
