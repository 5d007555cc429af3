// The accessibility of a window on screen: GTK 4.8 has no accessibles that are not widgets, so
// each accessible drawn view gets an invisible, untargetable proxy widget at its frame. A button
// proxy is a GtkButton, whose activation over AT-SPI performs the view's press.
#include "platform/ui/gtk/CanvasWindow.h"

// An invisible, untargetable stand-in for a drawn view in the accessibility tree.
struct CorvantisProxy {
    GtkWidget parent_instance;
};
struct CorvantisProxyClass {
    GtkWidgetClass parent_class;
};
G_DEFINE_TYPE(CorvantisProxy, corvantis_proxy, GTK_TYPE_WIDGET)
static void corvantis_proxy_class_init(CorvantisProxyClass*) {}
static void corvantis_proxy_init(CorvantisProxy*) {}

namespace dudodozo::platform::ui::gtk {
namespace {

GtkAccessibleRole gtkRole(AccessibilityRole role) {
    switch (role) {
        case AccessibilityRole::button:
        case AccessibilityRole::menuButton:
        case AccessibilityRole::popUpButton:
            return GTK_ACCESSIBLE_ROLE_BUTTON;
        case AccessibilityRole::checkBox:
            return GTK_ACCESSIBLE_ROLE_CHECKBOX;
        case AccessibilityRole::radioButton:
            return GTK_ACCESSIBLE_ROLE_RADIO;
        case AccessibilityRole::staticText:
            return GTK_ACCESSIBLE_ROLE_LABEL;
        case AccessibilityRole::textField:
        case AccessibilityRole::textArea:
            return GTK_ACCESSIBLE_ROLE_TEXT_BOX;
        case AccessibilityRole::image:
            return GTK_ACCESSIBLE_ROLE_IMG;
        case AccessibilityRole::link:
            return GTK_ACCESSIBLE_ROLE_LINK;
        case AccessibilityRole::toolbar:
            return GTK_ACCESSIBLE_ROLE_TOOLBAR;
        case AccessibilityRole::scrollBar:
            return GTK_ACCESSIBLE_ROLE_SCROLLBAR;
        case AccessibilityRole::splitter:
            return GTK_ACCESSIBLE_ROLE_SEPARATOR;
        default:
            return GTK_ACCESSIBLE_ROLE_GROUP;
    }
}

}  // namespace

void CanvasWindow::syncProxies() {
    std::map<const View*, Proxy> next;
    for (const auto& layer : drawnWindows()) {
        if (!layer.window->contentView()) continue;
        std::vector<View*> stack{layer.window->contentView().get()};
        while (!stack.empty()) {
            View* v = stack.back();
            stack.pop_back();
            if (v->isHidden()) continue;
            if (v->isAccessibilityElement() && !v->isHostedNativeView()) {
                const AccessibilityRole role = v->accessibilityRole();
                auto found = proxies_.find(v);
                Proxy proxy;
                if (found != proxies_.end() && found->second.role == role &&
                    !found->second.view.expired()) {
                    proxy = found->second;
                    proxies_.erase(found);
                } else {
                    const GtkAccessibleRole gtk = gtkRole(role);
                    GtkWidget* w;
                    if (gtk == GTK_ACCESSIBLE_ROLE_BUTTON) {
                        w = gtk_button_new();
                        std::weak_ptr<View> weak = v->weak_from_this();
                        auto* holder = new std::weak_ptr<View>(weak);
                        g_signal_connect_data(
                            w, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                                auto view = static_cast<std::weak_ptr<View>*>(data)->lock();
                                if (view) view->accessibilityPerformPress();
                            }),
                            holder,
                            [](gpointer data, GClosure*) {
                                delete static_cast<std::weak_ptr<View>*>(data);
                            },
                            GConnectFlags(0));
                    } else {
                        w = GTK_WIDGET(g_object_new(corvantis_proxy_get_type(), "accessible-role",
                                                    gtk, nullptr));
                    }
                    gtk_widget_add_css_class(w, "corvantis-proxy");
                    gtk_widget_set_can_target(w, FALSE);
                    gtk_widget_set_can_focus(w, FALSE);
                    gtk_widget_set_focusable(w, FALSE);
                    gtk_widget_set_parent(w, canvas_);
                    proxy = Proxy{v->weak_from_this(), w, role, "", "", layer.window};
                }
                proxy.owner = layer.window;
                const std::string label = v->accessibilityLabel(), help = v->accessibilityHelp();
                if (label != proxy.label || help != proxy.help) {
                    gtk_accessible_update_property(
                        GTK_ACCESSIBLE(proxy.widget), GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(),
                        GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, help.c_str(), -1);
                    proxy.label = label;
                    proxy.help = help;
                }
                next[v] = proxy;
            }
            for (auto it = v->subviews().rbegin(); it != v->subviews().rend(); ++it)
                stack.push_back(it->get());
        }
    }
    for (auto& [view, proxy] : proxies_)
        if (gtk_widget_get_parent(proxy.widget)) gtk_widget_unparent(proxy.widget);
    proxies_ = std::move(next);
}

}  // namespace dudodozo::platform::ui::gtk
