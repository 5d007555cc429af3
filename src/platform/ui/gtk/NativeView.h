// NativeView: a view that shows a native widget (a web view, or any GTK widget) at its place in
// the tree. The backend parents the widget to the window's canvas, allocates it to the view's
// frame and paints it at the view's point of the paint order, so that later siblings draw over
// it; a press on it is the widget's own, and it takes the keyboard when it is first responder.
//
// Main thread only.
#pragma once

#include <memory>

#include "platform/ui/View.h"

typedef struct _GtkWidget GtkWidget;

namespace dudodozo::platform::ui::gtk {

class NativeView : public View {
  public:
    // Holds a reference to `widget`, and keeps `owner` (what the widget belongs to, such as the
    // web view object) alive as long as the view.
    explicit NativeView(GtkWidget* widget, std::shared_ptr<void> owner = nullptr, Rect frame = {});
    ~NativeView() override;
    NativeView(const NativeView&) = delete;
    NativeView& operator=(const NativeView&) = delete;

    GtkWidget* widget() const { return widget_; }
    bool isHostedNativeView() const override { return true; }
    bool acceptsFirstResponder() const override { return true; }

  private:
    GtkWidget* widget_;
    std::shared_ptr<void> owner_;
};

// The native widget a hosted view shows (a NativeView's, or a text field's or text view's native
// engine's, made on first use); nullptr for a drawn view.
GtkWidget* hostedWidget(View& view);

}  // namespace dudodozo::platform::ui::gtk
