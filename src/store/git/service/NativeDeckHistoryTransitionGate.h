// NativeDeckHistoryTransitionGate: sequences one whole-deck Undo or Redo step from the user's
// command to the page showing the result: the page flushes its edits, the host crosses the
// coordinator's barrier, the step executes on the coordinator, and the host then either adopts
// the same deck again (after a write, or when the outcome is uncertain) or restores the page it
// had (when nothing was written). Every stage is bound to a ticket, so an answer for an older
// step, another deck context or the wrong stage is recognised as stale and ignored. The gate also
// keeps the Undo/Redo walk between steps.
//
// NativeDeckHistoryTransitionHost drives one gate through the small interfaces the host supplies
// (the page's flush and restore, the coordinator's barrier and execution, the readoption), so
// that each answer comes back to the gate with its ticket.
//
// Both belong to the main thread: the gate is a plain value with no work of its own; the host
// checks that it is called on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "store/git/service/NativeDeckHistoryWalk.h"

namespace dudodozo {

struct NativeDeckHistoryTicket {
    std::int64_t generation = 0;
    std::int64_t contextEpoch = 0;
    std::string slug;
    NativeDeckHistoryDirection direction = NativeDeckHistoryDirection::undo;
    bool operator==(const NativeDeckHistoryTicket&) const = default;
};

enum class NativeDeckHistoryStage {
    awaitingFlush,
    awaitingBarrier,
    executing,
    restoringPrewrite,
    awaitingReadoption,
};

// What the host does next.
struct NativeDeckHistoryHostAction {
    enum class Kind { crossBarrier, execute, restoreOldRealm, readoptSameDeck, stale };
    Kind kind = Kind::stale;
    std::optional<NativeDeckHistoryTicket> ticket;    // every kind but stale
    std::optional<NativeDeckHistoryFailure> failure;  // restoreOldRealm only

    static NativeDeckHistoryHostAction stale() { return {}; }
    bool operator==(const NativeDeckHistoryHostAction&) const = default;
};

class NativeDeckHistoryTransitionGate {
  public:
    explicit NativeDeckHistoryTransitionGate(NativeDeckHistoryWalk initialWalk = {})
        : walk_(std::move(initialWalk)) {}

    // A new step when idle; transitionActive otherwise (the step in progress is kept).
    std::expected<NativeDeckHistoryTicket, NativeDeckHistoryFailure> begin(
        NativeDeckHistoryDirection direction, std::int64_t contextEpoch, const std::string& slug);
    // The page's answer to the flush: crossBarrier when it saved and latched exactly this step's
    // generation; restoreOldRealm otherwise.
    NativeDeckHistoryHostAction acknowledgeFlush(const NativeDeckHistoryTicket& ticket, bool safe,
                                                 std::optional<std::int64_t> latchedGeneration,
                                                 const std::string& detail);
    NativeDeckHistoryHostAction acknowledgeBarrier(const NativeDeckHistoryTicket& ticket);
    NativeDeckHistoryHostAction resolve(const NativeDeckHistoryTicket& ticket,
                                        const NativeDeckHistoryExecution& execution);
    // Ends a step after the deck was adopted again; snapshot is the git state read then, if any.
    bool finishReadoption(const NativeDeckHistoryTicket& ticket,
                          const std::optional<NativeDeckHistorySnapshot>& snapshot);
    NativeDeckHistoryHostAction abortBeforeMutation(const NativeDeckHistoryTicket& ticket,
                                                    const std::string& detail);
    bool finishPrewriteRestoration(const NativeDeckHistoryTicket& ticket);
    // Any other adoption of a deck: every ticket handed out before is stale, the walk is empty.
    void resetForOrdinaryAdoption();
    bool isCurrent(const NativeDeckHistoryTicket& ticket, NativeDeckHistoryStage stage) const;

    std::int64_t generation() const { return generation_; }
    const std::optional<NativeDeckHistoryTicket>& pending() const { return pending_; }
    const std::optional<NativeDeckHistoryStage>& stage() const { return stage_; }
    const NativeDeckHistoryWalk& walk() const { return walk_; }
    void setWalk(NativeDeckHistoryWalk walk) { walk_ = std::move(walk); }
    const std::optional<NativeDeckHistoryPlan>& landedPlan() const { return landedPlan_; }
    const std::optional<std::string>& landedHistoryHead() const { return landedHistoryHead_; }

  private:
    bool matches(const NativeDeckHistoryTicket& ticket) const;
    NativeDeckHistoryHostAction restore(const NativeDeckHistoryTicket& ticket,
                                        NativeDeckHistoryFailure failure);
    void endStep();

    std::int64_t generation_ = 0;
    std::optional<NativeDeckHistoryTicket> pending_;
    std::optional<NativeDeckHistoryStage> stage_;
    NativeDeckHistoryWalk walk_;
    std::optional<NativeDeckHistoryPlan> landedPlan_;
    std::optional<std::string> landedHistoryHead_;
};

// Drives the gate: each host action goes to the interface that carries it out, and each answer
// (given back with its ticket) goes to the gate. Stale answers are ignored.
class NativeDeckHistoryTransitionHost {
  public:
    struct Interfaces {
        // Ask the page to save its edits; answer with flushAnswered.
        std::function<void(const NativeDeckHistoryTicket&)> flush;
        // Finish every write queued before the step; answer with barrierCrossed.
        std::function<void(const NativeDeckHistoryTicket&)> crossBarrier;
        // Run the step on the coordinator with the walk; answer with executed.
        std::function<void(const NativeDeckHistoryTicket&, const NativeDeckHistoryWalk&)> execute;
        // Bring back the page as it was and report the failure; answer with restored.
        std::function<void(const NativeDeckHistoryTicket&, const NativeDeckHistoryFailure&)>
            restoreOldRealm;
        // Adopt the same deck from disk and read its git state; answer with readopted.
        std::function<void(const NativeDeckHistoryTicket&)> readoptSameDeck;
        // A step could not begin.
        std::function<void(const NativeDeckHistoryFailure&)> refuse;
    };

    explicit NativeDeckHistoryTransitionHost(Interfaces interfaces,
                                             NativeDeckHistoryWalk initialWalk = {})
        : interfaces_(std::move(interfaces)), gate_(std::move(initialWalk)) {}

    // The user's command: a step begins and the page is asked to flush.
    void command(NativeDeckHistoryDirection direction, std::int64_t contextEpoch,
                 const std::string& slug);
    void flushAnswered(const NativeDeckHistoryTicket& ticket, bool safe,
                       std::optional<std::int64_t> latchedGeneration, const std::string& detail);
    void barrierCrossed(const NativeDeckHistoryTicket& ticket);
    void executed(const NativeDeckHistoryTicket& ticket,
                  const NativeDeckHistoryExecution& execution);
    void aborted(const NativeDeckHistoryTicket& ticket, const std::string& detail);
    void readopted(const NativeDeckHistoryTicket& ticket,
                   const std::optional<NativeDeckHistorySnapshot>& snapshot);
    void restored(const NativeDeckHistoryTicket& ticket);
    void ordinaryAdoption();

    const NativeDeckHistoryTransitionGate& gate() const { return gate_; }

  private:
    void perform(const NativeDeckHistoryHostAction& action);
    static void requireMainThread();

    Interfaces interfaces_;
    NativeDeckHistoryTransitionGate gate_;
};

}  // namespace dudodozo
