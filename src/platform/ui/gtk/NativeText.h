// NativeTextEngine: the text engine of fields and text views on screen. It drives a GtkText (one
// line) or a GtkTextView (several lines), so that typing, input methods, the caret and the
// selection are the toolkit's, and the field or view becomes a hosted native view.
//
// The engine is made before anyone knows whether a field or a text view owns it: the backend
// makes the widget of the right kind when it first hosts the view (widget(kind)). Only editable
// text is hosted (isNative): labels and read-only text are drawn like any other view, so they
// wrap and measure as the headless layer does.
//
// The engine keeps the model's copy of the text and the UTF-16 selection (what the headless engine
// keeps), and the widget and the copy stay in step both ways: an edit made in the widget asks
// shouldChangeText before it lands, and a refusal stops it in the widget; an edit made through
// the engine (setStorage, insertText, commands) is written to the widget.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/TextEngine.h"

typedef struct _GtkWidget GtkWidget;

namespace dudodozo::platform::ui::gtk {

class NativeTextEngine : public HeadlessTextEngine {
  public:
    enum class Kind { singleLine, multiLine };
    NativeTextEngine() = default;
    ~NativeTextEngine() override;
    NativeTextEngine(const NativeTextEngine&) = delete;
    NativeTextEngine& operator=(const NativeTextEngine&) = delete;

    void setStorage(AttributedString text) override;
    void setSelectedRange(Range range) override;
    bool insertText(const std::string& text, std::optional<Range> range = std::nullopt) override;
    bool performCommand(const std::string& selector) override;
    // Only editable text needs the native editor (input methods); other text is drawn.
    bool isNative() const override { return editable; }

    // The GtkText or GtkTextView (owned by the engine), made on first use with the copy's text
    // and selection; later calls answer the same widget whatever the kind.
    GtkWidget* widget(Kind kind);
    GtkWidget* existingWidget() const { return widget_; }

    // Commands the widget takes for itself are asked here first: Return in a field (activate)
    // and a typed line break in a text view ("insertNewline:"). True when the command was
    // handled; the widget then does nothing more with the key.
    std::function<bool(const std::string& selector)> commandHook;

  private:
    // Writes the copy's text and selection into the widget.
    void pushText();
    void pushSelection();
    // Conversions between the widget's character offsets and the copy's UTF-16 offsets.
    std::size_t utf16FromChars(long chars) const;
    long charsFromUtf16(std::size_t utf16) const;
    // The widget changed: text about to be inserted or deleted, or the selection moved.
    bool widgetInserts(long atChars, const std::string& text);
    bool widgetDeletes(long fromChars, long toChars);
    void widgetSelectionChanged();

    static void onInsertText(void* editable, const char* text, int length, int* position,
                             void* self);
    static void onDeleteText(void* editable, int start, int end, void* self);
    static void onBufferInsert(void* buffer, void* location, const char* text, int length,
                               void* self);
    static void onBufferDelete(void* buffer, void* start, void* end, void* self);
    static void onNotify(void* object, void* pspec, void* self);
    static void onMarkSet(void* buffer, void* location, void* mark, void* self);
    static void onActivate(void* text, void* self);

    Kind kind_ = Kind::singleLine;
    GtkWidget* widget_ = nullptr;
    // Set while the engine writes to the widget: the widget's signals are then our own echo.
    bool writing_ = false;
};

// Installs the factory that makes native engines for new text fields and views.
void installNativeTextEngines();

}  // namespace dudodozo::platform::ui::gtk
