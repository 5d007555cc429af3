#include "platform/ui/gtk/WebViewHost.h"

#include "platform/web/webkit/WebKitWebEngine.h"

namespace dudodozo::platform::ui::gtk {

std::shared_ptr<NativeView> hostWebView(std::shared_ptr<web::WebView> webView, Rect frame) {
    GtkWidget* widget = web::takeWidgetForHosting(*webView);
    auto view = std::make_shared<NativeView>(widget, std::move(webView), frame);
    view->setAccessibilityRole(AccessibilityRole::group);
    return view;
}

}  // namespace dudodozo::platform::ui::gtk
