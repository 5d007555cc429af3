// DudodozoHistoryMode: whether this installation keeps git-backed history or local undo only, and
// DeckGitExecutable: the git program the application runs, if any.
//
// The mode is read once per process from the key "DudodozoHistoryMode" of the application
// bundle's info dictionary and never changes afterwards. In local-undo-only mode the application
// never starts git for a deck.
//
// Git is looked for at "/usr/bin/git", then "/usr/local/bin/git"; a candidate counts only when it
// resolves (links followed) to a regular file this process may execute, and the resolved path is
// what callers run.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace dudodozo {

class DudodozoHistoryMode {
  public:
    enum class Kind { dudodozoCurrent, localUndoOnly };

    static constexpr std::string_view infoKey = "DudodozoHistoryMode";
    // The DUDODOZO_GIT value that child processes receive in local-undo-only mode.
    static constexpr std::string_view pythonNoGit = "none";
    static constexpr std::string_view refusalCode = "undo-only";
    static constexpr std::string_view refusalDetail =
        "Undo and Redo keep this deck\u2019s recent changes here. This app does not use Git, so "
        "there are no Git versions or check-ins.";

    constexpr DudodozoHistoryMode(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    bool operator==(const DudodozoHistoryMode&) const = default;

    // "dudodozoCurrent" or "localUndoOnly".
    std::string_view rawValue() const;
    // The exact raw values only; anything else gives nothing.
    static std::optional<DudodozoHistoryMode> fromRawValue(std::string_view raw);
    // An absent value gives full history; a string "dudodozoCurrent" gives full history; any
    // other value (another string, a number, a boolean) gives local undo only.
    static DudodozoHistoryMode resolve(const std::optional<platform::Json>& value);

    // The mode of this installation, resolved on first use from the main bundle's info
    // dictionary (a bundle that cannot be read counts as an absent key).
    static DudodozoHistoryMode current();
    static bool undoOnly() { return current().kind() == Kind::localUndoOnly; }

    // Replaces what current() answers until called again with nullopt; for tests, which need
    // both modes in one process.
    static void overrideCurrentForTesting(std::optional<DudodozoHistoryMode> mode);

    // The environment for the AI agents' child processes: drops every "DUDODOZO_TESTING_"
    // variable and, in local-undo-only mode, sets GIT_OPTIONAL_LOCKS to "0".
    static std::map<std::string, std::string> agentEnvironment(
        std::map<std::string, std::string> environment);

  private:
    Kind kind_;
};

struct DeckGitExecutable {
    // "/usr/bin/git", then "/usr/local/bin/git".
    static std::vector<std::string> releaseCandidates();

    // The git executable to run: nothing in local-undo-only mode, else directBinary(). Searched at
    // every call; nothing is cached.
    static std::optional<std::string> promptFree();
    // The search itself, whatever the mode.
    static std::optional<std::string> directBinary();
    // The first candidate that is absolute, free of NUL characters, resolves to a canonical path
    // and there is a regular file (examined without following a link) that this process may
    // execute; that resolved path, or nothing.
    static std::optional<std::string> resolveCandidates(const std::vector<std::string>& candidates);

    // Replaces the candidate list of directBinary() until called again with nullopt; the seam
    // through which tests run a fake git.
    static void overrideCandidatesForTesting(std::optional<std::vector<std::string>> candidates);
};

}  // namespace dudodozo
