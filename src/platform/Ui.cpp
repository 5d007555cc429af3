#include "platform/Ui.h"

#include <mutex>

#include <unistd.h>

#include "platform/Dispatch.h"

namespace dudodozo::platform::ui {
namespace {

struct State {
    std::mutex mutex;
    Responder responder;
    bool sheetsAvailable = true;
    int echoFd = -1;
    std::vector<ShownAlert> alerts;
    std::vector<std::string> notices;
    std::vector<std::string> revealed;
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

int defaultResponse(const Alert& alert) {
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        if (alert.buttons[i] == "Cancel") return kFirstButtonResponse + static_cast<int>(i);
    }
    return kFirstButtonResponse;
}

int answer(const Alert& alert, bool asSheet) {
    Responder responder;
    {
        std::lock_guard lock(state().mutex);
        responder = state().responder;
    }
    std::optional<int> scripted = responder ? responder(alert) : std::nullopt;
    int response = scripted.value_or(defaultResponse(alert));
    int fd;
    {
        std::lock_guard lock(state().mutex);
        state().alerts.push_back(ShownAlert{alert, asSheet, response});
        fd = state().echoFd;
    }
    std::string text = "corvantis alert: " + alert.messageText;
    if (!alert.informativeText.empty()) text += "\n" + alert.informativeText;
    echo(fd, text + "\n");
    return response;
}

}  // namespace

void setResponder(Responder responder) {
    std::lock_guard lock(state().mutex);
    state().responder = std::move(responder);
}

int runModal(const Alert& alert) {
    return answer(alert, false);
}

bool beginSheet(const Alert& alert, std::function<void(int)> completion) {
    {
        std::lock_guard lock(state().mutex);
        if (!state().sheetsAvailable) return false;
    }
    int response = answer(alert, true);
    MainQueue::shared().post([completion = std::move(completion), response] {
        if (completion) completion(response);
    });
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
    std::lock_guard lock(state().mutex);
    state().revealed.push_back(path);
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
}

}  // namespace dudodozo::platform::ui
