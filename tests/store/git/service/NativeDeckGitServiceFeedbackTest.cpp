#include <gtest/gtest.h>

#include <filesystem>

#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
using Kind = Service::Failure::Kind;
using Result = Service::FeedbackBackupResult;
using Ref = Service::FeedbackRefOnDisk;
namespace stdfs = std::filesystem;

std::map<std::string, platform::Bytes> feedback(const std::string& state) {
    return {{".dudodozo/feedback.json", platform::toBytes(state)},
            {"feedback/open.md", platform::toBytes("- open item\n")}};
}

class NativeDeckGitServiceFeedback : public testing::DeckGitServiceTest {
  protected:
    void SetUp() override {
        DeckGitServiceTest::SetUp();
        write("deck.html", "deck");
        commitAll("first");
    }
    std::string parentOf(const std::string& commit) {
        std::string text = git(deck_, {"rev-list", "--parents", "-n", "1", commit});
        auto space = text.find(' ');
        return space == std::string::npos ? "" : text.substr(space + 1, 40);
    }
};

TEST_F(NativeDeckGitServiceFeedback, CopiesFormAChainBesideTheDeck) {
    const std::string headBefore = head();
    EXPECT_EQ(testing::ok(service().latestFeedbackBackup()), std::optional<std::string>());

    auto first = service().recordFeedbackBackup(feedback("{}"), "before the agent");
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ(first->kind, Result::Kind::recorded);
    auto same = service().recordFeedbackBackup(feedback("{}"), "again");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (Result{Result::Kind::unchanged, first->commit}));

    auto second = service().recordFeedbackBackup(feedback("{ }"), "changed");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, Result::Kind::recorded);
    EXPECT_EQ(parentOf(second->commit), first->commit);
    EXPECT_EQ(testing::ok(service().latestFeedbackBackup()),
              std::optional<std::string>(second->commit));
    EXPECT_EQ(git(deck_, {"log", "-1", "--format=%an <%ae> %cn", second->commit}),
              "corvantis <corvantis@localhost> corvantis\n");

    // The deck's own history, index and working tree are untouched.
    EXPECT_EQ(head(), headBefore);
    EXPECT_EQ(git(deck_, {"status", "--porcelain"}), "");

    auto read = service().readFeedbackBackup(first->commit);
    ASSERT_TRUE(read) << read.error().description();
    EXPECT_EQ(read->files, feedback("{}"));
    EXPECT_GT(read->time, 0);

    auto listing = service().listFeedbackBackups(10);
    ASSERT_TRUE(listing) << listing.error().description();
    ASSERT_EQ(listing->size(), 2u);
    EXPECT_EQ((*listing)[0].commit, second->commit);
    EXPECT_EQ((*listing)[1].files, 2);
    EXPECT_EQ(service().listFeedbackBackups(0)->size(), 1u);
    EXPECT_EQ(service().listFeedbackBackups(1000)->size(), 2u);

    EXPECT_EQ(service().feedbackBackupIsListed(first->commit), true);
    EXPECT_EQ(service().feedbackBackupIsListed(headBefore), false);
    EXPECT_EQ(service().feedbackBackupIsListed("HEAD"), false);
    EXPECT_EQ(service().feedbackBackupIsSetAside(first->commit), false);
    EXPECT_EQ(Service::feedbackBackupRefOnDisk(deck_.string()),
              (Ref{Ref::Kind::commit, second->commit}));
}

TEST_F(NativeDeckGitServiceFeedback, AForeignTipStartsANewChain) {
    auto first = service().recordFeedbackBackup(feedback("{}"), "copy");
    ASSERT_TRUE(first);
    git(deck_, {"update-ref", "refs/dudodozo/feedback", head()});
    auto next = service().recordFeedbackBackup(feedback("{}"), "copy");
    ASSERT_TRUE(next) << next.error().description();
    EXPECT_EQ(next->kind, Result::Kind::recorded);
    EXPECT_EQ(parentOf(next->commit), "");

    // A copy holding foreign files is not read back.
    auto foreign = service().readFeedbackBackup(head());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().description(),
              "the feedback copy holds something other than feedback files");
}

TEST_F(NativeDeckGitServiceFeedback, RefusalsBeforeGit) {
    useFakeGit("touch " + (temp_ / "started").string());
    auto deckFile = service().recordFeedbackBackup({{"deck.html", platform::toBytes("x")}}, "m");
    ASSERT_FALSE(deckFile);
    EXPECT_EQ(deckFile.error().description(), "only corvantis's feedback files can be backed up");
    EXPECT_FALSE(service().recordFeedbackBackup({}, "m"));
    EXPECT_FALSE(stdfs::exists(temp_ / "started"));
    EXPECT_EQ(service().readFeedbackBackup("abc").error().description(), "not an exact commit");

    DudodozoHistoryMode::overrideCurrentForTesting(
        DudodozoHistoryMode(DudodozoHistoryMode::Kind::localUndoOnly));
    EXPECT_EQ(service().latestFeedbackBackup().error().description(),
              DudodozoHistoryMode::refusalDetail);
    EXPECT_EQ(testing::ok(service().setFeedbackBackupsAside("stamp")),
              std::optional<std::string>());
}

TEST_F(NativeDeckGitServiceFeedback, NoRepositoryOfItsOwn) {
    const auto inner = deck_ / "inner";
    stdfs::create_directories(inner);
    Service nested(inner.string());
    EXPECT_FALSE(Service::feedbackCopiesCanExist(inner.string()));
    EXPECT_EQ(nested.recordFeedbackBackup(feedback("{}"), "m").error(),
              Service::Failure::gitFailed("the deck has no Git repository of its own"));
    testing::writeText(inner / ".git", "gitdir: " + (deck_ / ".git").string() + "\n");
    EXPECT_FALSE(Service::feedbackCopiesCanExist(inner.string()));
    EXPECT_EQ(Service::feedbackBackupRefOnDisk(inner.string()).kind, Ref::Kind::absent);
    EXPECT_EQ(testing::ok(nested.setFeedbackBackupsAside("stamp")), std::optional<std::string>());
}

TEST_F(NativeDeckGitServiceFeedback, SettingCopiesAside) {
    struct Case {
        std::string stamp;
        bool safe;
    } cases[] = {
        {"1" + std::string(62, 'a') + "z", true},
        {"2024-01-01_demo.v2", true},
        {"-dash", false},
        {".dot", false},
        {"a/b", false},
        {"a b", false},
        {std::string(65, 'a'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto result = service().setFeedbackBackupsAside(c.stamp);
        if (c.safe) {
            EXPECT_EQ(testing::ok(result), std::optional<std::string>())
                << c.stamp;  // nothing to set aside yet
        } else {
            ASSERT_FALSE(result) << c.stamp;
            EXPECT_EQ(result.error().description(), "the set-aside name is unsafe");
        }
    }

    auto copy = service().recordFeedbackBackup(feedback("{}"), "copy");
    ASSERT_TRUE(copy);
    auto aside = service().setFeedbackBackupsAside("demo");
    ASSERT_TRUE(aside) << aside.error().description();
    EXPECT_EQ(*aside, std::optional<std::string>("refs/dudodozo/feedback-set-aside/demo"));
    EXPECT_EQ(testing::ok(service().latestFeedbackBackup()), std::optional<std::string>());
    EXPECT_EQ(service().feedbackBackupIsSetAside(copy->commit), true);
    EXPECT_EQ(testing::ok(service().setFeedbackBackupsAside("demo")), std::optional<std::string>());

    ASSERT_TRUE(service().recordFeedbackBackup(feedback("{ }"), "copy"));
    auto twice = service().setFeedbackBackupsAside("demo");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().description(),
              "the feedback copies could not be set aside; they stay where they were");
    EXPECT_TRUE(*service().latestFeedbackBackup());
}

TEST_F(NativeDeckGitServiceFeedback, RefOnDisk) {
    const std::string commit = head();
    const auto git = deck_ / ".git";
    EXPECT_EQ(Service::feedbackBackupRefOnDisk(deck_.string()).kind, Ref::Kind::absent);

    testing::writeText(git / "packed-refs", "# pack-refs with: peeled\n" + std::string(40, 'a') +
                                                " refs/dudodozo/feedback-set-aside/x\n" + commit +
                                                " refs/dudodozo/feedback\n");
    EXPECT_EQ(Service::feedbackBackupRefOnDisk(deck_.string()), (Ref{Ref::Kind::commit, commit}));

    stdfs::create_directories(git / "refs/dudodozo");
    std::string upper = commit;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    testing::writeText(git / "refs/dudodozo/feedback", upper + "\n");
    EXPECT_EQ(Service::feedbackBackupRefOnDisk(deck_.string()).kind, Ref::Kind::unreadable);
    testing::writeText(git / "refs/dudodozo/feedback", commit + "\n");
    EXPECT_EQ(Service::feedbackBackupRefOnDisk(deck_.string()), (Ref{Ref::Kind::commit, commit}));

    stdfs::create_directories(git / "reftable");
    EXPECT_EQ(Service::feedbackBackupRefOnDisk(deck_.string()).kind, Ref::Kind::unreadable);
}

TEST_F(NativeDeckGitServiceFeedback, AHangingGitMovesNothing) {
    auto copy = service().recordFeedbackBackup(feedback("{}"), "copy");
    ASSERT_TRUE(copy);
    Service::overrideTimeoutForTesting(0.5);
    useFakeGit("sleep 30");
    auto hung = service().recordFeedbackBackup(feedback("{ }"), "copy");
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, Kind::timedOut);
    DeckGitExecutable::overrideCandidatesForTesting(std::nullopt);
    EXPECT_EQ(Service::feedbackBackupRefOnDisk(deck_.string()),
              (Ref{Ref::Kind::commit, copy->commit}));
}

}  // namespace
}  // namespace dudodozo
