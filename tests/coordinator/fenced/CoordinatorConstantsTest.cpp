#include "coordinator/fenced/CoordinatorConstants.h"

#include <gtest/gtest.h>

#include "coordinator/fenced/CoordinatorNativeEnrollment.h"

namespace dudodozo {
namespace {

using CoordinatorCore::DurableResidualOperation;

TEST(DurableResidualOperation, ViewsOfOneFileAndOfAFeedbackBatch) {
    DurableResidualOperation deletion;
    deletion.path = "review.md";
    deletion.action = DurableResidualOperation::Action::delete_;
    deletion.targetSHA256 = "missing";
    EXPECT_EQ(deletion.paths(), std::vector<std::string>{"review.md"});
    EXPECT_EQ(deletion.digests(), (std::map<std::string, std::string>{{"review.md", "missing"}}));
    ASSERT_EQ(deletion.mutations().size(), 1u);
    EXPECT_EQ(deletion.mutations().at("review.md").kind, FileStore::FileMutation::Kind::delete_);

    DurableResidualOperation batch = deletion;
    batch.feedbackFiles =
        std::map<std::string, platform::Bytes>{{"feedback/open.md", platform::toBytes("b")},
                                               {".dudodozo/feedback.json", platform::toBytes("a")}};
    EXPECT_EQ(batch.paths(),
              (std::vector<std::string>{".dudodozo/feedback.json", "feedback/open.md"}));
    EXPECT_EQ(batch.digests().at(".dudodozo/feedback.json"), CoordinatorCore::sha256("a"));
    EXPECT_EQ(batch.mutations().at("feedback/open.md").kind, FileStore::FileMutation::Kind::write);
    EXPECT_FALSE(batch.mutations().contains("review.md"));
}

TEST(CoordinatorNativeEnrollmentInventory, TheOperationLogMustBeQuiet) {
    struct Case {
        std::map<std::string, std::string> topology;
        bool quiet;
    } cases[] = {
        {{{".dudodozo-operations", "missing"}}, true},
        {{{".dudodozo-operations", "directory"}, {"deck.html", "file"}}, true},
        {{{".dudodozo-operations", "directory"}, {".dudodozo-operations/r1", "file"}}, false},
        {{{".dudodozo-operations", "file"}}, false},
        {{{"deck.html", "file"}}, false},
    };
    for (const auto& c : cases) {
        CoordinatorNativeEnrollmentInventory inventory;
        inventory.topology = c.topology;
        auto quiet = inventory.requireOperationWALQuiescence();
        EXPECT_EQ(quiet.has_value(), c.quiet);
        if (!quiet) {
            EXPECT_EQ(quiet.error(), DeckWebTurnAdmission::Failure::conflict);
        }
    }
    EXPECT_EQ(CoordinatorHelpRestoreBoundaryFailure{"x"}.description(),
              "Demo restore is waiting for safe deck recovery: x");
}

}  // namespace
}  // namespace dudodozo
