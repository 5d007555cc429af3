// TextEngine: the editing model behind TextField and TextView — the text storage, the UTF-16
// selection, insertion and the editing commands.
//
// This is the seam where a backend hosts a native editor (input methods need one): a backend
// installs a factory (setTextEngineFactory) whose engines drive a native widget and answer
// isNative(); the views then report isHostedNativeView() and the backend paints the widget in
// the paint order. Headless, HeadlessTextEngine edits in memory and the views draw the text.
//
// Every change asks shouldChangeText first (range in UTF-16 units, replacement text); a refusal
// leaves text and selection as they were. Used on the interface's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/AttributedString.h"

namespace dudodozo::platform::ui {

class TextEngine {
  public:
    virtual ~TextEngine() = default;

    virtual const AttributedString& storage() const = 0;
    // Replaces the whole text (not an edit: no shouldChangeText); the selection goes to the end.
    virtual void setStorage(AttributedString text) = 0;
    std::string string() const { return storage().string(); }
    virtual Range selectedRange() const = 0;
    // Clamped to the text.
    virtual void setSelectedRange(Range range) = 0;
    // Replaces `range` (the selection when absent) by `text` with the typing attributes, as
    // typing does; the caret ends after the text. Answers whether the text changed.
    virtual bool insertText(const std::string& text, std::optional<Range> range = std::nullopt) = 0;
    // The editing commands by name ("deleteBackward:", "deleteForward:", "deleteWordBackward:",
    // "moveLeft:", "moveRight:", "moveWordLeft:", "moveWordRight:", "moveToBeginningOfLine:",
    // "moveToEndOfLine:", "moveToBeginningOfDocument:", "moveToEndOfDocument:", the
    // "...AndModifySelection:" forms, "selectAll:"). Answers false for a command it does not
    // know, so the caller can pass it on.
    virtual bool performCommand(const std::string& selector) = 0;
    // True for an engine that drives a backend's native editor.
    virtual bool isNative() const { return false; }

    TextAttributes typingAttributes;
    bool editable = true;
    std::function<bool(Range, const std::string&)> shouldChangeText;
    std::function<void()> didChangeText;
    std::function<void()> didChangeSelection;
};

// The in-memory engine.
class HeadlessTextEngine : public TextEngine {
  public:
    const AttributedString& storage() const override { return text_; }
    void setStorage(AttributedString text) override;
    Range selectedRange() const override { return selection_; }
    void setSelectedRange(Range range) override;
    bool insertText(const std::string& text, std::optional<Range> range = std::nullopt) override;
    bool performCommand(const std::string& selector) override;

  private:
    bool replace(Range range, const std::string& text);
    std::size_t previousBoundary(std::size_t at) const;
    std::size_t nextBoundary(std::size_t at) const;
    std::size_t previousWord(std::size_t at) const;
    std::size_t nextWord(std::size_t at) const;
    void moveTo(std::size_t position, bool extend);

    AttributedString text_;
    Range selection_;
    std::size_t anchor_ = 0;
};

// Makes the engine for a new text view or field: the installed factory's, else a headless one.
std::unique_ptr<TextEngine> makeTextEngine();
void setTextEngineFactory(std::function<std::unique_ptr<TextEngine>()> factory);

}  // namespace dudodozo::platform::ui
