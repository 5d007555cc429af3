// DeckGitAvailabilityMonitor and DeckGitReadiness: whether a usable git is installed right now,
// known without ever blocking the main thread, and the small rules around it.
//
// The monitor runs its check in the background and delivers the answer on the main thread;
// refreshes asked for while a check runs are coalesced into one more check; a change handler
// hears every change (the first answer always counts as one). While polling is wanted it asks for
// a refresh every 30 seconds on a main-queue timer.
//
// DeckGitReadiness holds pure rules: when a periodic re-check is wanted, when git has just become
// usable for a deck that waited for it, and two folder tests that keep the application from
// starting a repository where one would do harm (inside another project's repository, inside a
// synced folder). The system offers no cloud-item query here, so a deck counts as synced only by
// its path: a cloud storage folder, or a Dropbox folder marked by ".dropbox.cache".
//
// Thread safety: the monitor belongs to the main thread (only its check runs elsewhere and
// touches none of its fields). The readiness functions may be called from any thread; the folder
// tests examine the file system and may block briefly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch.h"

namespace dudodozo {

class DeckGitAvailabilityMonitor : public std::enable_shared_from_this<DeckGitAvailabilityMonitor> {
  public:
    using Action = std::function<void()>;
    using Runner = std::function<void(Action)>;
    using ChangeHandler = std::function<void(std::optional<bool> previous, bool current)>;

    static constexpr std::chrono::seconds kPollInterval{30};

    // check may block; background runs an action elsewhere (default: a utility queue of the
    // process), deliver runs one on the main thread (default: the main queue).
    static std::shared_ptr<DeckGitAvailabilityMonitor> make(std::function<bool()> check,
                                                            Runner background = {},
                                                            Runner deliver = {});
    ~DeckGitAvailabilityMonitor();
    DeckGitAvailabilityMonitor(const DeckGitAvailabilityMonitor&) = delete;
    DeckGitAvailabilityMonitor& operator=(const DeckGitAvailabilityMonitor&) = delete;

    // Asks for a fresh answer and returns at once. A check that ends after the monitor is gone
    // is dropped.
    void refresh();
    // The last answer is "not available" (false before the first answer).
    bool wantsPeriodicCheck() const { return available_ == false; }
    const std::optional<bool>& available() const { return available_; }
    bool checking() const { return checking_; }
    void setOnChange(ChangeHandler handler) { onChange_ = std::move(handler); }

    // Keeps a repeating main-queue timer that refreshes every 30 seconds exactly while wanted.
    void setPolling(bool wanted);
    bool polling() const { return pollTimer_.isActive(); }

  private:
    DeckGitAvailabilityMonitor(std::function<bool()> check, Runner background, Runner deliver);
    void deliver(bool answer);

    std::optional<bool> available_;
    bool checking_ = false;
    bool followUp_ = false;
    std::function<bool()> check_;
    Runner background_;
    Runner deliver_;
    ChangeHandler onChange_;
    platform::Timer pollTimer_;
};

struct DeckGitReadiness {
    // The previous answer was "not available", the deck waited, and git works now.
    static bool becameWorking(std::optional<bool> previousGit, bool previousWanted,
                              bool currentGit);
    // The application is active with its deck window visible, and git is missing or the active
    // deck waits for it.
    static bool wantsTick(bool gitMissing, bool activeDeckWaiting, bool appActive,
                          bool windowVisible);
    // Some folder above the deck (below "/") holds a ".git" entry of any kind.
    static bool insideAnotherProject(const std::string& deckRoot);
    // The deck lies in a cloud storage folder, or below a folder (other than home) that holds
    // ".dropbox.cache". home defaults to the user's home folder.
    static bool inSyncedFolder(const std::string& deckRoot,
                               const std::optional<std::string>& home = std::nullopt);
};

}  // namespace dudodozo
