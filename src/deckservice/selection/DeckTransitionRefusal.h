// The vocabulary of a refused deck transition: before the window leaves a deck (switching,
// closing, reopening, restoring the demo) the page is asked to save what it holds. When it
// refuses, the cause is read from the page's refusal detail and the facts it reported, and the
// refusal dialog explains that cause in words that fit the kind of transition.
//
// Small immutable values with pure operations: safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace dudodozo {

// What the page reported about itself when it refused.
struct DeckTransitionRefusalPageFacts {
    bool conflict = false;      // the slide changed on disk under an open edit
    bool composing = false;     // an input-method composition is active
    bool editing = false;       // an inline edit is open
    bool drawings = false;      // drawings failed to save
    bool drawingsRetry = true;  // the drawing failure can be retried
    bool operator==(const DeckTransitionRefusalPageFacts&) const = default;
};

// What a refusal is taken to mean.
struct DeckTransitionRefusalCause {
    enum class Kind { feedback, drawings, conflict, composing, openEdit, change };
    Kind kind = Kind::change;
    bool retryable = false;  // feedback and drawings only

    static DeckTransitionRefusalCause feedback(bool retryable) {
        return {Kind::feedback, retryable};
    }
    static DeckTransitionRefusalCause drawings(bool retryable) {
        return {Kind::drawings, retryable};
    }
    static DeckTransitionRefusalCause of(Kind kind) { return {kind, false}; }

    // The cause of a page's refusal: an input-method composition wins over everything, no facts
    // mean a lost change. Never feedback: that cause comes from the feedback step of the flush.
    static DeckTransitionRefusalCause classify(
        const std::string& detail, const std::optional<DeckTransitionRefusalPageFacts>& page);

    bool operator==(const DeckTransitionRefusalCause& other) const;
};

// The words of one refusal dialog, chosen by the kind of transition.
struct DeckTransitionRefusalCopy {
    enum class Kind { close, open, reopen, restore };
    Kind kind = Kind::close;

    // "close the deck", "open the other deck", "reopen the deck", "restore the demo".
    std::string actionPhrase() const;
    // "Close Anyway", "Open Anyway", "Reopen Anyway", "Restore Anyway".
    std::string anywayButton() const;
    // The dialog's informative text: the cause's sentence, " The current deck is still open.",
    // a blank line and the advice.
    std::string informative(const DeckTransitionRefusalCause& cause) const;

    bool operator==(const DeckTransitionRefusalCopy&) const = default;
};

}  // namespace dudodozo
