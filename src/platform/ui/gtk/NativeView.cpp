#include "platform/ui/gtk/NativeView.h"

#include <gtk/gtk.h>

#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/gtk/NativeText.h"

namespace dudodozo::platform::ui::gtk {

NativeView::NativeView(GtkWidget* widget, std::shared_ptr<void> owner, Rect frame)
    : View(frame), widget_(widget), owner_(std::move(owner)) {
    g_object_ref_sink(widget_);
}

NativeView::~NativeView() {
    if (gtk_widget_get_parent(widget_)) gtk_widget_unparent(widget_);
    g_object_unref(widget_);
}

GtkWidget* hostedWidget(View& view) {
    if (!view.isHostedNativeView()) return nullptr;
    if (auto* native = dynamic_cast<NativeView*>(&view)) return native->widget();
    if (auto* field = dynamic_cast<TextField*>(&view))
        if (auto* engine = dynamic_cast<NativeTextEngine*>(&field->engine()))
            // A field of several lines wraps: a text view's widget, whose line breaks are
            // commands the field takes (Return sends its action).
            return engine->widget(field->maximumNumberOfLines() == 1
                                      ? NativeTextEngine::Kind::singleLine
                                      : NativeTextEngine::Kind::multiLine);
    if (auto* text = dynamic_cast<TextView*>(&view))
        if (auto* engine = dynamic_cast<NativeTextEngine*>(&text->engine()))
            return engine->widget(NativeTextEngine::Kind::multiLine);
    return nullptr;
}

}  // namespace dudodozo::platform::ui::gtk
