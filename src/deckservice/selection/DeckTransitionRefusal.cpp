#include "deckservice/selection/DeckTransitionRefusal.h"

namespace dudodozo {

DeckTransitionRefusalCause DeckTransitionRefusalCause::classify(
    const std::string& detail, const std::optional<DeckTransitionRefusalPageFacts>& page) {
    if (page && page->composing) return of(Kind::composing);
    if (detail == "main-edit-composition-active") return of(Kind::composing);
    if (!page) return of(Kind::change);
    if (page->conflict) return of(Kind::conflict);
    if (page->drawings) return drawings(page->drawingsRetry);
    if (page->editing) return of(Kind::openEdit);
    return of(Kind::change);
}

bool DeckTransitionRefusalCause::operator==(const DeckTransitionRefusalCause& other) const {
    if (kind != other.kind) return false;
    return (kind != Kind::feedback && kind != Kind::drawings) || retryable == other.retryable;
}

std::string DeckTransitionRefusalCopy::actionPhrase() const {
    switch (kind) {
        case Kind::close:
            return "close the deck";
        case Kind::open:
            return "open the other deck";
        case Kind::reopen:
            return "reopen the deck";
        case Kind::restore:
            return "restore the demo";
    }
    return "close the deck";
}

std::string DeckTransitionRefusalCopy::anywayButton() const {
    switch (kind) {
        case Kind::close:
            return "Close Anyway";
        case Kind::open:
            return "Open Anyway";
        case Kind::reopen:
            return "Reopen Anyway";
        case Kind::restore:
            return "Restore Anyway";
    }
    return "Close Anyway";
}

std::string DeckTransitionRefusalCopy::informative(const DeckTransitionRefusalCause& cause) const {
    using CauseKind = DeckTransitionRefusalCause::Kind;
    const std::string action = actionPhrase();
    const std::string anyway = anywayButton();
    const std::string retryAdvice = "Choose Try Saving Again. If saving still fails, choose " +
                                    anyway +
                                    ": corvantis keeps a private copy of your unsaved text first.";
    const std::string finalAdvice = "To " + action + " now, choose " + anyway +
                                    ". corvantis keeps a private copy of your unsaved text first.";
    std::string sentence;
    std::string advice;
    switch (cause.kind) {
        case CauseKind::conflict:
            sentence = "This slide changed on disk while you were editing it.";
            advice = "Choose Stay Open and pick the version to keep on the slide, then " + action +
                     " again.";
            break;
        case CauseKind::composing:
            sentence = "You are still composing text with an input method.";
            advice = "Choose Stay Open and finish typing, then " + action + " again.";
            break;
        case CauseKind::drawings:
            sentence = "Your drawings on a slide could not be saved.";
            advice =
                cause.retryable
                    ? retryAdvice + " Unsaved drawings are not in that copy."
                    : "Choose Stay Open and use Retry saving in Layers for that drawing, then " +
                          action + " again.";
            break;
        case CauseKind::feedback:
            sentence = cause.retryable
                           ? "Your Feedback to AI text could not be saved."
                           : "Your Feedback to AI text could not be saved, and corvantis "
                             "cannot retry it from here.";
            advice = cause.retryable ? retryAdvice : finalAdvice;
            break;
        case CauseKind::openEdit:
            sentence = "The text you are editing could not be saved yet.";
            advice = retryAdvice;
            break;
        case CauseKind::change:
            sentence =
                "A change to this deck could not be saved, and corvantis cannot send it "
                "again from here.";
            advice = finalAdvice;
            break;
    }
    return sentence + " The current deck is still open.\n\n" + advice;
}

}  // namespace dudodozo
