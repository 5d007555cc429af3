#include "store/git/DudodozoHistoryMode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/GitFixture.h"

namespace dudodozo {
namespace {

using platform::Json;
using testing::writeText;
using Kind = DudodozoHistoryMode::Kind;

TEST(DudodozoHistoryMode, ResolvesInfoValues) {
    struct Case {
        std::optional<Json> value;
        Kind expected;
    };
    const Case cases[] = {
        {std::nullopt, Kind::dudodozoCurrent},
        {Json("dudodozoCurrent"), Kind::dudodozoCurrent},
        {Json("localUndoOnly"), Kind::localUndoOnly},
        {Json(""), Kind::localUndoOnly},
        {Json("dudodozocurrent"), Kind::localUndoOnly},
        {Json(1), Kind::localUndoOnly},
        {Json(true), Kind::localUndoOnly},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DudodozoHistoryMode::resolve(c.value).kind(), c.expected)
            << (c.value ? c.value->dump() : "absent");
    }
}

TEST(DudodozoHistoryMode, RawValuesAreExact) {
    EXPECT_EQ(DudodozoHistoryMode::fromRawValue("localUndoOnly"),
              DudodozoHistoryMode(Kind::localUndoOnly));
    EXPECT_EQ(DudodozoHistoryMode::fromRawValue("dudodozoCurrent")->rawValue(), "dudodozoCurrent");
    EXPECT_FALSE(DudodozoHistoryMode::fromRawValue("LocalUndoOnly"));
    EXPECT_FALSE(DudodozoHistoryMode::fromRawValue(""));
}

class HistoryModeTest : public testing::GitTest {};

TEST_F(HistoryModeTest, AgentEnvironmentDropsTestingVariablesAndLocksOnlyInUndoOnlyMode) {
    std::map<std::string, std::string> env = {
        {"DUDODOZO_TESTING_X", "1"}, {"PATH", "/bin"}, {"GIT_DIR", "/x"}};
    DudodozoHistoryMode::overrideCurrentForTesting(Kind::dudodozoCurrent);
    auto full = DudodozoHistoryMode::agentEnvironment(env);
    EXPECT_EQ(full, (std::map<std::string, std::string>{{"PATH", "/bin"}, {"GIT_DIR", "/x"}}));

    DudodozoHistoryMode::overrideCurrentForTesting(Kind::localUndoOnly);
    auto undo = DudodozoHistoryMode::agentEnvironment(env);
    EXPECT_EQ(undo.at("GIT_OPTIONAL_LOCKS"), "0");
    EXPECT_FALSE(undo.contains("DUDODOZO_TESTING_X"));
}

TEST_F(HistoryModeTest, CandidatesResolveToExecutableRegularFiles) {
    auto real = writeScript("versions/2.39/git", "exit 0");
    auto link = temp_ / "bin-git";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    auto folder = temp_ / "folder-git";
    std::filesystem::create_directories(folder);
    auto plain = temp_ / "plain-git";
    writeText(plain, "not executable");
    ::chmod(plain.c_str(), 0644);

    // A link resolves to its final target.
    EXPECT_EQ(DeckGitExecutable::resolveCandidates({link.string()}), real);
    // Folders, files without execute permission, relative and missing paths are skipped.
    EXPECT_EQ(DeckGitExecutable::resolveCandidates({folder.string(), plain.string(), "git",
                                                    (temp_ / "missing").string(), link.string()}),
              real);
    EXPECT_FALSE(DeckGitExecutable::resolveCandidates({folder.string(), plain.string(), "git"}));
}

TEST_F(HistoryModeTest, PromptFreeGitIsNoneInUndoOnlyMode) {
    auto script = writeScript("git", "exit 0");
    DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{script});
    DudodozoHistoryMode::overrideCurrentForTesting(Kind::dudodozoCurrent);
    EXPECT_EQ(DeckGitExecutable::promptFree(), script);
    DudodozoHistoryMode::overrideCurrentForTesting(Kind::localUndoOnly);
    EXPECT_FALSE(DeckGitExecutable::promptFree());
    EXPECT_EQ(DeckGitExecutable::directBinary(), script);
}

TEST_F(HistoryModeTest, FindsTheSystemGit) {
    EXPECT_EQ(DeckGitExecutable::releaseCandidates(),
              (std::vector<std::string>{"/usr/bin/git", "/usr/local/bin/git"}));
    EXPECT_EQ(DeckGitExecutable::directBinary(), "/usr/bin/git");
}

}  // namespace
}  // namespace dudodozo
