// FileStoreGit: the one runner through which the deck store runs git for itself (reading HEAD
// and the index, staging and committing exact paths, asking what git ignores, reading the deck's
// own settings), and the deck's git-use switch in deck.config.json.
//
// The runner starts git directly in its own process group with the isolation settings, the
// scrubbed environment, no terminal, a 30-second deadline and a byte limit on what it reads
// back. With a root authority git starts in the very folder the authority's descriptor holds,
// and the folder must still be the deck folder before and after the run. It refuses to run at
// all when no prompt-free git exists, when git timed out on this deck within the last 30
// seconds, or when the deck's own settings are refused. Every outcome is one status code; the
// runner never throws and keeps no state (the cool-down and the verdict caches are
// DudodozoGitIsolation's).
//
// spawnGit blocks its calling thread until git ends, times out or is given up on (at most about
// 32 seconds). It takes no lock of its own; inside a store transaction the caller holds the store
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// Status codes of a run; 0 to 255 are git's own exit codes.
inline constexpr std::int32_t gitNotRun = -1;         // set-up, signal, overflow, input lost
inline constexpr std::int32_t gitRootChanged = -2;    // the deck folder changed (or none given)
inline constexpr std::int32_t gitTimedOut = -3;       // timed out now or recently
inline constexpr std::int32_t gitConfigRefused = -4;  // the deck's own settings are refused
inline constexpr std::int32_t gitUnavailable = -5;    // no prompt-free git

inline constexpr std::size_t gitOutputLimit = 268'435'456;

// Replaces the 30-second run time-out (and cool-down) until called with nullopt; for tests of
// time-outs, which cannot wait half a minute.
void overrideGitRunTimeoutForTesting(std::optional<double> seconds);

struct GitRun {
    std::int32_t status = gitNotRun;
    platform::Bytes data;  // standard output when captured; empty unless status >= 0
    bool operator==(const GitRun&) const = default;
};

// Runs git with args (without the executable). With an authority the working folder is its
// deck folder and cwd is ignored; without one, cwd. capture asks for standard output (at most
// outputLimit bytes); input is written to git's standard input; checkConfig asks for the
// deck verdict first when the command reads the deck's settings (every command but init).
GitRun spawnGit(const MutationRootAuthority* authority, const std::optional<std::string>& cwd,
                const std::vector<std::string>& args, bool capture,
                const std::optional<platform::Bytes>& input, bool checkConfig,
                std::size_t outputLimit);

// The listing runner handed to the deck verdict: each listing runs through spawnGit without
// the settings check, and its status is left in *lastStatus (the last one wins).
DudodozoGitIsolation::Listing gitListing(const MutationRootAuthority* authority,
                                         const std::string& workingFolder,
                                         std::int32_t* lastStatus);
// The full deck verdict for the authority's deck folder (or workingFolder), through
// gitListing.
DudodozoGitIsolation::DeckConfigVerdict deckGitVerdict(const MutationRootAuthority* authority,
                                                       const std::string& workingFolder,
                                                       std::int32_t* lastStatus = nullptr);

// Whether git use is on for the deck: deck.config.json read through the store's root-bound
// snapshot. Absent: on; unsafe: undecided.
std::optional<bool> gitUseEnabled(const std::string& deckPath,
                                  std::optional<StableRootIdentity> root);
// On (true), off (false) or undecided: the object "git" and its boolean "enabled" (1 and 0
// count as booleans); an absent object or key means on; anything else, a file over 1 MiB or
// one that is not a JSON object is undecided.
std::optional<bool> gitUseEnabled(platform::ByteView configBytes);

}  // namespace dudodozo::FileStore
