#include "platform/Ui.h"

#include <mutex>

#include <unistd.h>

#include "platform/Dispatch.h"
#include "platform/ui/Application.h"

namespace dudodozo::platform::ui {
namespace {

struct State {
    std::mutex mutex;
    bool sheetsAvailable = true;
    int echoFd = -1;
    std::vector<ShownAlert> alerts;
    std::vector<std::string> notices;
    std::vector<std::string> revealed;
    std::vector<std::string> opened;
    DesktopHandoff handoff;
};

State& state() {
    static State* s = new State();  // never destroyed: alerts may come from exit paths
    return *s;
}

void echo(int fd, const std::string& text) {
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void recordAlert(const Alert& alert, bool asSheet, int response) {
    int fd;
    {
        std::lock_guard lock(state().mutex);
        Alert copy = alert;
        state().alerts.push_back(ShownAlert{std::move(copy), asSheet, response});
        fd = state().echoFd;
    }
    std::string text = "corvantis alert: " + alert.messageText;
    if (!alert.informativeText.empty()) text += "\n" + alert.informativeText;
    echo(fd, text + "\n");
}

void setResponder(std::function<std::optional<int>(const Alert&)> responder) {
    if (!responder) {
        Application::shared().setModalAnswerer(nullptr);
        return;
    }
    Application::shared().setModalAnswerer(
        [responder](ModalRequest& request) -> std::optional<int> {
            if (request.kind != ModalRequest::Kind::alert || !request.alert) return std::nullopt;
            return responder(*request.alert);
        });
}

int runModal(const Alert& alert) {
    Alert shown = alert;
    return shown.runModal();
}

bool beginSheet(const Alert& alert, std::function<void(int)> completion) {
    {
        std::lock_guard lock(state().mutex);
        if (!state().sheetsAvailable) return false;
    }
    auto post = [completion = std::move(completion)](int response) {
        MainQueue::shared().post([completion, response] {
            if (completion) completion(response);
        });
    };
    Application& app = Application::shared();
    Window* parent = app.keyWindow() ? app.keyWindow() : app.mainWindow();
    if (parent) {
        Alert shown = alert;
        shown.beginSheetModal(*parent, post);
        return true;
    }
    // Nothing to attach to: answered at once, as a modal alert would be.
    Alert shown = alert;
    shown.layout();
    ModalRequest request{
        .kind = ModalRequest::Kind::alert, .alert = &shown, .window = shown.window().get()};
    std::optional<int> answer = app.askAnswerer(request);
    int response = answer.value_or(shown.defaultResponse());
    recordAlert(shown, true, response);
    post(response);
    return true;
}

void setSheetsAvailable(bool available) {
    std::lock_guard lock(state().mutex);
    state().sheetsAvailable = available;
}

void showNotice(const std::string& text) {
    int fd;
    {
        std::lock_guard lock(state().mutex);
        state().notices.push_back(text);
        fd = state().echoFd;
    }
    echo(fd, "corvantis notice: " + text + "\n");
}

void revealInFileManager(const std::string& path) {
    std::function<void(const std::string&)> handoff;
    {
        std::lock_guard lock(state().mutex);
        state().revealed.push_back(path);
        handoff = state().handoff.reveal;
    }
    if (handoff) handoff(path);
}

void openURL(const std::string& url) {
    std::function<void(const std::string&)> handoff;
    {
        std::lock_guard lock(state().mutex);
        state().opened.push_back(url);
        handoff = state().handoff.openURL;
    }
    if (handoff) handoff(url);
}

void setDesktopHandoff(DesktopHandoff handoff) {
    std::lock_guard lock(state().mutex);
    state().handoff = std::move(handoff);
}

std::vector<std::string> openedURLs() {
    std::lock_guard lock(state().mutex);
    return state().opened;
}

void echoTo(int fd) {
    std::lock_guard lock(state().mutex);
    state().echoFd = fd;
}

std::vector<ShownAlert> shownAlerts() {
    std::lock_guard lock(state().mutex);
    return state().alerts;
}

std::vector<std::string> notices() {
    std::lock_guard lock(state().mutex);
    return state().notices;
}

std::vector<std::string> revealedPaths() {
    std::lock_guard lock(state().mutex);
    return state().revealed;
}

void clearRecords() {
    std::lock_guard lock(state().mutex);
    state().alerts.clear();
    state().notices.clear();
    state().revealed.clear();
    state().opened.clear();
}

}  // namespace dudodozo::platform::ui
