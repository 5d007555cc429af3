#include "store/git/DeckGitAvailability.h"

#include <fcntl.h>

#include "platform/Contract.h"
#include "platform/Fs.h"
#include "platform/Paths.h"

namespace dudodozo {
namespace {

platform::SerialQueue& utilityQueue() {
    // Lives as long as the process; checks of every monitor run here one after another.
    static platform::SerialQueue* queue = new platform::SerialQueue("corvantis.git-availability");
    return *queue;
}

bool entryExists(const std::string& path) {
    return platform::fs::statAt(AT_FDCWD, path).has_value();
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void requireMainThread(const std::source_location& where = std::source_location::current()) {
    if constexpr (platform::kContractsChecked) {
        if (!platform::MainQueue::isMainThread()) {
            platform::contractBroken("the git availability monitor used off the main thread",
                                     where);
        }
    }
}

}  // namespace

std::shared_ptr<DeckGitAvailabilityMonitor> DeckGitAvailabilityMonitor::make(
    std::function<bool()> check, Runner background, Runner deliver) {
    if (!background) {
        background = [](Action action) { utilityQueue().async(std::move(action)); };
    }
    if (!deliver) {
        deliver = [](Action action) { platform::MainQueue::shared().post(std::move(action)); };
    }
    return std::shared_ptr<DeckGitAvailabilityMonitor>(new DeckGitAvailabilityMonitor(
        std::move(check), std::move(background), std::move(deliver)));
}

DeckGitAvailabilityMonitor::DeckGitAvailabilityMonitor(std::function<bool()> check,
                                                       Runner background, Runner deliver)
    : check_(std::move(check)), background_(std::move(background)), deliver_(std::move(deliver)) {}

DeckGitAvailabilityMonitor::~DeckGitAvailabilityMonitor() {
    pollTimer_.cancel();
}

void DeckGitAvailabilityMonitor::refresh() {
    requireMainThread();
    if (checking_) {
        followUp_ = true;
        return;
    }
    checking_ = true;
    std::weak_ptr<DeckGitAvailabilityMonitor> weak = weak_from_this();
    auto check = check_;
    auto deliver = deliver_;
    background_([weak, check, deliver] {
        const bool answer = check();
        deliver([weak, answer] {
            if (auto monitor = weak.lock()) monitor->deliver(answer);
        });
    });
}

void DeckGitAvailabilityMonitor::deliver(bool answer) {
    requireMainThread();
    checking_ = false;
    const std::optional<bool> previous = available_;
    available_ = answer;
    if (previous != answer && onChange_) onChange_(previous, answer);
    if (followUp_) {
        followUp_ = false;
        refresh();
    }
}

void DeckGitAvailabilityMonitor::setPolling(bool wanted) {
    requireMainThread();
    if (!wanted) {
        pollTimer_.cancel();
        return;
    }
    if (pollTimer_.isActive()) return;
    std::weak_ptr<DeckGitAvailabilityMonitor> weak = weak_from_this();
    pollTimer_ = platform::Timer::repeating(platform::MainQueue::shared(), kPollInterval, [weak] {
        if (auto monitor = weak.lock()) monitor->refresh();
    });
}

bool DeckGitReadiness::becameWorking(std::optional<bool> previousGit, bool previousWanted,
                                     bool currentGit) {
    return previousGit == false && previousWanted && currentGit;
}

bool DeckGitReadiness::wantsTick(bool gitMissing, bool activeDeckWaiting, bool appActive,
                                 bool windowVisible) {
    return appActive && windowVisible && (gitMissing || activeDeckWaiting);
}

bool DeckGitReadiness::insideAnotherProject(const std::string& deckRoot) {
    // The deck's own folder and "/" are never examined.
    for (std::string folder = parentOf(platform::paths::standardize(deckRoot));
         !folder.empty() && folder != "/"; folder = parentOf(folder)) {
        if (entryExists(folder + "/.git")) return true;
    }
    return false;
}

bool DeckGitReadiness::inSyncedFolder(const std::string& deckRoot,
                                      const std::optional<std::string>& home) {
    const std::string resolved =
        platform::paths::resolveSymlinks(platform::paths::standardize(deckRoot));
    const std::string withSlash = resolved + "/";
    if (withSlash.find("/Library/CloudStorage/") != std::string::npos ||
        withSlash.find("/Library/Mobile Documents/") != std::string::npos) {
        return true;
    }
    std::string homeFolder;
    if (home) {
        homeFolder = *home;
    } else if (auto found = platform::paths::home()) {
        homeFolder = *found;
    }
    const std::string resolvedHome =
        homeFolder.empty()
            ? std::string()
            : platform::paths::resolveSymlinks(platform::paths::standardize(homeFolder));
    for (std::string folder = resolved; !folder.empty() && folder != "/";
         folder = parentOf(folder)) {
        if (folder != resolvedHome && entryExists(folder + "/.dropbox.cache")) return true;
    }
    return false;
}

}  // namespace dudodozo
