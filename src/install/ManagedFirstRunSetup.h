// ManagedFirstRunSetup: the first-run set-up of a new user: the starter deck built from the
// installed toolkit and registered as "starter", and the AI skill file given to the Claude tool.
//
// The starter set-up survives interruption: before it changes the deck folder it writes an
// incomplete marker there, and only a run that reaches its end removes it; a later run that finds
// the marker does the whole set-up again. Without force it never takes over a registry entry or a
// folder that is not its own. The skill install never overwrites a skill file someone else wrote,
// and publishes its file so that a concurrent change is detected and left alone, undone or
// reported.
//
// Called on the main thread; everything runs synchronously on the caller's thread. The settable
// hooks (newDeckRefusal, git) are set at launch, before any set-up runs.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace dudodozo {

// The step a set-up failure belongs to; the raw values are the case names.
enum class ManagedSetupOperation { starter, registry, claudeSkill, decksDrive };

std::string toString(ManagedSetupOperation operation);
std::optional<ManagedSetupOperation> parseManagedSetupOperation(std::string_view raw);

struct ManagedSetupFailure {
    ManagedSetupOperation operation;
    std::string member;  // the path or name the step was working on; may be empty
    std::string detail;

    // "<operation> <member, or setup when empty>: <detail>".
    std::string description() const;
    bool operator==(const ManagedSetupFailure&) const = default;
};

using ManagedSetupResult = std::expected<void, ManagedSetupFailure>;

struct ManagedFirstRunSetup {
    static constexpr const char* incompleteStarterMarker = ".dudodozo-managed-setup-incomplete";
    static constexpr const char* kMacAgentInstructions = "profile-docs/mac/AGENTS.md";

    // Asked whether new decks may be made under a folder: a refusal text, or nothing. Refuses
    // nothing until the launch installs the deck-volume test.
    using NewDeckRefusal = std::function<std::optional<std::string>(const std::string& folder)>;
    static NewDeckRefusal& newDeckRefusal();

    // The git services the starter deck's first check-in uses: the deck git service's by default;
    // a test may replace them.
    struct Git {
        // The git executable that runs without an install prompt, or nothing.
        std::function<std::optional<std::string>()> promptFreeExecutable;
        // Runs git with the isolated environment in a folder until it ends or the deadline
        // passes: its exit status, or nothing when it did not start or was stopped.
        std::function<std::optional<int>(
            const std::string& executable, const std::vector<std::string>& arguments,
            const std::string& directory, platform::Clock::MonotonicInstant deadline)>
            run;
        // Writes the repository-local exclusions of the deck's private files.
        std::function<bool(const std::string& deckPath)> ensurePrivateGitExclusions;
    };
    static Git& git();

    // Sets up or repairs the starter deck decksRoot/starter from the toolkit root kit, and its
    // "starter" registry entry. shippedMarks, when given, adds the example marks to a deck made
    // for the application's own deck service. On failure the ManagedSetupFailure of the step that
    // failed; what was done stays, the incomplete marker included.
    static ManagedSetupResult installStarter(
        const std::string& kit, const std::string& decksRoot, const std::string& registryURL,
        bool force, const std::string& agentInstructionsRelativePath = "AGENTS.md",
        const std::function<void(const std::string&)>& shippedMarks = {});

    // The example-marks installer for a toolkit root: it asks the help-deck restore to add the
    // marks and logs a diagnostic when that fails; it never fails the set-up.
    static std::function<void(const std::string&)> shippedMarks(const std::string& kit);

    // Copies the toolkit's skill file to claudeRoot/skills/dudodozo/SKILL.md when claudeRoot
    // exists. Without nativeSkillSHA256 (first run) an existing file is left alone; with it (the
    // application's own deck service) the "mac" skill must have that digest, and an existing file
    // is replaced only when an earlier release installed it. On failure (claudeSkill, ...).
    static ManagedSetupResult installClaudeSkillIfPresent(
        const std::string& kit, const std::string& claudeRoot,
        const std::optional<std::string>& nativeSkillSHA256);

    // The digest the verified release declares for the "mac" skill, when kit's release record
    // has exactly the given manifest digest.
    static std::optional<std::string> verifiedNativeClaudeSkill(const std::string& kit,
                                                                const std::string& manifestSHA256);

    // Digests of the skill files earlier releases installed, which a newer release may replace.
    // Supplied with the build from the release history; this release history has none yet.
    static std::vector<std::string>& earlierShippedSkillDigests();

    // Writes the registry (pretty, sorted keys) atomically, creating its folder.
    static ManagedSetupResult writeRegistry(const std::map<std::string, std::string>& registry,
                                            const std::string& path);

    // Runs /usr/bin/env with the arguments in folder, output discarded, and waits for it; its
    // outcome is ignored.
    static void bestEffortProcess(const std::vector<std::string>& arguments,
                                  const std::string& folder);
};

}  // namespace dudodozo
