#include <gtest/gtest.h>

#include <filesystem>

#include "store/GitFixture.h"
#include "store/StoreTestSupport.h"

namespace dudodozo {
namespace {

using storetest::modeOf;
namespace stdfs = std::filesystem;

class FileStoreMutateGitDeck : public testing::GitTest {};

TEST_F(FileStoreMutateGitDeck, PrivateFeedbackIsExcludedBeforeItLands) {
    const stdfs::path deck = makeRepository();
    auto outcome = FileStore::apply(deck.string(), {{"feedback/open.md", "- x"}, {"notes.md", "n"}},
                                    "send", true);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(modeOf(deck / "feedback/open.md"), 0600u);
    const std::string exclude = testing::readText(deck / ".git/info/exclude");
    EXPECT_NE(exclude.find("feedback/open.md"), std::string::npos) << exclude;
    // git does not see the private file.
    const std::string status = git(deck, {"status", "--porcelain", "--untracked-files=all"});
    EXPECT_EQ(status.find("feedback/open.md"), std::string::npos) << status;
    EXPECT_NE(status.find("notes.md"), std::string::npos) << status;
}

TEST_F(FileStoreMutateGitDeck, TrackedPrivateFeedbackIsNeverRewritten) {
    const stdfs::path deck = makeRepository();
    testing::writeText(deck / "feedback/open.md", "tracked");
    git(deck, {"add", "-f", "feedback/open.md"});
    auto outcome = FileStore::apply(deck.string(), {{"feedback/open.md", "- new"}}, "send", true);
    EXPECT_EQ(outcome.error,
              "private feedback Git exclusion admission failed; no private bytes moved");
    EXPECT_EQ(testing::readText(deck / "feedback/open.md"), "tracked");
}

TEST_F(FileStoreMutateGitDeck, PublisherFenceInAGitDeck) {
    const stdfs::path deck = makeRepository();
    auto fence = FileStore::acquirePublicationFence(deck.string(), 0);
    ASSERT_TRUE(fence) << fence.error().description();
}

}  // namespace
}  // namespace dudodozo
