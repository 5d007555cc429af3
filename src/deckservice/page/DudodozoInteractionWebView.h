// DudodozoInteractionWebView: the slide web view of a deck window: the engine's web view, the
// view of the window's tree that shows it, and the hooks its window gives it (whether a click may
// pass through to the deck, what a magnification gesture does).
//
// Not built yet: the page bootstrap and page bridge's use of the hooks (slide drags, pinch
// magnification); the hooks are held for them.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"
#include "platform/web/WebView.h"

namespace dudodozo {

class DudodozoInteractionWebView {
  public:
    DudodozoInteractionWebView(std::shared_ptr<platform::web::WebView> page,
                               std::shared_ptr<platform::ui::View> view)
        : page_(std::move(page)), view_(std::move(view)) {}

    platform::web::WebView& page() const { return *page_; }
    const std::shared_ptr<platform::web::WebView>& pageRef() const { return page_; }
    // The view that shows the page at its place in the window.
    const std::shared_ptr<platform::ui::View>& view() const { return view_; }

    std::function<bool()> permitsDeckClickThrough;
    std::function<void(double magnification, platform::ui::Point point)> slideMagnification;

  private:
    std::shared_ptr<platform::web::WebView> page_;
    std::shared_ptr<platform::ui::View> view_;
};

}  // namespace dudodozo
