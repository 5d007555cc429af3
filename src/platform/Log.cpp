#include "platform/Log.h"

#include <mutex>

#include <unistd.h>

namespace dudodozo::platform::log {
namespace {

struct State {
    std::mutex mutex;
    bool capturing = false;
    std::vector<std::string> lines;
};

State& state() {
    static State* s = new State();  // never destroyed: exit paths may still log
    return *s;
}

}  // namespace

void write(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard lock(state().mutex);
    if (state().capturing) state().lines.emplace_back(line);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void setCapture(bool on) {
    std::lock_guard lock(state().mutex);
    state().capturing = on;
    state().lines.clear();
}

std::vector<std::string> captured() {
    std::lock_guard lock(state().mutex);
    return state().lines;
}

}  // namespace dudodozo::platform::log
