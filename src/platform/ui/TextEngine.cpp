#include "platform/ui/TextEngine.h"

#include <algorithm>

#include "platform/Text.h"

namespace dudodozo::platform::ui {
namespace {

std::function<std::unique_ptr<TextEngine>()>& factory() {
    static std::function<std::unique_ptr<TextEngine>()> f;
    return f;
}

bool isWordUnit(char16_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c >= 0x80;
}

}  // namespace

std::unique_ptr<TextEngine> makeTextEngine() {
    if (factory()) return factory()();
    return std::make_unique<HeadlessTextEngine>();
}

void setTextEngineFactory(std::function<std::unique_ptr<TextEngine>()> f) {
    factory() = std::move(f);
}

void HeadlessTextEngine::setStorage(AttributedString text) {
    text_ = std::move(text);
    std::size_t end = text_.length();
    selection_ = {end, 0};
    anchor_ = end;
}

void HeadlessTextEngine::setSelectedRange(Range range) {
    std::size_t length = text_.length();
    std::size_t start = std::min(range.location, length);
    std::size_t end = std::min(range.max(), length);
    // Never split a surrogate pair.
    auto whole = [&](std::size_t u) { return text_.utf16Offset(text_.byteOffset(u)); };
    start = whole(start);
    end = std::max(start, whole(end) < end ? nextBoundary(whole(end)) : whole(end));
    Range next{start, end - start};
    if (next == selection_) return;
    selection_ = next;
    anchor_ = start;
    if (didChangeSelection) didChangeSelection();
}

bool HeadlessTextEngine::replace(Range range, const std::string& text) {
    if (!editable) return false;
    if (shouldChangeText && !shouldChangeText(range, text)) return false;
    AttributedString piece(text, typingAttributes);
    text_.replaceCharacters(range, "");
    // Insert with the typing attributes rather than the neighbour's.
    AttributedString before = text_.attributedSubstring({0, range.location});
    AttributedString after =
        text_.attributedSubstring({range.location, text_.length() - range.location});
    before.append(piece);
    before.append(after);
    text_ = std::move(before);
    std::size_t caret = range.location + Text::utf16Length(text);
    selection_ = {caret, 0};
    anchor_ = caret;
    if (didChangeText) didChangeText();
    if (didChangeSelection) didChangeSelection();
    return true;
}

bool HeadlessTextEngine::insertText(const std::string& text, std::optional<Range> range) {
    Range r = range.value_or(selection_);
    std::size_t length = text_.length();
    r.location = std::min(r.location, length);
    r.length = std::min(r.length, length - r.location);
    return replace(r, text);
}

std::size_t HeadlessTextEngine::previousBoundary(std::size_t at) const {
    if (at == 0) return 0;
    std::u16string units = Text::toUtf16(text_.string());
    std::size_t p = at - 1;
    if (p > 0 && units[p] >= 0xDC00 && units[p] <= 0xDFFF && units[p - 1] >= 0xD800 &&
        units[p - 1] <= 0xDBFF)
        --p;
    return p;
}

std::size_t HeadlessTextEngine::nextBoundary(std::size_t at) const {
    std::u16string units = Text::toUtf16(text_.string());
    if (at >= units.size()) return units.size();
    std::size_t p = at + 1;
    if (units[at] >= 0xD800 && units[at] <= 0xDBFF && p < units.size()) ++p;
    return p;
}

std::size_t HeadlessTextEngine::previousWord(std::size_t at) const {
    std::u16string u = Text::toUtf16(text_.string());
    std::size_t p = std::min(at, u.size());
    while (p > 0 && !isWordUnit(u[p - 1]))
        --p;
    while (p > 0 && isWordUnit(u[p - 1]))
        --p;
    return p;
}

std::size_t HeadlessTextEngine::nextWord(std::size_t at) const {
    std::u16string u = Text::toUtf16(text_.string());
    std::size_t p = std::min(at, u.size());
    while (p < u.size() && !isWordUnit(u[p]))
        ++p;
    while (p < u.size() && isWordUnit(u[p]))
        ++p;
    return p;
}

void HeadlessTextEngine::moveTo(std::size_t position, bool extend) {
    Range before = selection_;
    if (extend) {
        std::size_t a = anchor_;
        selection_ = {std::min(a, position), a > position ? a - position : position - a};
        anchor_ = a;
    } else {
        selection_ = {position, 0};
        anchor_ = position;
    }
    if (selection_ != before && didChangeSelection) didChangeSelection();
}

bool HeadlessTextEngine::performCommand(const std::string& selector) {
    std::size_t length = text_.length();
    std::size_t start = selection_.location, end = selection_.max();
    // The moving end of an extended selection.
    std::size_t head = anchor_ == start ? end : start;
    std::string s = selector;
    bool extend = false;
    const std::string suffix = "AndModifySelection:";
    if (s.size() > suffix.size() && s.ends_with(suffix)) {
        extend = true;
        s = s.substr(0, s.size() - suffix.size()) + ":";
    }
    std::u16string units = Text::toUtf16(text_.string());
    auto lineStart = [&](std::size_t p) {
        while (p > 0 && units[p - 1] != u'\n')
            --p;
        return p;
    };
    auto lineEnd = [&](std::size_t p) {
        while (p < units.size() && units[p] != u'\n')
            ++p;
        return p;
    };
    if (s == "deleteBackward:") {
        if (selection_.length > 0) return replace(selection_, ""), true;
        if (start == 0) return true;
        std::size_t p = previousBoundary(start);
        replace({p, start - p}, "");
        return true;
    }
    if (s == "deleteForward:") {
        if (selection_.length > 0) return replace(selection_, ""), true;
        if (start >= length) return true;
        replace({start, nextBoundary(start) - start}, "");
        return true;
    }
    if (s == "deleteWordBackward:") {
        if (selection_.length > 0) return replace(selection_, ""), true;
        std::size_t p = previousWord(start);
        replace({p, start - p}, "");
        return true;
    }
    if (s == "deleteToBeginningOfLine:") {
        std::size_t p = lineStart(start);
        replace({p, end - p}, "");
        return true;
    }
    if (s == "selectAll:") {
        selection_ = {0, length};
        anchor_ = 0;
        if (didChangeSelection) didChangeSelection();
        return true;
    }
    if (s == "moveLeft:" || s == "moveBackward:") {
        moveTo(!extend && selection_.length > 0 ? start : previousBoundary(head), extend);
        return true;
    }
    if (s == "moveRight:" || s == "moveForward:") {
        moveTo(!extend && selection_.length > 0 ? end : nextBoundary(head), extend);
        return true;
    }
    if (s == "moveWordLeft:") return moveTo(previousWord(head), extend), true;
    if (s == "moveWordRight:") return moveTo(nextWord(head), extend), true;
    if (s == "moveToBeginningOfLine:" || s == "moveToLeftEndOfLine:")
        return moveTo(lineStart(head), extend), true;
    if (s == "moveToEndOfLine:" || s == "moveToRightEndOfLine:")
        return moveTo(lineEnd(head), extend), true;
    if (s == "moveToBeginningOfDocument:" || s == "moveUp:") return moveTo(0, extend), true;
    if (s == "moveToEndOfDocument:" || s == "moveDown:") return moveTo(length, extend), true;
    if (s == "insertNewlineIgnoringFieldEditor:") return insertText("\n"), true;
    if (s == "insertTabIgnoringFieldEditor:") return insertText("\t"), true;
    return false;
}

}  // namespace dudodozo::platform::ui
