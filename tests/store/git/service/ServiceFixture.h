// A deck repository for the deck git service's tests: real git in a temporary folder, the deck
// at its canonical path, helpers to write, commit and inspect.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/FsInspect.h"
#include "store/GitFixture.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitService.h"

namespace dudodozo::testing {

// Two slides, s1 and s2.
inline std::string twoSlideDeck(const std::string& first = "One",
                                const std::string& second = "Two") {
    return "<html><body>\n<section class=\"slide\" data-id=\"s1\"><h1>" + first +
           "</h1></section>\n<section class=\"slide\" data-id=\"s2\"><h1>" + second +
           "</h1></section>\n</body></html>\n";
}

// The value of a result that must not be a failure (the test fails otherwise).
template <class T>
T ok(const std::expected<T, NativeDeckGitService::Failure>& result) {
    EXPECT_TRUE(result.has_value()) << result.error().description();
    return result.value_or(T{});
}

class DeckGitServiceTest : public GitTest {
  protected:
    void SetUp() override {
        GitTest::SetUp();
        NativeDeckGitService::overrideTimeoutForTesting(std::nullopt);
        deck_ = std::filesystem::path(*platform::fs::realPath(makeRepository().string()));
    }
    void TearDown() override {
        NativeDeckGitService::overrideTimeoutForTesting(std::nullopt);
        GitTest::TearDown();
    }

    NativeDeckGitService service() const { return NativeDeckGitService(deck_.string()); }
    NativeDeckGitService::RootIdentity root() const { return *service().captureRoot(); }

    void write(const std::string& rel, const std::string& text) {
        std::filesystem::create_directories((deck_ / rel).parent_path());
        writeText(deck_ / rel, text);
    }
    std::string read(const std::string& rel) { return readText(deck_ / rel); }
    bool exists(const std::string& rel) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(deck_ / rel, ec));
    }
    // Stages everything and commits; answers the new head.
    std::string commitAll(const std::string& message) {
        git(deck_, {"add", "-A"});
        git(deck_, {"commit", "-q", "--allow-empty", "-m", message});
        return head();
    }
    std::string head() {
        std::string text = git(deck_, {"rev-parse", "HEAD"});
        return text.substr(0, text.find('\n'));
    }
    int commitCount() {
        if (gitStatus(deck_, {"rev-parse", "--verify", "-q", "HEAD"}) != 0) return 0;
        return std::stoi(git(deck_, {"rev-list", "--count", "HEAD"}));
    }
    // Runs the service's git through a fake script instead of git.
    void useFakeGit(const std::string& body) {
        DeckGitExecutable::overrideCandidatesForTesting(
            std::vector<std::string>{writeScript("fake-git", body)});
    }

    std::filesystem::path deck_;
};

}  // namespace dudodozo::testing
