#include "platform/ui/gtk/NativeText.h"

#include <gtk/gtk.h>

#include <cstring>

namespace dudodozo::platform::ui::gtk {

NativeTextEngine::~NativeTextEngine() {
    if (!widget_) return;
    g_signal_handlers_disconnect_by_data(widget_, this);
    if (GTK_IS_TEXT_VIEW(widget_))
        g_signal_handlers_disconnect_by_data(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget_)),
                                             this);
    if (gtk_widget_get_parent(widget_)) gtk_widget_unparent(widget_);
    g_object_unref(widget_);
}

GtkWidget* NativeTextEngine::widget(Kind kind) {
    if (widget_) return widget_;
    kind_ = kind;
    if (kind == Kind::singleLine) {
        widget_ = gtk_text_new();
        g_object_ref_sink(widget_);
        g_signal_connect(widget_, "insert-text", G_CALLBACK(onInsertText), this);
        g_signal_connect(widget_, "delete-text", G_CALLBACK(onDeleteText), this);
        g_signal_connect(widget_, "notify::cursor-position", G_CALLBACK(onNotify), this);
        g_signal_connect(widget_, "notify::selection-bound", G_CALLBACK(onNotify), this);
        g_signal_connect(widget_, "activate", G_CALLBACK(onActivate), this);
    } else {
        widget_ = gtk_text_view_new();
        g_object_ref_sink(widget_);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(widget_), GTK_WRAP_WORD_CHAR);
        // Tab goes through the key chain (key view loop or the delegate), as the model wants.
        gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(widget_), FALSE);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget_));
        g_signal_connect(buffer, "insert-text", G_CALLBACK(onBufferInsert), this);
        g_signal_connect(buffer, "delete-range", G_CALLBACK(onBufferDelete), this);
        g_signal_connect(buffer, "mark-set", G_CALLBACK(onMarkSet), this);
    }
    pushText();
    return widget_;
}

// ---- Conversions

std::size_t NativeTextEngine::utf16FromChars(long chars) const {
    const std::string& text = storage().string();
    const long total = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
    if (chars < 0 || chars > total) chars = total;
    const char* at = g_utf8_offset_to_pointer(text.c_str(), chars);
    return storage().utf16Offset(static_cast<std::size_t>(at - text.c_str()));
}

long NativeTextEngine::charsFromUtf16(std::size_t utf16) const {
    const std::string& text = storage().string();
    const std::size_t byte = storage().byteOffset(utf16);
    return g_utf8_pointer_to_offset(text.c_str(), text.c_str() + byte);
}

// ---- Model to widget

void NativeTextEngine::pushText() {
    if (!widget_) return;
    writing_ = true;
    const std::string& text = storage().string();
    if (GTK_IS_TEXT(widget_)) {
        if (std::strcmp(gtk_editable_get_text(GTK_EDITABLE(widget_)), text.c_str()) != 0)
            gtk_editable_set_text(GTK_EDITABLE(widget_), text.c_str());
        gtk_editable_set_editable(GTK_EDITABLE(widget_), editable);
    } else {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget_));
        gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<int>(text.size()));
        gtk_text_view_set_editable(GTK_TEXT_VIEW(widget_), editable);
    }
    writing_ = false;
    pushSelection();
}

void NativeTextEngine::pushSelection() {
    if (!widget_) return;
    writing_ = true;
    const Range r = selectedRange();
    const int start = static_cast<int>(charsFromUtf16(r.location));
    const int end = static_cast<int>(charsFromUtf16(r.max()));
    if (GTK_IS_TEXT(widget_)) {
        gtk_editable_select_region(GTK_EDITABLE(widget_), start, end);
    } else {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget_));
        GtkTextIter a, b;
        gtk_text_buffer_get_iter_at_offset(buffer, &a, start);
        gtk_text_buffer_get_iter_at_offset(buffer, &b, end);
        // The caret sits at the end of the selection, as the headless engine's.
        gtk_text_buffer_select_range(buffer, &b, &a);
    }
    writing_ = false;
}

void NativeTextEngine::setStorage(AttributedString text) {
    HeadlessTextEngine::setStorage(std::move(text));
    pushText();
}

void NativeTextEngine::setSelectedRange(Range range) {
    HeadlessTextEngine::setSelectedRange(range);
    pushSelection();
}

bool NativeTextEngine::insertText(const std::string& text, std::optional<Range> range) {
    const bool changed = HeadlessTextEngine::insertText(text, range);
    if (changed) pushText();
    return changed;
}

bool NativeTextEngine::performCommand(const std::string& selector) {
    const std::string before = storage().string();
    const Range selection = selectedRange();
    const bool known = HeadlessTextEngine::performCommand(selector);
    if (storage().string() != before)
        pushText();
    else if (selectedRange() != selection)
        pushSelection();
    return known;
}

// ---- Widget to model

bool NativeTextEngine::widgetInserts(long atChars, const std::string& text) {
    const std::size_t at = utf16FromChars(atChars);
    // The widget replaces a selection by deleting it first; what is left is an insertion.
    return HeadlessTextEngine::insertText(text, Range{at, 0});
}

bool NativeTextEngine::widgetDeletes(long fromChars, long toChars) {
    const std::size_t from = utf16FromChars(fromChars);
    const std::size_t to = utf16FromChars(toChars);
    if (to <= from) return true;
    return HeadlessTextEngine::insertText("", Range{from, to - from});
}

void NativeTextEngine::widgetSelectionChanged() {
    int start = 0, end = 0;
    if (GTK_IS_TEXT(widget_)) {
        if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(widget_), &start, &end))
            start = end = gtk_editable_get_position(GTK_EDITABLE(widget_));
    } else {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget_));
        GtkTextIter a, b;
        gtk_text_buffer_get_selection_bounds(buffer, &a, &b);
        start = gtk_text_iter_get_offset(&a);
        end = gtk_text_iter_get_offset(&b);
    }
    if (start > end) std::swap(start, end);
    const std::size_t from = utf16FromChars(start), to = utf16FromChars(end);
    HeadlessTextEngine::setSelectedRange(Range{from, to - from});
}

void NativeTextEngine::onInsertText(void* editable, const char* text, int length, int* position,
                                    void* data) {
    auto* self = static_cast<NativeTextEngine*>(data);
    if (self->writing_) return;
    std::string inserted(text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length));
    if (!self->widgetInserts(*position, inserted))
        g_signal_stop_emission_by_name(editable, "insert-text");
}

void NativeTextEngine::onDeleteText(void* editable, int start, int end, void* data) {
    auto* self = static_cast<NativeTextEngine*>(data);
    if (self->writing_) return;
    if (end < 0) end = static_cast<int>(g_utf8_strlen(self->storage().string().c_str(), -1));
    if (!self->widgetDeletes(start, end)) g_signal_stop_emission_by_name(editable, "delete-text");
}

void NativeTextEngine::onBufferInsert(void* buffer, void* location, const char* text, int length,
                                      void* data) {
    auto* self = static_cast<NativeTextEngine*>(data);
    if (self->writing_) return;
    std::string inserted(text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length));
    // A typed line break is a command first, so that a delegate can take Return.
    if (inserted == "\n" && self->commandHook && self->commandHook("insertNewline:")) {
        g_signal_stop_emission_by_name(buffer, "insert-text");
        return;
    }
    const long at = gtk_text_iter_get_offset(static_cast<GtkTextIter*>(location));
    if (!self->widgetInserts(at, inserted)) g_signal_stop_emission_by_name(buffer, "insert-text");
}

void NativeTextEngine::onBufferDelete(void* buffer, void* start, void* end, void* data) {
    auto* self = static_cast<NativeTextEngine*>(data);
    if (self->writing_) return;
    long a = gtk_text_iter_get_offset(static_cast<GtkTextIter*>(start));
    long b = gtk_text_iter_get_offset(static_cast<GtkTextIter*>(end));
    if (a > b) std::swap(a, b);
    if (!self->widgetDeletes(a, b)) g_signal_stop_emission_by_name(buffer, "delete-range");
}

void NativeTextEngine::onNotify(void*, void*, void* data) {
    auto* self = static_cast<NativeTextEngine*>(data);
    if (!self->writing_) self->widgetSelectionChanged();
}

void NativeTextEngine::onMarkSet(void* buffer, void*, void* mark, void* data) {
    auto* self = static_cast<NativeTextEngine*>(data);
    if (self->writing_) return;
    auto* b = static_cast<GtkTextBuffer*>(buffer);
    if (mark == gtk_text_buffer_get_insert(b) || mark == gtk_text_buffer_get_selection_bound(b))
        self->widgetSelectionChanged();
}

void NativeTextEngine::onActivate(void*, void* data) {
    auto* self = static_cast<NativeTextEngine*>(data);
    if (self->commandHook) self->commandHook("insertNewline:");
}

void installNativeTextEngines() {
    setTextEngineFactory([] { return std::make_unique<NativeTextEngine>(); });
}

}  // namespace dudodozo::platform::ui::gtk
