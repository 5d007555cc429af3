// DocumentCoordinatorGit: the document coordinator's share of the deck git service. Past
// Versions pages and whole-deck Undo/Redo steps run on the coordinator's serial queue, each with
// a fresh service for the deck's canonical root, and answer on the main queue; a step's own file
// changes are announced to the deck's watcher through an observation sink; the coordinator core
// reads the content of a git version through the reader and failure cause below.
//
// Thread safety: the entry points may be called from any thread; the work runs on the queue
// given at creation, completions run on the main queue. The queue must outlive the object.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "store/deck/NativeDeckWatcher.h"
#include "store/git/service/NativeDeckGitService.h"

namespace dudodozo {

class DocumentCoordinatorGit {
  public:
    // The coordinator's busy answer while a native web turn holds the deck, else none.
    using WebTurnBusy = std::function<std::optional<CoordinatorResponse>(const std::string& root)>;

    static constexpr std::string_view kWebTurnHoldsDeck =
        "Open Agent replies and choose Check saved turn before editing this deck again. Keep the "
        "saved reply until that check finishes.";
    static constexpr std::string_view kWatcherUnavailable =
        "the exact native service or watcher baseline is unavailable";

    DocumentCoordinatorGit(platform::SerialQueue& queue, WebTurnBusy webTurnBusy = {})
        : queue_(queue), webTurnBusy_(std::move(webTurnBusy)) {}

    // One Past Versions page of the deck.
    void gitVersions(const std::string& canonicalRoot, std::int64_t offset,
                     const std::optional<std::string>& expectedHead,
                     std::function<void(CoordinatorResponse)> done);
    // One whole-deck Undo or Redo step with the gate's walk, observed by the deck's watcher.
    void performNativeHistoryTransition(NativeDeckHistoryDirection direction,
                                        const NativeDeckHistoryWalk& walk,
                                        const std::string& canonicalRoot,
                                        std::shared_ptr<NativeDeckWatcher> watcher,
                                        std::function<void(NativeDeckHistoryExecution)> done);

    // A sink that opens, checkpoints and finishes a self-transaction of the watcher, declared
    // against the material revision the watcher had when the sink was made (none: every begin
    // is refused).
    static NativeDeckGitObservationSink watcherSink(std::shared_ptr<NativeDeckWatcher> watcher,
                                                    std::optional<std::string> baseline);

    // The reader the coordinator core uses for the content of a git version.
    static NativeDeckGitService::Result<NativeDeckGitVersion> readGitVersion(
        const std::string& canonicalRoot, const std::string& commit, const std::string& sourcePath,
        const std::vector<std::string>& notePaths);
    // The read issue's raw value for a failed version read, logged as a refused preview.
    static std::string gitVersionFailureCause(const NativeDeckGitService::Failure& failure);

  private:
    platform::SerialQueue& queue_;
    WebTurnBusy webTurnBusy_;
};

}  // namespace dudodozo
