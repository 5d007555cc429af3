#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Defaults.h"
#include "store/GitFixture.h"
#include "store/git/DeckGitMissingWords.h"
#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

using testing::readText;
using testing::writeText;
using Policy = DeckGitPathPolicy;
using Proof = Policy::PrivateExclusionProof;
using Words = std::vector<std::string>;

class ExclusionProofTest : public testing::GitTest {
  protected:
    std::filesystem::path deckWithExclusions() {
        auto deck = makeRepository();
        EXPECT_TRUE(Policy::ensurePrivateGitExclusions(deck.string()));
        return deck;
    }
    void replaceInExclude(const std::filesystem::path& deck, const std::string& from,
                          const std::string& to) {
        auto path = deck / ".git" / "info" / "exclude";
        std::string text = readText(path);
        auto at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        std::filesystem::remove(path);
        writeText(path, text);
    }
};

TEST_F(ExclusionProofTest, WrittenExclusionsProveExclusion) {
    auto deck = deckWithExclusions();
    ASSERT_FALSE(std::filesystem::exists(deck / ".git" / "index"));
    EXPECT_EQ(Policy::privateExclusionProof(deck.string(), {".dudodozo/feedback.json"}),
              Proof::excluded);
    EXPECT_EQ(
        Policy::privateExclusionProof(deck.string(), {"feedback/open.md", "feedback/done.md"}),
        Proof::excluded);
}

TEST_F(ExclusionProofTest, NothingToProveOrNoLineIsUnknown) {
    auto deck = deckWithExclusions();
    EXPECT_EQ(Policy::privateExclusionProof(deck.string(), {}), Proof::unknown);
    EXPECT_TRUE(Policy::trackedPrivatePaths(deck.string(), {}).empty());
    EXPECT_EQ(Policy::privateExclusionProof(
                  deck.string(), {".dudodozo/sent/r-0123abcd-4567-89ab-cdef-0123456789ab"}),
              Proof::unknown);
    auto plain = temp_ / "plain";
    std::filesystem::create_directories(plain);
    EXPECT_EQ(Policy::privateExclusionProof(plain.string(), {"feedback/open.md"}), Proof::unknown);
}

TEST_F(ExclusionProofTest, MissingWorkLineIsUnknown) {
    auto deck = deckWithExclusions();
    replaceInExclude(deck, "/.dudodozo-tombstones/\n", "");
    EXPECT_EQ(Policy::privateExclusionProof(deck.string(), {".dudodozo/feedback.json"}),
              Proof::unknown);
}

TEST_F(ExclusionProofTest, AnyExclamationMarkGivesUpButOnlyRuleLinesNegate) {
    auto deck = deckWithExclusions();
    replaceInExclude(deck, "# corvantis", "# careful! corvantis");
    EXPECT_EQ(Policy::privateExclusionProof(deck.string(), {".dudodozo/feedback.json"}),
              Proof::unknown);
    EXPECT_EQ(Policy::privateRuleNegation(deck.string(), {".dudodozo/feedback.json"}),
              Policy::PrivateRuleNegation{});

    replaceInExclude(deck, "# careful! corvantis", "!/.dudodozo/x\n# corvantis");
    auto negation = Policy::privateRuleNegation(deck.string(), {".dudodozo/feedback.json"});
    EXPECT_FALSE(negation.gitignore);
    EXPECT_EQ(negation.exclude, ".git/info/exclude");
}

TEST_F(ExclusionProofTest, NegatingGitignoreOnTheWay) {
    auto deck = deckWithExclusions();
    writeText(deck / ".gitignore", "!/.dudodozo/feedback.json\n");
    EXPECT_EQ(Policy::privateExclusionProof(deck.string(), {".dudodozo/feedback.json"}),
              Proof::unknown);
    auto negation = Policy::privateRuleNegation(deck.string(), {".dudodozo/feedback.json"});
    EXPECT_TRUE(negation.gitignore);
    EXPECT_FALSE(negation.exclude);
    EXPECT_TRUE(negation.any());
}

TEST_F(ExclusionProofTest, LinkedGitignoreIsUnknown) {
    auto deck = deckWithExclusions();
    writeText(temp_ / "ignore", "*.tmp\n");
    std::filesystem::create_directories(deck / ".dudodozo");
    ASSERT_EQ(::symlink((temp_ / "ignore").c_str(), (deck / ".dudodozo" / ".gitignore").c_str()),
              0);
    EXPECT_EQ(Policy::privateExclusionProof(deck.string(), {".dudodozo/feedback.json"}),
              Proof::unknown);
    // A plain .gitignore without "!" on the way is fine.
    std::filesystem::remove(deck / ".dudodozo" / ".gitignore");
    writeText(deck / ".dudodozo" / ".gitignore", "*.tmp\n");
    EXPECT_EQ(Policy::privateExclusionProof(deck.string(), {".dudodozo/feedback.json"}),
              Proof::excluded);
}

TEST_F(ExclusionProofTest, TrackedInAnyCaseIsTracked) {
    auto deck = deckWithExclusions();
    writeText(deck / "Feedback" / "Open.md", "tracked");
    git(deck, {"add", "-f", "Feedback/Open.md"});
    EXPECT_EQ(Policy::privateExclusionProof(deck.string(), {"feedback/open.md"}), Proof::tracked);
    EXPECT_EQ(Policy::trackedPrivatePaths(
                  deck.string(), {"feedback/open.md", "feedback/done.md", "feedback/open.md"}),
              Words{"feedback/open.md"});
}

TEST(DeckGitMissingWords, KeptPrivateWordsNameTheFiles) {
    EXPECT_EQ(DeckGitKeptPrivateWords::refusal(false, {"a.json", "b.json", "c.md"}, false),
              "Feedback not saved: this deck\u2019s own Git keeps a.json, b.json and c.md, so your "
              "Feedback would go into its history. Your words stay here. Ask whoever keeps the "
              "deck\u2019s Git to stop it keeping those files (git rm --cached), or choose File "
              "\u203a Save a Copy\u2026 and work in the copy.");
    EXPECT_EQ(DeckGitKeptPrivateWords::refusal(true, {".dudodozo/private-marks.json"}, true),
              "Private marks not saved: this deck\u2019s own Git keeps "
              ".dudodozo/private-marks.json, so your marks would go into its history. To keep "
              "marks, choose File \u203a Save a Copy\u2026 and draw in the copy.");
    auto none = DeckGitKeptPrivateWords::refusal(false, {}, false);
    EXPECT_NE(none.find("keeps a private file, so"), std::string::npos);
    EXPECT_NE(none.find("stop it keeping that file"), std::string::npos);
}

TEST(DeckGitMissingWords, NegationAndMissingGitWords) {
    Policy::PrivateRuleNegation none;
    EXPECT_FALSE(DeckGitMissingWords::negatedFiles(none));
    EXPECT_EQ(DeckGitMissingWords::negationSentence(none), "");
    Policy::PrivateRuleNegation both{true, ".git/info/exclude"};
    EXPECT_EQ(DeckGitMissingWords::negatedFiles(both),
              "its .gitignore files and in .git/info/exclude");
    Policy::PrivateRuleNegation excludeOnly{false, "/r/.git/info/exclude"};
    EXPECT_EQ(DeckGitMissingWords::negationSentence(excludeOnly),
              " Or ask whoever keeps the deck\u2019s Git to check the \u201c!\u201d lines in "
              "/r/.git/info/exclude.");

    ASSERT_TRUE(platform::UserDefaults::standard().remove(
        std::string(DeckGitMissingWords::noInstallsChoiceKey)));
    EXPECT_EQ(
        DeckGitMissingWords::privateRefusal(false, Policy::PrivateRuleNegation{true, {}}),
        "Feedback not saved: Git is not on this computer, and this deck\u2019s Git rules need "
        "it to show that Feedback stays out of its history. Your words stay here. Settings "
        "\u203a General shows how to set up Git. Or ask whoever keeps the deck\u2019s Git to "
        "check the \u201c!\u201d lines in its .gitignore files.");
    ASSERT_TRUE(platform::UserDefaults::standard().setBool(
        std::string(DeckGitMissingWords::noInstallsChoiceKey), true));
    EXPECT_EQ(DeckGitMissingWords::privateRefusal(true, none),
              "Private marks not saved: Git is not on this computer, and this deck\u2019s Git "
              "rules need it to show that your marks stay out of its history. You chose \u201cI "
              "can\u2019t install apps on this computer\u201d: whoever manages this computer can "
              "set up Git by installing git from your system\u2019s packages.");
    ASSERT_TRUE(platform::UserDefaults::standard().remove(
        std::string(DeckGitMissingWords::noInstallsChoiceKey)));

    EXPECT_EQ(DeckGitRuleTakesPrivateWords::refusal(true, "its .gitignore files"),
              "Private marks not saved: this deck\u2019s Git rules would put your marks into its "
              "history. Ask whoever keeps the deck\u2019s Git to check the \u201c!\u201d lines in "
              "its .gitignore files.");
}

}  // namespace
}  // namespace dudodozo
