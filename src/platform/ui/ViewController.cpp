#include "platform/ui/ViewController.h"

#include <algorithm>

#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {

ViewController::~ViewController() {
    if (view_ && view_->controller_ == this) view_->controller_ = nullptr;
}

const std::shared_ptr<View>& ViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) setView(std::make_shared<View>());
        viewDidLoad();
    }
    return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
    if (view_ && view_->controller_ == this) view_->controller_ = nullptr;
    view_ = std::move(view);
    if (view_) view_->controller_ = this;
}

void ViewController::loadView() {
    setView(std::make_shared<View>());
}

void ViewController::addChild(std::shared_ptr<ViewController> child) {
    if (!child || child->parent_ == this) return;
    if (child->parent_) child->removeFromParent();
    child->parent_ = this;
    children_.push_back(std::move(child));
}

void ViewController::removeFromParent() {
    if (!parent_) return;
    ViewController* p = parent_;
    parent_ = nullptr;
    auto keep = shared_from_this();
    std::erase_if(p->children_, [&](const auto& c) { return c.get() == this; });
}

Responder* ViewController::nextResponder() const {
    if (!view_) return Responder::nextResponder();
    if (View* s = view_->superview()) return s;
    if (Window* w = view_->window(); w && w->contentView() == view_) return w;
    return Responder::nextResponder();
}

WindowController::WindowController(std::shared_ptr<Window> window) {
    setWindow(std::move(window));
}

WindowController::~WindowController() {
    if (window_ && window_->windowController_ == this) window_->windowController_ = nullptr;
}

void WindowController::setWindow(std::shared_ptr<Window> window) {
    if (window_ && window_->windowController_ == this) window_->windowController_ = nullptr;
    window_ = std::move(window);
    if (window_) {
        window_->windowController_ = this;
        windowDidLoad();
    }
}

void WindowController::showWindow() {
    if (window_) window_->makeKeyAndOrderFront();
}

void WindowController::close() {
    if (window_) window_->close();
}

ViewController* WindowController::contentViewController() const {
    return window_ ? window_->contentViewController() : nullptr;
}

void WindowController::setContentViewController(std::shared_ptr<ViewController> controller) {
    if (window_) window_->setContentViewController(std::move(controller));
}

Responder* WindowController::nextResponder() const {
    return Responder::nextResponder();
}

}  // namespace dudodozo::platform::ui
