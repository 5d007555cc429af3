#include "deckservice/selection/DeckTransitionRefusal.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

using Cause = DeckTransitionRefusalCause;
using Facts = DeckTransitionRefusalPageFacts;
using Kind = DeckTransitionRefusalCause::Kind;

TEST(DeckTransitionRefusalCause, ClassifiesByTheFirstRuleThatHolds) {
    struct Case {
        const char* name;
        std::string detail;
        std::optional<Facts> page;
        Cause cause;
    };
    const Case cases[] = {
        {"composing wins over a conflict", "x", Facts{true, true, false, false, true},
         Cause::of(Kind::composing)},
        {"composition detail without facts", "main-edit-composition-active", std::nullopt,
         Cause::of(Kind::composing)},
        {"no facts", "anything", std::nullopt, Cause::of(Kind::change)},
        {"conflict", "x", Facts{true, false, true, true, true}, Cause::of(Kind::conflict)},
        {"drawings before an open edit", "x", Facts{false, false, true, true, true},
         Cause::drawings(true)},
        {"drawings not retryable", "x", Facts{false, false, false, true, false},
         Cause::drawings(false)},
        {"open edit", "x", Facts{false, false, true, false, true}, Cause::of(Kind::openEdit)},
        {"nothing reported", "x", Facts{}, Cause::of(Kind::change)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Cause::classify(c.detail, c.page), c.cause) << c.name;
}

TEST(DeckTransitionRefusalCopy, ExplainsTheCauseInTheWordsOfTheTransition) {
    const DeckTransitionRefusalCopy restore{DeckTransitionRefusalCopy::Kind::restore};
    EXPECT_EQ(restore.informative(Cause::of(Kind::change)),
              "A change to this deck could not be saved, and corvantis cannot send it again from "
              "here. The current deck is still open.\n\nTo restore the demo now, choose Restore "
              "Anyway. corvantis keeps a private copy of your unsaved text first.");
    const DeckTransitionRefusalCopy open{DeckTransitionRefusalCopy::Kind::open};
    EXPECT_EQ(
        open.informative(Cause::drawings(true)),
        "Your drawings on a slide could not be saved. The current deck is still open.\n\n"
        "Choose Try Saving Again. If saving still fails, choose Open Anyway: corvantis keeps a "
        "private copy of your unsaved text first. Unsaved drawings are not in that copy.");
    const DeckTransitionRefusalCopy close{DeckTransitionRefusalCopy::Kind::close};
    EXPECT_EQ(close.informative(Cause::drawings(false)),
              "Your drawings on a slide could not be saved. The current deck is still open.\n\n"
              "Choose Stay Open and use Retry saving in Layers for that drawing, then close the "
              "deck again.");
    const DeckTransitionRefusalCopy reopen{DeckTransitionRefusalCopy::Kind::reopen};
    EXPECT_EQ(
        reopen.informative(Cause::of(Kind::conflict)),
        "This slide changed on disk while you were editing it. The current deck is still "
        "open.\n\nChoose Stay Open and pick the version to keep on the slide, then reopen the "
        "deck again.");
    EXPECT_EQ(reopen.informative(Cause::of(Kind::composing)),
              "You are still composing text with an input method. The current deck is still open."
              "\n\nChoose Stay Open and finish typing, then reopen the deck again.");
    // An open edit reads as retryable feedback does, after its own sentence.
    EXPECT_EQ(
        close.informative(Cause::of(Kind::openEdit)),
        "The text you are editing could not be saved yet. The current deck is still open.\n\n"
        "Choose Try Saving Again. If saving still fails, choose Close Anyway: corvantis keeps "
        "a private copy of your unsaved text first.");
    EXPECT_EQ(
        close.informative(Cause::feedback(false)),
        "Your Feedback to AI text could not be saved, and corvantis cannot retry it from "
        "here. The current deck is still open.\n\nTo close the deck now, choose Close Anyway. "
        "corvantis keeps a private copy of your unsaved text first.");
}

}  // namespace
}  // namespace dudodozo
