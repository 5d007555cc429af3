// The canvas's drop target: a drag from another application (or another window) over the canvas
// becomes the model's dragging session (Window::draggingUpdated and performDragOperation) on the
// drag pasteboard, which holds the offered types while the drag moves and the data on the drop.
#include <gtk/gtk.h>

#include "platform/ui/DragTypes.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/gtk/Backend.h"
#include "platform/ui/gtk/CanvasWindow.h"

namespace dudodozo::platform::ui::gtk {
namespace {

DragOperation operationsFrom(GdkDragAction actions) {
    DragOperation out = DragOperation::none;
    if (actions & GDK_ACTION_COPY) out = out | DragOperation::copy;
    if (actions & GDK_ACTION_MOVE) out = out | DragOperation::move;
    if (actions & GDK_ACTION_LINK) out = out | DragOperation::link;
    return out;
}

GdkDragAction actionFrom(DragOperation op) {
    const auto has = [&](DragOperation bit) { return (op & bit) != DragOperation::none; };
    if (has(DragOperation::copy)) return GDK_ACTION_COPY;
    if (has(DragOperation::move)) return GDK_ACTION_MOVE;
    if (has(DragOperation::link)) return GDK_ACTION_LINK;
    if (has(DragOperation::generic)) return GDK_ACTION_COPY;
    return static_cast<GdkDragAction>(0);
}

// The types a drag offers, as ours.
std::vector<std::string> typesOffered(GdkDrop* drop) {
    GdkContentFormats* formats = gdk_drop_get_formats(drop);
    std::vector<std::string> types;
    if (gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST) ||
        gdk_content_formats_contain_mime_type(formats, "text/uri-list"))
        types.push_back(PasteboardType::fileURL);
    if (gdk_content_formats_contain_gtype(formats, G_TYPE_STRING) ||
        gdk_content_formats_contain_mime_type(formats, "text/plain;charset=utf-8"))
        types.push_back(PasteboardType::string);
    if (gdk_content_formats_contain_mime_type(formats, "image/png"))
        types.push_back(PasteboardType::png);
    return types;
}

// While the drag moves, the drag pasteboard announces the types without their data.
void announce(GdkDrop* drop) {
    PasteboardItem item;
    for (const auto& t : typesOffered(drop))
        item.setData({}, t);
    Pasteboard::drag().clearContents();
    Pasteboard::drag().writeObjects({item});
}

struct Target {
    CanvasWindow* window;
};

DraggingInfo infoAt(CanvasWindow& window, GdkDrop* drop, double x, double y) {
    DraggingInfo info;
    info.pasteboard = &Pasteboard::drag();
    const double height = window.model().contentRectForFrameRect(window.model().frame()).height();
    info.draggingLocation = {x, height - y};
    info.draggingSourceOperationMask = operationsFrom(gdk_drop_get_actions(drop));
    return info;
}

GdkDragAction motion(GtkDropTargetAsync*, GdkDrop* drop, double x, double y, gpointer data) {
    auto* t = static_cast<Target*>(data);
    return actionFrom(t->window->model().draggingUpdated(infoAt(*t->window, drop, x, y)));
}

struct DropJob {
    CanvasWindow* window;
    GdkDrop* drop;
    double x, y;
    std::weak_ptr<Window> model;
};

void finishDrop(std::unique_ptr<DropJob> job, std::vector<PasteboardItem> items) {
    auto model = job->model.lock();
    bool done = false;
    if (model && !items.empty()) {
        Pasteboard::drag().clearContents();
        Pasteboard::drag().writeObjects(items);
        done = model->performDragOperation(infoAt(*job->window, job->drop, job->x, job->y));
    } else if (model) {
        model->draggingExited();
    }
    gdk_drop_finish(job->drop, done ? actionFrom(operationsFrom(gdk_drop_get_actions(job->drop)))
                                    : static_cast<GdkDragAction>(0));
    g_object_unref(job->drop);
}

gboolean dropped(GtkDropTargetAsync*, GdkDrop* drop, double x, double y, gpointer data) {
    auto* t = static_cast<Target*>(data);
    auto job = std::make_unique<DropJob>(DropJob{t->window, GDK_DROP(g_object_ref(drop)), x, y,
                                                 t->window->model().weak_from_this()});
    GdkContentFormats* formats = gdk_drop_get_formats(drop);
    const bool files = gdk_content_formats_contain_gtype(formats, GDK_TYPE_FILE_LIST);
    gdk_drop_read_value_async(
        drop, files ? GDK_TYPE_FILE_LIST : G_TYPE_STRING, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<DropJob> job(static_cast<DropJob*>(data));
            const GValue* value = gdk_drop_read_value_finish(GDK_DROP(source), result, nullptr);
            std::vector<PasteboardItem> items;
            if (value && G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
                for (GSList* l = static_cast<GSList*>(g_value_get_boxed(value)); l; l = l->next) {
                    char* uri = g_file_get_uri(G_FILE(l->data));
                    PasteboardItem item;
                    item.setString(uri, PasteboardType::fileURL);
                    items.push_back(item);
                    g_free(uri);
                }
            } else if (value && G_VALUE_HOLDS_STRING(value) && g_value_get_string(value)) {
                PasteboardItem item;
                item.setString(g_value_get_string(value), PasteboardType::string);
                items.push_back(item);
            }
            finishDrop(std::move(job), std::move(items));
        },
        job.release());
    return TRUE;
}

}  // namespace

void installDropTarget(CanvasWindow& window) {
    GdkContentFormatsBuilder* builder = gdk_content_formats_builder_new();
    gdk_content_formats_builder_add_gtype(builder, GDK_TYPE_FILE_LIST);
    gdk_content_formats_builder_add_gtype(builder, G_TYPE_STRING);
    gdk_content_formats_builder_add_mime_type(builder, "image/png");
    GdkContentFormats* formats = gdk_content_formats_builder_free_to_formats(builder);
    GtkDropTargetAsync* target = gtk_drop_target_async_new(
        formats, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    auto* data = new Target{&window};
    g_object_set_data_full(G_OBJECT(target), "corvantis-target", data,
                           [](gpointer p) { delete static_cast<Target*>(p); });
    g_signal_connect(
        target, "drag-enter",
        G_CALLBACK(+[](GtkDropTargetAsync* t, GdkDrop* drop, double x, double y, gpointer data) {
            announce(drop);
            return motion(t, drop, x, y, data);
        }),
        data);
    g_signal_connect(target, "drag-motion", G_CALLBACK(motion), data);
    g_signal_connect(target, "drag-leave",
                     G_CALLBACK(+[](GtkDropTargetAsync*, GdkDrop*, gpointer data) {
                         static_cast<Target*>(data)->window->model().draggingExited();
                     }),
                     data);
    g_signal_connect(target, "drop", G_CALLBACK(dropped), data);
    gtk_widget_add_controller(window.canvas(), GTK_EVENT_CONTROLLER(target));
}

}  // namespace dudodozo::platform::ui::gtk
