// Fixtures for tests that run real git in temporary repositories, and fake git scripts.
//
// GitTest points git at an empty global settings file and no system settings, empties the
// isolation caches and cool-downs, and restores the history mode and the git candidates after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace dudodozo::testing {

class GitTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs real git with the words in folder; fails the test when git does not exit 0.
    std::string git(const std::filesystem::path& folder, const std::vector<std::string>& words);
    // Exit code of real git with the words in folder.
    int gitStatus(const std::filesystem::path& folder, const std::vector<std::string>& words);
    // A fresh repository (git init -q -b main) in a new folder under the test's temporary folder.
    std::filesystem::path makeRepository(const std::string& name = "deck");
    // Writes an executable script under the temporary folder and answers its path.
    std::string writeScript(const std::string& name, const std::string& body);

    TempDir temp_{"git"};
    std::unique_ptr<ScopedEnv> globalConfig_;
    std::unique_ptr<ScopedEnv> noSystem_;
};

// The lines of the file.
std::vector<std::string> lines(const std::string& text);

}  // namespace dudodozo::testing
