#include "deckservice/lifecycle/NativeDeckLifecycleFailure.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

using Failure = NativeDeckLifecycleFailure;
using Cause = NativeDeckCopyFailureCause;
using Command = NativeDeckPublicationRefusalCopy::Command;

TEST(NativeDeckLifecycleFailure, CodesDetailsAndCopyCauses) {
    struct Case {
        Failure failure;
        std::string_view code;
        Cause cause;
    };
    const Case cases[] = {
        {Failure::invalidName("n"), "native-deck-name-invalid", Cause::invalidDestinationName},
        {Failure::unsafeParent("p"), "native-deck-parent-unavailable", Cause::unsuitableParent},
        {Failure::stage("s"), "native-deck-stage-failed", Cause::populationUnavailable},
        {Failure::runtime("r"), "native-deck-runtime-failed", Cause::runtimeUnavailable},
        {Failure::derived("d"), "native-deck-derived-failed", Cause::derivedUnavailable},
        {Failure::history("h"), "native-deck-history-failed", Cause::historyUnavailable},
        {Failure::historyCommand("m", "diag"), "native-deck-history-failed",
         Cause::historyUnavailable},
        {Failure::publication("x"), "native-deck-publication-failed",
         Cause::destinationUnavailable},
        {Failure::destinationOccupied("/a/b"), "native-deck-destination-occupied-clean",
         Cause::destinationUnavailable},
        {Failure::registry("g"), "native-deck-registry-failed", Cause::registryUnavailable},
        {Failure::recovery("v"), "native-deck-recovery-blocked", Cause::recoveryRequired},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.failure.code(), c.code);
        EXPECT_EQ(c.failure.nativeCopyCause(), c.cause) << c.code;
        EXPECT_EQ(c.failure.description(), "[" + std::string(c.code) + "] " + c.failure.detail());
    }

    Failure name = Failure::invalidName("the requested deck name has no usable letters or numbers");
    EXPECT_EQ(
        name.description(),
        "[native-deck-name-invalid] the requested deck name has no usable letters or numbers");

    Failure occupied = Failure::destinationOccupied("/Users/x/Decks/Plan");
    EXPECT_EQ(occupied.detail(),
              "Another item occupies the chosen folder; the new deck was not added.");
    EXPECT_EQ(occupied.description().find("/Users"), std::string::npos);
    EXPECT_EQ(occupied.occupiedPath(), "/Users/x/Decks/Plan");

    EXPECT_EQ(Failure::historyCommand("m", "git said no").privateHistoryDiagnostic(),
              "git said no");
    EXPECT_EQ(Failure::historyCommand("m", "git said no").description(),
              "[native-deck-history-failed] m");
    EXPECT_EQ(Failure::history("h").privateHistoryDiagnostic(), std::nullopt);
}

TEST(NativeDeckLifecycleFailure, StageFailuresCarryACopyCauseByItsExactCode) {
    EXPECT_EQ(Failure::stage("copy-limit").nativeCopyCause(), Cause::copyLimit);
    EXPECT_EQ(Failure::stage("copy-operation-active").nativeCopyCause(),
              Cause::operationInProgress);
    EXPECT_EQ(Failure::stage("Copy-Limit").nativeCopyCause(), Cause::populationUnavailable);
    EXPECT_EQ(Failure::stage("copy-limit ").nativeCopyCause(), Cause::populationUnavailable);
}

TEST(NativeDeckCopyFailureCause, RawValuesRoundTripExactly) {
    const auto& all = NativeDeckCopyFailureCauses::allCases();
    ASSERT_EQ(all.size(), 22u);
    EXPECT_EQ(all.front(), Cause::unsuitableParent);
    EXPECT_EQ(all.back(), Cause::unknown);
    for (Cause cause : all)
        EXPECT_EQ(NativeDeckCopyFailureCauses::parse(NativeDeckCopyFailureCauses::rawValue(cause)),
                  cause);
    EXPECT_EQ(NativeDeckCopyFailureCauses::parse("copy-unknown"), Cause::unknown);
    EXPECT_EQ(NativeDeckCopyFailureCauses::parse(""), std::nullopt);
    EXPECT_EQ(NativeDeckCopyFailureCauses::parse("COPY-UNKNOWN"), std::nullopt);
}

TEST(NativeDeckPublicationRefusalCopy, NamesTheOccupiedPlaceSafely) {
    const std::string tail = ". corvantis did not replace it, and no new deck was added. ";
    auto message = [](std::string path, Command command) {
        return NativeDeckPublicationRefusalCopy::message(Failure::destinationOccupied(path),
                                                         command);
    };
    EXPECT_EQ(message("/d/Plan", Command::newDeck),
              "Another item already occupies \u201C/d/Plan\u201D" + tail +
                  "Choose a different folder name in New Deck.");
    EXPECT_EQ(message("/d/Plan", Command::saveCopy),
              "Another item already occupies \u201C/d/Plan\u201D" + tail +
                  "Choose a different folder name in File \u2192 Save a Copy\u2026.");
    // Relative paths and paths of nothing but controls name the selected folder.
    EXPECT_EQ(message("d/Plan", Command::newDeck),
              "Another item already occupies the selected folder" + tail +
                  "Choose a different folder name in New Deck.");
    EXPECT_EQ(message("\n\t\x01", Command::newDeck)->find("the selected folder"), 30u);
    // Bidirectional overrides and line breaks never reach the message.
    EXPECT_EQ(message("/d/\u202Eevil\n", Command::newDeck),
              "Another item already occupies \u201C/d/evil\u201D" + tail +
                  "Choose a different folder name in New Deck.");
    // 512 scalars are shown whole; one more is cut with an ellipsis.
    std::string exact = "/" + std::string(511, 'a');
    EXPECT_NE(message(exact, Command::newDeck)->find("\u201C" + exact + "\u201D"),
              std::string::npos);
    std::string longer = exact + "b";
    EXPECT_NE(message(longer, Command::newDeck)->find("\u201C" + exact + "\u2026\u201D"),
              std::string::npos);
    for (Command command : {Command::newDeck, Command::saveCopy}) {
        EXPECT_EQ(NativeDeckPublicationRefusalCopy::message(Failure::publication("x"), command),
                  std::nullopt);
        EXPECT_EQ(NativeDeckPublicationRefusalCopy::message(Failure::stage("x"), command),
                  std::nullopt);
    }
}

}  // namespace
}  // namespace dudodozo
