// Application: the process's interface state, as NSApplication: appearance, windows, the main
// menu, local event monitors, modal sessions, actions through the responder chain, and beeps.
//
// Modal sessions: on screen a backend runs a nested loop until stopModal. Headless, a modal
// request (an alert, an open or save panel, a modal window) is answered at once: by the modal
// answerer when a test set one (it may also drive the presented window and call stopModal),
// else by the request's default (an alert's "Cancel" button when it has one, else its first
// button; a panel's cancel; a window's abort).
//
// One per process; used on the interface's thread. reset() returns it to its first state for
// tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Appearance.h"
#include "platform/ui/Event.h"
#include "platform/ui/Responder.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {

class Menu;
class Alert;
class OpenPanel;
class SavePanel;

constexpr std::uint64_t eventMask(Event::Type type) {
    return 1ull << static_cast<unsigned>(type);
}
inline constexpr std::uint64_t kAnyEventMask = ~0ull;

// What a modal answerer is asked to answer.
struct ModalRequest {
    enum class Kind { alert, openPanel, savePanel, window };
    Kind kind = Kind::window;
    Alert* alert = nullptr;
    OpenPanel* openPanel = nullptr;
    SavePanel* savePanel = nullptr;
    // The window presented (the alert's or panel's drawn window, or the modal window).
    Window* window = nullptr;
    // Shown as a sheet of this window (nullptr for a modal session).
    Window* sheetParent = nullptr;
};
// Answers the response, or nullopt for the request's default. It may instead click the
// presented window's buttons (testing::Driver) or call stopModal; that response wins.
using ModalAnswerer = std::function<std::optional<int>(ModalRequest&)>;

// The seam to an on-screen backend's application.
class ApplicationBackend {
  public:
    virtual ~ApplicationBackend() = default;
    // Runs a modal request on screen (a nested loop for a modal window or a drawn alert until
    // Application::stopModal; a native file chooser for a panel, filling the panel's answer) and
    // answers its response. nullopt leaves the request to the headless answer.
    virtual std::optional<int> runModal(ModalRequest& request) {
        (void)request;
        return std::nullopt;
    }
    virtual void stopModal() {}
    virtual void beep() {}
    // A backend for a window that is being ordered front.
    virtual std::unique_ptr<WindowBackend> makeWindowBackend(Window& window) {
        (void)window;
        return nullptr;
    }
    virtual void mainMenuChanged() {}
};

class Application : public Responder {
  public:
    static Application& shared();

    // ---- Appearance ----
    // Set by the application (a user choice); nullopt follows the system.
    std::optional<Appearance> appearance() const { return appearance_; }
    void setAppearance(std::optional<Appearance> appearance);
    Appearance effectiveAppearance() const { return appearance_.value_or(systemAppearance_); }
    // The desktop's light or dark preference, as a backend reads it.
    void setSystemAppearance(Appearance appearance);
    // Observes changes of the effective appearance (after the windows have heard of them).
    using ObserverId = int;
    ObserverId addAppearanceObserver(std::function<void()> observer);
    void removeAppearanceObserver(ObserverId id);

    // ---- Windows ----
    // Windows on screen, front to back.
    std::vector<std::shared_ptr<Window>> windows() const;
    Window* keyWindow() const { return keyWindow_; }
    Window* mainWindow() const { return mainWindow_; }
    std::shared_ptr<Window> windowFor(const Window* window) const;

    // ---- Main menu ----
    const std::shared_ptr<Menu>& mainMenu() const { return mainMenu_; }
    void setMainMenu(std::shared_ptr<Menu> menu);

    // ---- Events ----
    using MonitorId = int;
    // `handler` sees each matching event before its window; answering nullopt swallows it.
    MonitorId addLocalMonitorForEvents(std::uint64_t mask,
                                       std::function<std::optional<Event>(const Event&)> handler);
    void removeMonitor(MonitorId id);
    // Runs the monitors, then the event's window (Window::sendEvent).
    void sendEvent(const Event& event);
    // Runs the monitors alone (a backend whose native widget takes the event next): answers the
    // event as they left it, or nullopt when one swallowed it.
    std::optional<Event> filterThroughMonitors(const Event& event);
    const Event* currentEvent() const {
        return currentEvent_.has_value() ? &*currentEvent_ : nullptr;
    }

    // ---- Actions ----
    // Sends `action` to `target`, or with no target along the key window's chain (first
    // responder up to the window, its controller), then the main window's, then the application.
    bool sendAction(const std::string& action, Responder* target, Responder* sender);
    Responder* targetForAction(const std::string& action) const;

    // ---- Modal sessions ----
    void setModalAnswerer(ModalAnswerer answerer) { answerer_ = std::move(answerer); }
    // Runs `window` modally and answers the response.
    int runModal(Window& window);
    // Answers a modal request (alerts and panels call this); `fallback` is its default.
    int runModalRequest(ModalRequest& request, int fallback);
    // Asks the modal answerer alone (a sheet that waits for its user otherwise); nullopt when it
    // has no answer.
    std::optional<int> askAnswerer(ModalRequest& request);
    void stopModal(int response = ModalResponse::stop);
    void abortModal() { stopModal(ModalResponse::abort); }
    Window* modalWindow() const { return modalWindows_.empty() ? nullptr : modalWindows_.back(); }

    // ---- Beeps and activation ----
    void beep();
    int beepCount() const { return beeps_; }
    bool isActive() const { return active_; }
    void activate() { active_ = true; }
    void deactivate() { active_ = false; }
    std::function<void()> terminateHandler;
    void terminate();

    // ---- Backend and tests ----
    ApplicationBackend* backend() const { return backend_.get(); }
    void setBackend(std::unique_ptr<ApplicationBackend> backend) { backend_ = std::move(backend); }
    // Closes every window and forgets menus, monitors, answerer, beeps and appearance.
    void reset();

    Responder* nextResponder() const override { return nullptr; }

  private:
    friend class Window;
    Application() = default;
    void windowOrderedFront(Window* window);
    void windowOrderedOut(Window* window);
    void setKeyWindow(Window* window);
    void setMainWindow(Window* window);

    void appearanceChanged();

    std::optional<Appearance> appearance_;
    Appearance systemAppearance_;
    std::vector<std::pair<ObserverId, std::function<void()>>> appearanceObservers_;
    ObserverId nextObserver_ = 1;
    std::vector<std::shared_ptr<Window>> windows_;  // front to back
    Window* keyWindow_ = nullptr;
    Window* mainWindow_ = nullptr;
    std::shared_ptr<Menu> mainMenu_;
    struct Monitor {
        MonitorId id;
        std::uint64_t mask;
        std::function<std::optional<Event>(const Event&)> handler;
    };
    std::vector<Monitor> monitors_;
    MonitorId nextMonitor_ = 1;
    std::optional<Event> currentEvent_;
    ModalAnswerer answerer_;
    std::vector<Window*> modalWindows_;
    std::optional<int> stopResponse_;
    int beeps_ = 0;
    bool active_ = true;
    std::unique_ptr<ApplicationBackend> backend_;
};

}  // namespace dudodozo::platform::ui
