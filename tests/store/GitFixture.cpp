#include "store/GitFixture.h"

#include <sys/stat.h>

#include <sstream>

#include "platform/Process.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo::testing {

void GitTest::SetUp() {
    writeText(temp_ / "gitconfig", "");
    globalConfig_ =
        std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", (temp_ / "gitconfig").string());
    noSystem_ = std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1");
    DudodozoGitIsolation::resetCachesForTesting();
    DudodozoGitIsolation::resetCoolDownsForTesting();
}

void GitTest::TearDown() {
    DudodozoHistoryMode::overrideCurrentForTesting(std::nullopt);
    DeckGitExecutable::overrideCandidatesForTesting(std::nullopt);
    DeckGitPathPolicy::setMayWrite([](const std::string&) { return true; });
    DudodozoGitIsolation::resetCachesForTesting();
    DudodozoGitIsolation::resetCoolDownsForTesting();
}

namespace {

platform::ProcessResult runGit(const std::filesystem::path& folder,
                               const std::vector<std::string>& words) {
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/git", "-c", "user.name=Test", "-c",
                         "user.email=test@example.com"};
    options.arguments.insert(options.arguments.end(), words.begin(), words.end());
    options.workingDirectory = folder.string();
    auto result = platform::Process::run(options);
    EXPECT_TRUE(result.has_value());
    return result.value_or(platform::ProcessResult{});
}

}  // namespace

std::string GitTest::git(const std::filesystem::path& folder,
                         const std::vector<std::string>& words) {
    auto result = runGit(folder, words);
    EXPECT_TRUE(result.status.success())
        << "git " << words.front() << ": " << platform::toString(result.error.bytes);
    return platform::toString(result.output.bytes);
}

int GitTest::gitStatus(const std::filesystem::path& folder, const std::vector<std::string>& words) {
    return runGit(folder, words).status.code;
}

std::filesystem::path GitTest::makeRepository(const std::string& name) {
    auto folder = temp_ / name;
    std::filesystem::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    return folder;
}

std::string GitTest::writeScript(const std::string& name, const std::string& body) {
    auto path = temp_ / name;
    writeText(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

}  // namespace dudodozo::testing
