#include "store/deck/DeckVolumeSupport.h"

#include <mutex>
#include <set>

#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "platform/FsVolume.h"

namespace dudodozo {
namespace {

struct State {
    std::mutex lock;
    std::set<std::uint64_t> refusedDevices;
    std::set<std::string> readOnlyRoots;
    std::function<void(const std::string&)> refusalObserver;
    std::function<void(const std::string&)> readOnlyEditObserver;
};

State& state() {
    static State* s = new State;  // lives for the process
    return *s;
}

std::string realPath(const std::string& path) {
    auto resolved = platform::fs::realPath(path);
    return resolved ? *resolved : path;
}

}  // namespace

std::optional<DeckVolumeSupport::Volume> DeckVolumeSupport::volume(const std::string& path) {
    auto info = platform::fs::volumeOf(path);
    if (!info) return std::nullopt;
    bool refused;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        refused = state().refusedDevices.contains(info->device);
    }
    return Volume{!refused, info->fileSystemType};
}

bool DeckVolumeSupport::canSave(const std::string& path) {
    if (isReadOnly(path)) return false;
    auto v = volume(path);
    return !v || v->canSave;
}

bool DeckVolumeSupport::isReadOnly(const std::string& path) {
    std::set<std::string> roots;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        roots = state().readOnlyRoots;
    }
    if (roots.empty()) return false;
    const std::string canonical = realPath(path);
    for (const std::string& root : roots) {
        if (canonical == root || canonical.starts_with(root + "/")) return true;
    }
    return false;
}

void DeckVolumeSupport::setReadOnly(const std::string& path, bool readOnly) {
    const std::string canonical = realPath(path);
    std::lock_guard<std::mutex> hold(state().lock);
    if (readOnly) {
        state().readOnlyRoots.insert(canonical);
    } else {
        state().readOnlyRoots.erase(canonical);
    }
}

void DeckVolumeSupport::noteRefused(int descriptor) {
    auto status = platform::fs::fstat(descriptor);
    if (!status) return;
    std::lock_guard<std::mutex> hold(state().lock);
    state().refusedDevices.insert(status->device);
}

void DeckVolumeSupport::reportRefusal(const std::string& deckPath) {
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        observer = state().refusalObserver;
    }
    if (observer) observer(deckPath);
}

void DeckVolumeSupport::reportReadOnlyEdit(const std::string& deckPath) {
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        observer = state().readOnlyEditObserver;
    }
    if (observer) observer(deckPath);
}

void DeckVolumeSupport::setRefusalObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard<std::mutex> hold(state().lock);
    state().refusalObserver = std::move(observer);
}

void DeckVolumeSupport::setReadOnlyEditObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard<std::mutex> hold(state().lock);
    state().readOnlyEditObserver = std::move(observer);
}

void DeckVolumeSupport::resetForTesting() {
    std::lock_guard<std::mutex> hold(state().lock);
    state().refusedDevices.clear();
    state().readOnlyRoots.clear();
    state().refusalObserver = nullptr;
    state().readOnlyEditObserver = nullptr;
}

}  // namespace dudodozo
