// Hosting a WebKitGTK web view (platform::web) in a window's view tree.
#pragma once

#include <memory>

#include "platform/ui/gtk/NativeView.h"
#include "platform/web/WebView.h"

namespace dudodozo::platform::ui::gtk {

// A view showing `webView` at its place in the tree; the view keeps the web view alive. The web
// view leaves the window it was first shown in. REQUIRES: `webView` comes from
// web::webKitEngine.
std::shared_ptr<NativeView> hostWebView(std::shared_ptr<web::WebView> webView, Rect frame = {});

}  // namespace dudodozo::platform::ui::gtk
