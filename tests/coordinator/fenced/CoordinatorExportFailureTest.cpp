#include "coordinator/fenced/CoordinatorExportFailure.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

using Failure = CoordinatorExportFailure;

TEST(CoordinatorExportFailure, CodesDetailsAndDescriptions) {
    struct Case {
        Failure failure;
        std::string description;
    } cases[] = {
        {Failure::invalidKind("x"), "[unsupported-export-kind] x"},
        {Failure::semantic("refused", {3}), "[export-plan-refused] refused"},
        {Failure::noVisibleSlides("Talk"),
         "Couldn\u2019t export \u201cTalk\u201d because all its slides are hidden; open Grid and "
         "show at least one slide, then export again."},
        {Failure::unreadableNotes("notes/en.md"),
         "[export-notes-unreadable] notes/en.md is not a readable regular UTF-8 notes file"},
        {Failure::sourceChanged(),
         "[export-source-changed] deck source or render assets changed while the export was "
         "being built"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.failure.description(), c.description);
}

TEST(CoordinatorExportFailure, HTMLBundleMessages) {
    const std::string generic =
        "corvantis could not prepare Talk for sharing. Ask your agent to check the deck's slides, "
        "language settings and speaker notes files, then try Export HTML Bundle again.";
    EXPECT_EQ(Failure::semantic("presented refused stamp-mismatch at 4", {4})
                  .htmlBundleUserMessage("Talk"),
              "The footer on slide 4 in Talk has no slide number corvantis can read. Ask your "
              "agent to give slide 4 the deck\u2019s footer, then try Export HTML Bundle again.");
    for (const auto& failure :
         {Failure::semantic("presented refused stamp-mismatch", {4, 5}),
          Failure::semantic("presented refused stamp-mismatch", {0}),
          Failure::invalidConfiguration("x"), Failure::noVisibleSlides("T")}) {
        EXPECT_EQ(failure.htmlBundleUserMessage("Talk"), generic);
    }
    EXPECT_TRUE(Failure::publication("x").htmlBundleUserMessage("Talk").starts_with(
        "corvantis could not finish saving this bundle."));
    EXPECT_TRUE(Failure::prepared("x").htmlBundleUserMessage("Talk").starts_with(
        "corvantis could not prepare a complete bundle for Talk."));
}

TEST(CoordinatorExportFailure, CopyCauses) {
    EXPECT_EQ(Failure::sourceChanged().nativeCopyCause(),
              NativeDeckCopyFailureCause::sourceChanged);
    EXPECT_EQ(Failure::pipelineUnavailable("copy-limit").nativeCopyCause(),
              NativeDeckCopyFailureCause::copyLimit);
    EXPECT_EQ(Failure::pipelineUnavailable("no such cause").nativeCopyCause(),
              NativeDeckCopyFailureCause::unknown);
    EXPECT_EQ(Failure::publication("copy-limit").nativeCopyCause(),
              NativeDeckCopyFailureCause::unknown);
}

TEST(CoordinatorExportKinds, RawValues) {
    EXPECT_EQ(toString(NativeExportKind::pptx), "pptx");
    EXPECT_EQ(parseCoordinatorExportKind("handout"), CoordinatorExportKind::handout);
    EXPECT_EQ(parseCoordinatorExportKind("pdf"), std::nullopt);
    EXPECT_EQ(allCoordinatorExportKinds().size(), 3u);
    EXPECT_EQ(toString(CoordinatorSpeakerNotesOmission::Reason::parseFailed), "parseFailed");
}

}  // namespace
}  // namespace dudodozo
