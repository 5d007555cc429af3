// Fixtures of the coordinator's deck-write suites: a small deck (deck.html with slides s1 and s2,
// deck-langs.json with English notes, its own copy of the toolkit's runtime), optionally a git
// repository with automatic check-in, the profile and sync state outside the deck, git pointed at
// an empty global settings file, and an engine whose log lines the test can read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "platform/Process.h"
#include "store/DeckRuntimeFixture.h"
#include "support/TempDir.h"

namespace dudodozo::testing {

inline const char* kEnglishTable =
    R"({"en": {"label": "English", "file": "presenter-notes-EN.md", "fields": []}})";

inline std::string englishNotes() {
    return "# Presenter notes (EN)\n\n### First\n<!-- id: s1 -->\nHello s1.\n\n"
           "### Second\n<!-- id: s2 -->\nHello s2.\n";
}

// The section of a fixture deck's slide, as deckWithSlides writes it, with another heading.
inline std::string slideSection(const std::string& id, const std::string& heading, int number) {
    return "<section class=\"slide\" data-id=\"" + id + "\"><h1>" + heading +
           "</h1><div class=\"foot\">Talk <span>" + std::to_string(number) +
           "</span></div></section>";
}

class CoordinatorDeckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeText(temp_ / "gitconfig", "");
        env_.push_back(
            std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", (temp_ / "gitconfig").string()));
        env_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        env_.push_back(std::make_unique<ScopedEnv>("DUDODOZO_PROFILE_STATE_ROOT",
                                                   (temp_ / "profile").string()));
        env_.push_back(
            std::make_unique<ScopedEnv>("DUDODOZO_SYNC_STATE_ROOT", (temp_ / "sync").string()));
        std::filesystem::create_directories(temp_ / "kit/template");
        writeText(temp_ / "kit/template/deck-runtime.js", deckRuntimeText());
    }

    // The fixture deck in a new folder; with git, a repository holding it in one commit.
    std::filesystem::path makeDeck(bool withGit, const std::string& name = "deck") {
        auto deck = temp_ / name;
        std::filesystem::create_directories(deck);
        writeText(deck / "deck.html", deckWithSlides({"s1", "s2"}));
        writeText(deck / "deck-langs.json", kEnglishTable);
        writeText(deck / "presenter-notes-EN.md", englishNotes());
        writeText(deck / "deck-runtime.js", deckRuntimeText());
        if (withGit) {
            git(deck, {"init", "-q", "-b", "main"});
            git(deck, {"add", "-A"});
            git(deck, {"commit", "-q", "-m", "start"});
        }
        return deck;
    }

    // Runs git in the folder; fails the test when git does not exit 0.
    std::string git(const std::filesystem::path& folder, const std::vector<std::string>& words) {
        platform::ProcessOptions options;
        options.arguments = {"/usr/bin/git", "-c", "user.name=Test", "-c",
                             "user.email=test@example.com"};
        options.arguments.insert(options.arguments.end(), words.begin(), words.end());
        options.workingDirectory = folder.string();
        auto result = platform::Process::run(options);
        EXPECT_TRUE(result && result->status.success())
            << "git " << words.front() << ": "
            << (result ? platform::toString(result->error.bytes) : std::string("not run"));
        return result ? platform::toString(result->output.bytes) : std::string();
    }

    CoordinatorCore::Engine& engine() {
        if (!engine_) {
            const std::string kit = (temp_ / "kit").string();
            engine_ = std::make_unique<CoordinatorCore::Engine>(CoordinatorCore::Engine::Options{
                .kitRoot = [kit] { return kit; },
                .store = store_,
                .log = [this](const std::string& line) { logged_.push_back(line); }});
        }
        return *engine_;
    }

    // A page write of the loaded deck "deck".
    CoordinatorResponse write(const std::filesystem::path& deck, const std::string& operation,
                              const platform::Json& body) {
        return writeBody(deck, operation, *platform::writeJson(body));
    }
    CoordinatorResponse writeBody(const std::filesystem::path& deck, const std::string& operation,
                                  const std::string& bodyJSON) {
        return engine().write({.deckPath = deck.string(),
                               .rawOperation = "/deck/" + operation,
                               .bodyJSON = bodyJSON,
                               .client = "page-1",
                               .claimedSlug = "deck",
                               .loadedSlug = std::string("deck")});
    }

    // The current section token of a slide of the deck file.
    std::string tokenOf(const std::filesystem::path& deck, const std::string& id) {
        auto context = loadDeckRuntime();
        auto tokens = context->callJSON("Dudodozo.tokensOf", {readText(deck / "deck.html")});
        return tokens ? tokens->value(id, std::string()) : std::string();
    }

    using Json = platform::Json;

    TempDir temp_{"coord"};
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::shared_ptr<CoordinatorWriteStore> store_;  // production when left empty
    std::unique_ptr<CoordinatorCore::Engine> engine_;
    std::vector<std::string> logged_;
};

}  // namespace dudodozo::testing
