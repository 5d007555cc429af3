#include "platform/ui/Application.h"

#include <algorithm>

#include "platform/ui/Animation.h"
#include "platform/ui/Menu.h"
#include "platform/ui/TrackingArea.h"

namespace dudodozo::platform::ui {

Application& Application::shared() {
    static Application* app = new Application();  // lives as long as the process
    return *app;
}

void Application::setAppearance(std::optional<Appearance> appearance) {
    Appearance before = effectiveAppearance();
    appearance_ = appearance;
    Appearance::setDefault(effectiveAppearance());
    if (effectiveAppearance() != before) appearanceChanged();
}

void Application::setSystemAppearance(Appearance appearance) {
    Appearance before = effectiveAppearance();
    systemAppearance_ = appearance;
    Appearance::setDefault(effectiveAppearance());
    if (effectiveAppearance() != before) appearanceChanged();
}

void Application::appearanceChanged() {
    for (auto& w : windows())
        w->appearanceDidChange();
    auto observers = appearanceObservers_;
    for (auto& [id, observer] : observers)
        observer();
}

Application::ObserverId Application::addAppearanceObserver(std::function<void()> observer) {
    ObserverId id = nextObserver_++;
    appearanceObservers_.emplace_back(id, std::move(observer));
    return id;
}

void Application::removeAppearanceObserver(ObserverId id) {
    std::erase_if(appearanceObservers_, [id](const auto& entry) { return entry.first == id; });
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    return windows_;
}

std::shared_ptr<Window> Application::windowFor(const Window* window) const {
    for (const auto& w : windows_)
        if (w.get() == window) return w;
    return nullptr;
}

void Application::windowOrderedFront(Window* window) {
    std::shared_ptr<Window> strong = window->weak_from_this().lock();
    if (!strong)
        strong = std::shared_ptr<Window>(std::shared_ptr<Window>{}, window);  // not owned by us
    std::erase_if(windows_, [&](const auto& w) { return w.get() == window; });
    // Front of its level: higher levels stay in front.
    auto pos = std::find_if(windows_.begin(), windows_.end(),
                            [&](const auto& w) { return w->level() <= window->level(); });
    windows_.insert(pos, std::move(strong));
}

void Application::windowOrderedOut(Window* window) {
    if (keyWindow_ == window) {
        keyWindow_ = nullptr;
        for (auto& w : windows_)
            if (w.get() != window && w->isVisible() && w->canBecomeKeyWindow()) {
                setKeyWindow(w.get());
                break;
            }
    }
    if (mainWindow_ == window) {
        mainWindow_ = nullptr;
        for (auto& w : windows_)
            if (w.get() != window && w->isVisible() && w->canBecomeMainWindow()) {
                mainWindow_ = w.get();
                break;
            }
    }
    std::erase_if(modalWindows_, [&](Window* w) { return w == window; });
    // The last reference may be ours: release it after the bookkeeping.
    std::shared_ptr<Window> keep;
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const auto& w) { return w.get() == window; });
    if (it != windows_.end()) {
        keep = std::move(*it);
        windows_.erase(it);
    }
}

void Application::setKeyWindow(Window* window) {
    if (keyWindow_ == window) return;
    Window* old = keyWindow_;
    keyWindow_ = window;
    if (old) {
        old->notify(WindowBackend::Change::key);
        if (old->windowDidResignKey) old->windowDidResignKey(*old);
    }
    if (window) {
        window->notify(WindowBackend::Change::key);
        if (window->windowDidBecomeKey) window->windowDidBecomeKey(*window);
    }
}

void Application::setMainWindow(Window* window) {
    mainWindow_ = window;
}

void Application::setMainMenu(std::shared_ptr<Menu> menu) {
    mainMenu_ = std::move(menu);
    if (backend_) backend_->mainMenuChanged();
}

Application::MonitorId Application::addLocalMonitorForEvents(
    std::uint64_t mask, std::function<std::optional<Event>(const Event&)> handler) {
    MonitorId id = nextMonitor_++;
    monitors_.push_back({id, mask, std::move(handler)});
    return id;
}

void Application::removeMonitor(MonitorId id) {
    std::erase_if(monitors_, [&](const Monitor& m) { return m.id == id; });
}

std::optional<Event> Application::filterThroughMonitors(const Event& incoming) {
    std::optional<Event> event = incoming;
    auto monitors = monitors_;
    for (const auto& m : monitors) {
        if (!(m.mask & eventMask(event->type))) continue;
        event = m.handler(*event);
        if (!event) return std::nullopt;
    }
    return event;
}

void Application::sendEvent(const Event& incoming) {
    std::optional<Event> event = filterThroughMonitors(incoming);
    if (!event) return;
    Window* window = event->window ? event->window : keyWindow_;
    if (!window) return;
    auto keep = windowFor(window);
    currentEvent_ = *event;
    window->sendEvent(*event);
    currentEvent_.reset();
}

Responder* Application::targetForAction(const std::string& action) const {
    for (Window* w : {keyWindow_, mainWindow_}) {
        if (!w) continue;
        Responder* start = w->firstResponder() ? w->firstResponder() : w;
        if (Responder* t = start->targetForAction(action)) return t;
    }
    auto* self = const_cast<Application*>(this);
    return self->respondsToAction(action) ? self : nullptr;
}

bool Application::sendAction(const std::string& action, Responder* target, Responder* sender) {
    if (target) return target->tryToPerform(action, sender);
    Responder* t = targetForAction(action);
    return t && t->performAction(action, sender);
}

int Application::runModal(Window& window) {
    ModalRequest request{.kind = ModalRequest::Kind::window, .window = &window};
    return runModalRequest(request, ModalResponse::abort);
}

int Application::runModalRequest(ModalRequest& request, int fallback) {
    Window* window = request.window;
    if (window) {
        modalWindows_.push_back(window);
        window->makeKeyAndOrderFront();
    }
    auto saved = stopResponse_;
    stopResponse_.reset();
    std::optional<int> response;
    if (answerer_) response = answerer_(request);
    if (stopResponse_) response = stopResponse_;
    if (!response && backend_) response = backend_->runModal(request);
    if (!response && stopResponse_) response = stopResponse_;
    stopResponse_ = saved;
    if (window) std::erase_if(modalWindows_, [&](Window* w) { return w == window; });
    return response.value_or(fallback);
}

std::optional<int> Application::askAnswerer(ModalRequest& request) {
    auto saved = stopResponse_;
    stopResponse_.reset();
    std::optional<int> response;
    if (answerer_) response = answerer_(request);
    if (stopResponse_) response = stopResponse_;
    stopResponse_ = saved;
    return response;
}

void Application::stopModal(int response) {
    stopResponse_ = response;
    if (backend_) backend_->stopModal();
}

void Application::beep() {
    ++beeps_;
    if (backend_) backend_->beep();
}

void Application::terminate() {
    if (terminateHandler) terminateHandler();
}

void Application::reset() {
    auto windows = windows_;
    for (auto& w : windows)
        w->orderOut();
    windows_.clear();
    keyWindow_ = mainWindow_ = nullptr;
    mainMenu_.reset();
    monitors_.clear();
    appearanceObservers_.clear();
    answerer_ = nullptr;
    modalWindows_.clear();
    stopResponse_.reset();
    beeps_ = 0;
    active_ = true;
    appearance_.reset();
    systemAppearance_ = Appearance::light();
    Appearance::setDefault(effectiveAppearance());
    terminateHandler = nullptr;
    Cursor::arrow().set();
    AnimationContext::finishAll();
    Clock::setCurrent(nullptr);
}

}  // namespace dudodozo::platform::ui
