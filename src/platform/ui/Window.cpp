#include "platform/ui/Window.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "platform/Defaults.h"
#include "platform/Dispatch.h"

#include "platform/ui/Application.h"
#include "platform/ui/LayoutPass.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/ViewRender.h"

namespace dudodozo::platform::ui {

namespace {
constexpr double kTitlebarHeight = 28;
}

Window::Window(Rect contentRect, StyleMask style) : style_(style) {
    frame_ = frameRectForContentRect(contentRect);
    contentView_ = std::make_shared<View>(Rect{0, 0, contentRect.width(), contentRect.height()});
    contentView_->setAutoresizingMask(AutoresizingMask::width | AutoresizingMask::height);
    contentView_->setWindowRecursively(this);
    firstResponder_ = this;
}

namespace {

// The frame autosave names in use, one window each (main thread).
std::set<std::string>& autosaveNames() {
    static std::set<std::string> names;
    return names;
}

std::string autosaveKey(const std::string& name) {
    return "NSWindow Frame " + name;
}

std::optional<Rect> keptFrame(const std::string& name) {
    auto text = UserDefaults::standard().getString(autosaveKey(name));
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    double x, y, width, height;
    if (!(in >> x >> y >> width >> height)) return std::nullopt;
    for (double v : {x, y, width, height}) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    if (width <= 0 || height <= 0) return std::nullopt;
    return Rect{x, y, width, height};
}

}  // namespace

bool Window::setFrameAutosaveName(const std::string& name) {
    if (name == frameAutosaveName_) return true;
    if (!name.empty() && autosaveNames().count(name)) return false;
    if (!frameAutosaveName_.empty()) autosaveNames().erase(frameAutosaveName_);
    frameAutosaveName_ = name;
    if (name.empty()) return true;
    autosaveNames().insert(name);
    if (auto kept = keptFrame(name)) {
        const bool onScreen = std::any_of(Screen::screens().begin(), Screen::screens().end(),
                                          [&](const Screen& s) { return s.frame().intersects(*kept); });
        if (onScreen) setFrame(*kept);
    }
    return true;
}

void Window::keepFrame() {
    frameSavePending_ = false;
    if (frameAutosaveName_.empty()) return;
    const Rect screen = Screen::forRect(frame_) ? Screen::forRect(frame_)->frame() : Rect{};
    std::ostringstream out;
    for (double v : {frame_.minX(), frame_.minY(), frame_.width(), frame_.height(), screen.minX(),
                     screen.minY(), screen.width(), screen.height()}) {
        out << v << ' ';
    }
    // A frame that cannot be kept is only not restored next time.
    (void)UserDefaults::standard().setString(autosaveKey(frameAutosaveName_), out.str());
}

Window::~Window() {
    if (!frameAutosaveName_.empty()) autosaveNames().erase(frameAutosaveName_);
    for (auto& s : sheets_)
        s.window->sheetParent_ = nullptr;
    if (contentView_) contentView_->setWindowRecursively(nullptr);
    Application::shared().windowOrderedOut(this);
}

// ---- Content and geometry ----

double Window::titlebarHeight() const {
    if (!has(style_, StyleMask::titled) || has(style_, StyleMask::fullSizeContentView) ||
        isFullScreen())
        return 0;
    return kTitlebarHeight;
}

Rect Window::contentRectForFrameRect(const Rect& f) const {
    return {f.minX(), f.minY(), f.width(), std::max(0.0, f.height() - titlebarHeight())};
}

Rect Window::frameRectForContentRect(const Rect& c) const {
    return {c.minX(), c.minY(), c.width(), c.height() + titlebarHeight()};
}

Rect Window::contentLayoutRect() const {
    Rect c = contentRectForFrameRect(frame_);
    double hidden = has(style_, StyleMask::fullSizeContentView) && has(style_, StyleMask::titled)
                        ? kTitlebarHeight
                        : 0;
    return {0, 0, c.width(), std::max(0.0, c.height() - hidden)};
}

void Window::setContentView(std::shared_ptr<View> view) {
    if (view == contentView_) return;
    if (contentView_) {
        contentView_->viewWillMoveToWindow(nullptr);
        viewWillLeave(contentView_.get());
        contentView_->setWindowRecursively(nullptr);
        contentView_->viewDidMoveToWindow();
    }
    contentView_ = std::move(view);
    if (!contentView_) return;
    if (contentView_->superview()) contentView_->removeFromSuperview();
    Rect c = contentRectForFrameRect(frame_);
    contentView_->viewWillMoveToWindow(this);
    contentView_->setFrame({0, 0, c.width(), c.height()});
    contentView_->setWindowRecursively(this);
    std::vector<View*> stack{contentView_.get()};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        v->viewDidMoveToWindow();
        v->needsLayout_ = true;
        for (auto& s : v->subviews_)
            stack.push_back(s.get());
    }
    contentView_->propagateAppearanceChange();
    constraintsChanged();
    setViewsNeedDisplay(true);
}

void Window::setContentViewController(std::shared_ptr<ViewController> controller) {
    contentViewController_ = std::move(controller);
    if (!contentViewController_) return;
    Size preferred = contentViewController_->preferredContentSize();
    auto view = contentViewController_->view();
    if (preferred.width > 0 && preferred.height > 0) setContentSize(preferred);
    setContentView(view);
}

void Window::setFrame(const Rect& requested, bool) {
    Rect f = requested;
    f.size.width = std::clamp(f.width(), minSize_.width, maxSize_.width);
    f.size.height = std::clamp(f.height(), minSize_.height, maxSize_.height);
    if (f == frame_) return;
    bool resized = f.size != frame_.size, moved = f.origin != frame_.origin;
    frame_ = f;
    if (contentView_) {
        Rect c = contentRectForFrameRect(frame_);
        contentView_->setFrame({0, 0, c.width(), c.height()});
    }
    notify(WindowBackend::Change::frame);
    if (!frameAutosaveName_.empty() && !frameSavePending_) {
        // A live resize changes the frame many times a second: keep it once per turn.
        frameSavePending_ = true;
        MainQueue::shared().post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->keepFrame();
        });
    }
    if (resized && windowDidResize) windowDidResize(*this);
    if (moved && windowDidMove) windowDidMove(*this);
}

void Window::setContentSize(Size size) {
    Rect f = frameRectForContentRect({frame_.minX(), frame_.minY(), size.width, size.height});
    // Keep the top edge where it is, as AppKit does.
    f.origin.y = frame_.maxY() - f.height();
    setFrame(f);
}

void Window::setContentMinSize(Size size) {
    minSize_ = frameRectForContentRect({0, 0, size.width, size.height}).size;
}

void Window::center() {
    Screen* s = screen();
    Rect v = s ? s->visibleFrame() : Rect{0, 0, 1440, 900};
    setFrameOrigin({v.minX() + (v.width() - frame_.width()) / 2,
                    v.minY() + (v.height() - frame_.height()) * 2 / 3});
}

Screen* Window::screen() const {
    return Screen::forRect(frame_);
}

double Window::backingScaleFactor() const {
    Screen* s = screen();
    return s ? s->backingScaleFactor() : 1;
}

// ---- Style and state ----

void Window::setStyleMask(StyleMask style) {
    Rect content = contentRectForFrameRect(frame_);
    style_ = style;
    frame_ = frameRectForContentRect(content);
    notify(WindowBackend::Change::style);
}

void Window::setTitle(std::string title) {
    title_ = std::move(title);
    notify(WindowBackend::Change::title);
}

void Window::setLevel(int level) {
    level_ = level;
    notify(WindowBackend::Change::level);
}

void Window::setBackgroundColor(Color color) {
    backgroundColor_ = std::move(color);
    setViewsNeedDisplay(true);
}

void Window::setAlphaValue(double alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    setViewsNeedDisplay(true);
}

void Window::setAppearance(std::optional<Appearance> appearance) {
    Appearance before = effectiveAppearance();
    appearance_ = appearance;
    if (effectiveAppearance() != before) appearanceDidChange();
}

Appearance Window::effectiveAppearance() const {
    if (appearance_) return *appearance_;
    if (sheetParent_) return sheetParent_->effectiveAppearance();
    return Application::shared().effectiveAppearance();
}

void Window::appearanceDidChange() {
    if (contentView_) contentView_->propagateAppearanceChange();
    for (auto& s : sheets_)
        s.window->appearanceDidChange();
    notify(WindowBackend::Change::appearance);
    setViewsNeedDisplay(true);
}

// ---- Ordering ----

void Window::orderFront() {
    bool wasVisible = visible_;
    visible_ = true;
    Application& app = Application::shared();
    if (!backend_ && app.backend()) backend_ = app.backend()->makeWindowBackend(*this);
    app.windowOrderedFront(this);
    layoutIfNeeded();
    if (!wasVisible) notify(WindowBackend::Change::visibility);
}

void Window::orderOut() {
    if (!visible_) return;
    visible_ = false;
    Application::shared().windowOrderedOut(this);
    notify(WindowBackend::Change::visibility);
}

void Window::makeKeyAndOrderFront() {
    orderFront();
    makeKeyWindow();
    if (canBecomeMainWindow()) makeMainWindow();
}

void Window::makeKeyWindow() {
    if (!canBecomeKeyWindow()) return;
    Application::shared().setKeyWindow(this);
    if ((firstResponder_ == this || !firstResponder_) && initialFirstResponder_)
        makeFirstResponder(initialFirstResponder_);
}

void Window::makeMainWindow() {
    if (canBecomeMainWindow()) Application::shared().setMainWindow(this);
}

bool Window::isKeyWindow() const {
    return Application::shared().keyWindow() == this;
}

bool Window::isMainWindow() const {
    return Application::shared().mainWindow() == this;
}

bool Window::canBecomeKeyWindow() const {
    return has(style_, StyleMask::titled) || isSheet();
}

bool Window::canBecomeMainWindow() const {
    return visible_ && has(style_, StyleMask::titled) && !isSheet();
}

void Window::performClose() {
    if (windowShouldClose && !windowShouldClose(*this)) {
        Application::shared().beep();
        return;
    }
    close();
}

void Window::close() {
    auto keep = weak_from_this().lock();
    if (windowWillClose) windowWillClose(*this);
    while (!sheets_.empty())
        endSheet(sheets_.back().window.get(), ModalResponse::abort);
    if (sheetParent_) sheetParent_->endSheet(this, ModalResponse::abort);
    orderOut();
}

void Window::toggleFullScreen() {
    if (isFullScreen()) {
        style_ = static_cast<StyleMask>(static_cast<unsigned>(style_) &
                                        ~static_cast<unsigned>(StyleMask::fullScreen));
        setFrame(savedFrameBeforeFullScreen_);
    } else {
        savedFrameBeforeFullScreen_ = frame_;
        style_ = style_ | StyleMask::fullScreen;
        Screen* s = screen();
        setFrame(s ? s->frame() : frame_);
    }
    notify(WindowBackend::Change::style);
}

// ---- Responders ----

bool Window::makeFirstResponder(Responder* responder) {
    if (!responder) responder = this;
    if (responder == firstResponder_) return true;
    if (firstResponder_ && firstResponder_ != this && !firstResponder_->resignFirstResponder())
        return false;
    if (responder != this && !responder->becomeFirstResponder()) {
        firstResponder_ = this;
        notify(WindowBackend::Change::firstResponder);
        return false;
    }
    firstResponder_ = responder;
    notify(WindowBackend::Change::firstResponder);
    setViewsNeedDisplay(true);
    return true;
}

Responder* Window::nextResponder() const {
    if (windowController_) return windowController_;
    return &Application::shared();
}

std::vector<View*> Window::keyViewLoop() const {
    std::vector<View*> views;
    if (!contentView_) return views;
    std::vector<View*> stack{contentView_.get()};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        if (v->isHidden()) continue;
        if (v->canBecomeKeyView()) views.push_back(v);
        for (auto it = v->subviews().rbegin(); it != v->subviews().rend(); ++it)
            stack.push_back(it->get());
    }
    // By position: rows from the top, then from the left.
    std::stable_sort(views.begin(), views.end(), [](View* a, View* b) {
        Rect ra = a->convertTo(a->bounds(), nullptr), rb = b->convertTo(b->bounds(), nullptr);
        if (!nearlyEqual(ra.maxY(), rb.maxY(), 0.5)) return ra.maxY() > rb.maxY();
        return ra.minX() < rb.minX();
    });
    return views;
}

void Window::selectNextKeyView() {
    View* current = dynamic_cast<View*>(firstResponder_);
    View* next = current && current->nextKeyView() ? current->nextValidKeyView() : nullptr;
    if (!next) {
        auto loop = keyViewLoop();
        if (loop.empty()) return;
        auto it = std::find(loop.begin(), loop.end(), current);
        next = (it == loop.end() || it + 1 == loop.end()) ? loop.front() : *(it + 1);
    }
    makeFirstResponder(next);
}

void Window::selectPreviousKeyView() {
    View* current = dynamic_cast<View*>(firstResponder_);
    View* previous =
        current && current->previousKeyView() ? current->previousValidKeyView() : nullptr;
    if (!previous) {
        auto loop = keyViewLoop();
        if (loop.empty()) return;
        auto it = std::find(loop.begin(), loop.end(), current);
        previous = (it == loop.end() || it == loop.begin()) ? loop.back() : *(it - 1);
    }
    makeFirstResponder(previous);
}

void Window::viewWillLeave(View* view) {
    if (auto* fr = dynamic_cast<View*>(firstResponder_); fr && fr->isDescendant(view)) {
        firstResponder_ = this;
        notify(WindowBackend::Change::firstResponder);
    }
    if (mouseCapture_ && mouseCapture_->isDescendant(view)) mouseCapture_ = nullptr;
    if (dragDestination_ && dragDestination_->isDescendant(view)) dragDestination_ = nullptr;
    if (initialFirstResponder_ && initialFirstResponder_->isDescendant(view))
        initialFirstResponder_ = nullptr;
    if (presentedMenu_ && presentedMenu_->view && presentedMenu_->view->isDescendant(view))
        presentedMenu_->view = nullptr;
    std::erase_if(inside_, [&](const auto& entry) {
        auto* owner = dynamic_cast<View*>(entry.second);
        return owner && owner->isDescendant(view);
    });
    std::vector<View*> stack{view};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        solved_.erase(v);
        for (auto& g : v->layoutGuides())
            solved_.erase(g.get());
        for (auto& s : v->subviews())
            stack.push_back(s.get());
    }
}

// ---- Events ----

View* Window::viewAt(Point p) const {
    return contentView_ ? contentView_->hitTest(p) : nullptr;
}

void Window::sendEvent(Event event) {
    event.window = this;
    if (!sheets_.empty()) {
        Window* sheet = sheets_.back().window.get();
        Rect sf = sheetFrame(*sheet);
        Event forwarded = event;
        forwarded.locationInWindow = {event.locationInWindow.x - sf.minX(),
                                      event.locationInWindow.y - sf.minY()};
        bool pointer = !event.isKey();
        if (pointer && event.isMouseDown() && !sf.contains(event.locationInWindow)) {
            Application::shared().beep();  // input belongs to the sheet
            return;
        }
        sheet->sendEvent(forwarded);
        return;
    }
    if (event.isKey())
        dispatchKey(event);
    else
        dispatchMouse(event);
}

void Window::dispatchMouse(const Event& event) {
    using T = Event::Type;
    if (ignoresMouseEvents_) return;
    mouseLocation_ = event.locationInWindow;
    auto retain = [](View* v) { return v ? v->shared_from_this() : nullptr; };
    switch (event.type) {
        case T::leftMouseDown: {
            if (presentedMenu_) dismissPresentedMenu();
            if (has(event.modifierFlags, ModifierFlags::control)) {
                // Super-click is the secondary click.
                Event right = event;
                right.type = T::rightMouseDown;
                dispatchMouse(right);
                return;
            }
            auto hit = retain(viewAt(event.locationInWindow));
            if (!hit) return;
            if (hit.get() != firstResponder_ && hit->acceptsFirstResponder())
                makeFirstResponder(hit.get());
            mouseCapture_ = hit.get();
            captureButton_ = 0;
            hit->mouseDown(event);
            break;
        }
        case T::rightMouseDown:
        case T::otherMouseDown: {
            if (presentedMenu_) dismissPresentedMenu();
            auto hit = retain(viewAt(event.locationInWindow));
            if (!hit) return;
            mouseCapture_ = hit.get();
            captureButton_ = event.type == T::rightMouseDown ? 1 : 2;
            if (event.type == T::rightMouseDown)
                hit->rightMouseDown(event);
            else
                hit->otherMouseDown(event);
            break;
        }
        case T::leftMouseDragged:
        case T::rightMouseDragged:
        case T::otherMouseDragged: {
            auto target = retain(mouseCapture_);
            if (target) {
                if (event.type == T::leftMouseDragged)
                    target->mouseDragged(event);
                else if (event.type == T::rightMouseDragged)
                    target->rightMouseDragged(event);
                else
                    target->otherMouseDragged(event);
            }
            updateTracking(event);
            break;
        }
        case T::leftMouseUp:
        case T::rightMouseUp:
        case T::otherMouseUp: {
            auto target = retain(mouseCapture_);
            mouseCapture_ = nullptr;
            if (target) {
                if (event.type == T::leftMouseUp)
                    target->mouseUp(event);
                else if (event.type == T::rightMouseUp)
                    target->rightMouseUp(event);
                else
                    target->otherMouseUp(event);
            }
            updateTracking(event);
            break;
        }
        case T::mouseMoved:
            updateTracking(event);
            if (acceptsMouseMoved_ && firstResponder_) firstResponder_->mouseMoved(event);
            break;
        case T::scrollWheel:
            if (auto hit = retain(viewAt(event.locationInWindow))) hit->scrollWheel(event);
            break;
        case T::magnify:
            if (auto hit = retain(viewAt(event.locationInWindow))) hit->magnify(event);
            break;
        default:
            break;
    }
}

void Window::updateTracking(const Event& event) {
    Point p = event.locationInWindow;
    bool dragging = event.isDrag();
    struct Hit {
        const TrackingArea* area;
        Responder* owner;
        unsigned options;
    };
    std::vector<Hit> current;
    std::vector<View*> stack;
    if (contentView_) stack.push_back(contentView_.get());
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        if (v->isHidden()) continue;
        for (const auto& a : v->trackingAreas()) {
            if (dragging && !(a->options() & TrackingArea::enabledDuringMouseDrag)) continue;
            if ((a->options() & TrackingArea::activeWhenFirstResponder) && firstResponder_ != v)
                continue;
            Rect r = (a->options() & TrackingArea::inVisibleRect) ? v->visibleRect() : a->rect();
            if (v->convertTo(r, nullptr).contains(p))
                current.push_back({a.get(), a->owner() ? a->owner() : v, a->options()});
        }
        for (auto it = v->subviews().rbegin(); it != v->subviews().rend(); ++it)
            stack.push_back(it->get());
    }
    auto contains = [](const auto& list, const TrackingArea* a) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == a; });
    };
    auto previous = inside_;
    inside_.clear();
    for (const auto& h : current)
        inside_.push_back({h.area, h.owner});
    for (const auto& [area, owner] : previous) {
        if (contains(inside_, area)) continue;
        if (area->options() & TrackingArea::mouseEnteredAndExited) {
            Event e = event;
            e.type = Event::Type::mouseExited;
            e.trackingNumber = area->userInfo();
            owner->mouseExited(e);
        }
    }
    for (const auto& h : current) {
        if (contains(previous, h.area)) continue;
        if (h.options & TrackingArea::mouseEnteredAndExited) {
            Event e = event;
            e.type = Event::Type::mouseEntered;
            e.trackingNumber = h.area->userInfo();
            h.owner->mouseEntered(e);
        }
    }
    if (event.type == Event::Type::mouseMoved)
        for (const auto& h : current)
            if (h.options & TrackingArea::mouseMoved) h.owner->mouseMoved(event);

    // The cursor: the topmost area asking for cursor updates, else the cursor rectangles of the
    // views under the pointer, else the arrow.
    Cursor before = Cursor::current();
    Cursor::arrow().set();
    const Hit* cursorArea = nullptr;
    for (const auto& h : current)
        if (h.options & TrackingArea::cursorUpdate) cursorArea = &h;
    if (cursorArea) {
        Event e = event;
        e.type = Event::Type::cursorUpdate;
        cursorArea->owner->cursorUpdate(e);
    } else {
        for (View* v = viewAt(p); v; v = v->superview()) {
            Point local = v->convert(p, nullptr);
            auto rects = v->cursorRects();
            auto it = std::find_if(rects.rbegin(), rects.rend(),
                                   [&](const auto& cr) { return cr.rect.contains(local); });
            if (it != rects.rend()) {
                Cursor(static_cast<Cursor::Kind>(it->cursor)).set();
                break;
            }
        }
    }
    if (Cursor::current() != before) notify(WindowBackend::Change::cursor);
}

std::string Window::currentToolTip() const {
    if (!mouseLocation_) return "";
    for (View* v = viewAt(*mouseLocation_); v; v = v->superview())
        if (!v->toolTip().empty()) return v->toolTip();
    return "";
}

void Window::dispatchKey(const Event& event) {
    Responder* responder = firstResponder_ ? firstResponder_ : this;
    switch (event.type) {
        case Event::Type::keyDown:
            if (handleKeyEquivalent(event)) return;
            responder->keyDown(event);
            break;
        case Event::Type::keyUp:
            responder->keyUp(event);
            break;
        case Event::Type::flagsChanged:
            responder->flagsChanged(event);
            break;
        default:
            break;
    }
}

bool Window::handleKeyEquivalent(const Event& event) {
    if (event.type != Event::Type::keyDown) return false;
    if (presentedMenu_ && event.keyCode == KeyCode::escape) {
        dismissPresentedMenu();
        return true;
    }
    if (has(event.modifierFlags, ModifierFlags::command) ||
        has(event.modifierFlags, ModifierFlags::control)) {
        if (performKeyEquivalent(event)) return true;
        auto menu = Application::shared().mainMenu();
        if (menu && menu->performKeyEquivalent(event)) return true;
    }
    return false;
}

bool Window::performKeyEquivalent(const Event& event) {
    return contentView_ && contentView_->performKeyEquivalent(event);
}

void Window::keyDown(const Event& event) {
    // The end of the key chain.
    bool modified = has(event.modifierFlags, ModifierFlags::command) ||
                    has(event.modifierFlags, ModifierFlags::control);
    if (!modified && performKeyEquivalent(event)) return;
    if (event.keyCode == KeyCode::tab && !modified) {
        if (has(event.modifierFlags, ModifierFlags::shift))
            selectPreviousKeyView();
        else
            selectNextKeyView();
        return;
    }
    Application::shared().beep();
}

bool Window::doCommand(const std::string& selector) {
    return Responder::doCommand(selector);
}

// ---- Drag destinations ----

namespace {

View* destinationAt(View* hit, const DraggingInfo& info) {
    std::vector<std::string> types =
        info.pasteboard ? info.pasteboard->types() : std::vector<std::string>{};
    for (View* v = hit; v; v = v->superview())
        for (const auto& t : v->registeredDraggedTypes())
            if (std::find(types.begin(), types.end(), t) != types.end()) return v;
    return nullptr;
}

}  // namespace

DragOperation Window::draggingUpdated(const DraggingInfo& info) {
    layoutIfNeeded();
    View* target = destinationAt(viewAt(info.draggingLocation), info);
    if (target != dragDestination_) {
        if (dragDestination_) dragDestination_->draggingExited(&info);
        dragDestination_ = target;
        if (!target) return DragOperation::none;
        return target->draggingEntered(info) & info.draggingSourceOperationMask;
    }
    if (!target) return DragOperation::none;
    return target->draggingUpdated(info) & info.draggingSourceOperationMask;
}

void Window::draggingExited() {
    if (dragDestination_) dragDestination_->draggingExited(nullptr);
    dragDestination_ = nullptr;
}

bool Window::performDragOperation(const DraggingInfo& info) {
    DragOperation op = draggingUpdated(info);
    View* target = dragDestination_;
    dragDestination_ = nullptr;
    if (!target || op == DragOperation::none) {
        if (target) target->draggingExited(&info);
        return false;
    }
    auto keep = target->shared_from_this();
    if (!target->prepareForDragOperation(info)) return false;
    bool done = target->performDragOperation(info);
    if (done) target->concludeDragOperation(&info);
    return done;
}

// ---- Sheets ----

void Window::beginSheet(std::shared_ptr<Window> sheet, std::function<void(int)> completion) {
    if (!sheet) return;
    sheet->sheetParent_ = this;
    sheet->visible_ = true;
    sheets_.push_back({sheet, std::move(completion)});
    sheet->layoutIfNeeded();
    if (sheet->initialFirstResponder_) sheet->makeFirstResponder(sheet->initialFirstResponder_);
    if (sheet->contentView_) sheet->contentView_->propagateAppearanceChange();
    notify(WindowBackend::Change::sheet);
    setViewsNeedDisplay(true);
}

void Window::endSheet(Window* sheet, int response) {
    auto it = std::find_if(sheets_.begin(), sheets_.end(),
                           [&](const auto& s) { return s.window.get() == sheet; });
    if (it == sheets_.end()) return;
    SheetEntry entry = std::move(*it);
    sheets_.erase(it);
    entry.window->sheetParent_ = nullptr;
    entry.window->visible_ = false;
    notify(WindowBackend::Change::sheet);
    setViewsNeedDisplay(true);
    if (entry.completion) entry.completion(response);
}

Rect Window::sheetFrame(const Window& sheet) const {
    Rect c = contentRectForFrameRect(frame_);
    Rect s = sheet.contentRectForFrameRect(sheet.frame());
    double top = contentLayoutRect().height();
    return {std::round((c.width() - s.width()) / 2), top - s.height(), s.width(), s.height()};
}

// ---- Menus ----

void Window::presentMenu(std::shared_ptr<Menu> menu, Point location, View* view) {
    if (!menu) return;
    menu->update();
    if (menu->menuWillOpen) menu->menuWillOpen(*menu);
    if (backend_ && backend_->presentMenu(*this, menu, location, view)) return;
    presentedMenu_ = PresentedMenu{std::move(menu), location, view};
    notify(WindowBackend::Change::menu);
}

bool Window::choosePresentedMenuItem(const std::string& title) {
    if (!presentedMenu_) return false;
    auto menu = presentedMenu_->menu;
    MenuItem* item = menu->item(title);
    if (!item || !item->isEnabled() || item->isHidden() || item->hasSubmenu()) return false;
    auto keep = item->shared_from_this();
    dismissPresentedMenu();
    return keep->perform();
}

void Window::dismissPresentedMenu() {
    if (!presentedMenu_) return;
    auto menu = presentedMenu_->menu;
    presentedMenu_.reset();
    if (menu->menuDidClose) menu->menuDidClose(*menu);
    notify(WindowBackend::Change::menu);
}

// ---- Layout and display ----

void Window::noteFrameChange(View* view) {
    needsDisplay_ = true;
    if (applyingSolution_) return;
    needsLayout_ = true;
    if (view->translatesAutoresizingMaskIntoConstraints() && solved_.contains(view))
        constraintsDirty_ = true;
}

void Window::updateConstraintsIfNeeded() {
    if (!contentView_) return;
    // Bottom up, as AppKit: subviews before their superview.
    std::vector<View*> order;
    std::vector<View*> stack{contentView_.get()};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        order.push_back(v);
        for (auto& s : v->subviews())
            stack.push_back(s.get());
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        View* v = *it;
        if (v->needsUpdateConstraints_) {
            v->updateConstraints();
            v->needsUpdateConstraints_ = false;
        }
    }
}

void Window::layoutIfNeeded() {
    if (inLayout_ || !contentView_) return;
    if (!needsLayout_ && !constraintsDirty_) return;
    inLayout_ = true;
    for (int pass = 0; pass < 4; ++pass) {
        updateConstraintsIfNeeded();
        constraintsDirty_ = false;
        solved_ = LayoutPass::solveWindow(*this);
        layoutContentView();
        if (!constraintsDirty_) break;
    }
    needsLayout_ = false;
    constraintsDirty_ = false;
    inLayout_ = false;
    // Geometry settled: views refresh their tracking areas and cursor rectangles.
    std::vector<View*> stack{contentView_.get()};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        v->updateTrackingAreas();
        v->discardCursorRects();
        v->resetCursorRects();
        for (auto& s : v->subviews())
            stack.push_back(s.get());
    }
    for (auto& s : sheets_)
        s.window->layoutIfNeeded();
}

void Window::layoutContentView() {
    std::vector<View*> stack{contentView_.get()};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        auto keep = v->shared_from_this();
        if (v->viewController()) v->viewController()->viewWillLayout();
        v->layout();
        v->needsLayout_ = false;
        if (v->viewController()) v->viewController()->viewDidLayout();
        for (auto it = v->subviews().rbegin(); it != v->subviews().rend(); ++it)
            stack.push_back(it->get());
    }
}

std::optional<Rect> Window::solvedFrame(const LayoutItem* item) const {
    auto it = solved_.find(item);
    if (it == solved_.end()) return std::nullopt;
    return it->second;
}

void Window::setViewsNeedDisplay(bool value) {
    bool changed = value && !needsDisplay_;
    needsDisplay_ = value;
    if (changed) notify(WindowBackend::Change::display);
}

void Window::displayIfNeeded() {
    layoutIfNeeded();
    if (needsDisplay_) notify(WindowBackend::Change::display);
}

void Window::render(GraphicsContext& g, const RenderHooks& hooks) {
    layoutIfNeeded();
    Rect content = contentRectForFrameRect(frame_);
    AppearanceScope scope(effectiveAppearance());
    GraphicsContext::Scope current(g);
    bool grouped = alpha_ < 1;
    if (grouped) g.beginTransparencyLayer(alpha_);
    g.fill({0, 0, content.width(), content.height()}, backgroundColor_);
    if (contentView_) paintView(*contentView_, g, hooks);
    for (auto& s : sheets_) {
        Rect sf = sheetFrame(*s.window);
        g.saveGraphicsState();
        g.setShadow(Shadow{{0, -4}, 16, Color::black().withAlphaComponent(0.3)});
        g.fill(sf, s.window->backgroundColor_);
        g.setShadow(std::nullopt);
        g.translate(sf.minX(), sf.minY());
        s.window->render(g, hooks);
        g.restoreGraphicsState();
    }
    if (grouped) g.endTransparencyLayer();
    needsDisplay_ = false;
}

Bitmap Window::renderToImage(double scale) {
    layoutIfNeeded();
    Rect content = contentRectForFrameRect(frame_);
    Bitmap bitmap({content.width(), content.height()}, scale);
    bitmap.draw(false, [&](GraphicsContext& g) { render(g); });
    return bitmap;
}

void Window::notify(WindowBackend::Change change) {
    if (backend_) backend_->windowChanged(*this, change);
}

// ---- Panel ----

void Panel::setFloatingPanel(bool value) {
    floating_ = value;
    setLevel(value ? WindowLevel::floating : WindowLevel::normal);
}

bool Panel::canBecomeKeyWindow() const {
    return Window::canBecomeKeyWindow() || !has(styleMask(), StyleMask::nonactivatingPanel);
}

}  // namespace dudodozo::platform::ui
