// DudodozoGitIsolation: how the application runs git against a deck that somebody else may have
// set up, so that git can never start another program on the repository's say.
//
// Three layers, all static:
// - Isolation settings: the fixed "-c" settings placed after the executable of every git
//   command (no hooks, no signing, no background maintenance, no file-system monitor), the
//   scrubbed child environment, and the rewriting of an argument list (hook silencers for hooks
//   that the user's own settings define, "--ignore-submodules=all" for the status and diff family).
// - The deck verdict: before git reads a deck's own configuration, the deck's local settings are
//   checked against a short list of harmless keys, and its tree, attribute files and index are
//   checked for nested repositories, gitlinks and filters. Verdicts are cached per deck root
//   while the files they rest on keep their identity.
// - The runner: git started directly in its own process group with an explicit environment,
//   fed and drained within byte limits, and stopped as a group at a deadline; a deck root whose
//   git timed out cools down for the length of that time-out.
//
// Thread safety: every member may be called from any thread. The caches and the cool-down table
// are guarded by their own locks, which are never held while git runs or files are examined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Bytes.h"
#include "platform/ChildExchange.h"
#include "platform/Clock.h"

namespace dudodozo {

struct DudodozoGitIsolation {
    using Bytes = platform::Bytes;
    using Deadline = platform::Clock::MonotonicInstant;
    using Environment = std::map<std::string, std::string>;

    // ---- Runner ---------------------------------------------------------------------------------

    // The outcome of one git child: outputs (standard output first, then standard error, when
    // captured), the raw wait status, and whether it timed out, overflowed or ended normally.
    using Collected = platform::ChildExchange;

    // Runs a listing in a deck: the git words and a byte limit for standard output in; the exit
    // code and the captured standard output out, or nothing when the child did not end normally.
    using Listing = std::function<std::optional<std::pair<std::int32_t, Bytes>>(
        const std::vector<std::string>& words, std::size_t limit)>;

    static constexpr std::size_t kStandardErrorLimit = 4 * platform::kMiB;
    static constexpr std::size_t kRunOutputLimit = 16 * platform::kMiB;

    // Starts arguments (the first is the absolute executable) in directory after passing them
    // through managed(arguments, directory), with the environment plus DUDODOZO_GIT_HOOK_OFF=false
    // (entries sorted by name), and collects it: standard output up to outputLimit and standard
    // error up to 4 MiB when captureOutput, input fed when given (else /dev/null).
    // On success the Collected. Nothing when the child could not be started (empty or relative
    // executable, a NUL byte in the folder, an argument or the environment, a spawn failure);
    // then no descriptor is left open.
    static std::optional<Collected> spawn(const std::vector<std::string>& arguments,
                                          const std::string& directory,
                                          const Environment& environment,
                                          const std::optional<Bytes>& input, bool captureOutput,
                                          std::size_t outputLimit, Deadline deadline);
    // The same with environment(current process environment).
    static std::optional<Collected> spawn(const std::vector<std::string>& arguments,
                                          const std::string& directory,
                                          const std::optional<Bytes>& input, bool captureOutput,
                                          std::size_t outputLimit, Deadline deadline);

    // Runs the exchange with a child the caller started: see platform::collectChild. Takes
    // ownership of inputDescriptor; the output descriptors stay the caller's.
    static Collected collect(int pid, const std::vector<int>& outputs,
                             const std::vector<std::size_t>& limits, const Bytes& input,
                             int inputDescriptor, Deadline deadline);

    // Runs executable, configuration and arguments in directory without capturing output. When
    // the arguments read the deck's settings (readsDeckConfig), the deck verdict must be
    // admitted first, else nothing is started.
    // On success the exit code of a child that ended normally and completely. Nothing otherwise
    // (refused deck, deadline already passed, not started, signal, time-out).
    static std::optional<std::int32_t> run(const std::string& executable,
                                           const std::vector<std::string>& arguments,
                                           const std::string& directory, Deadline deadline);
    // The same with a command prefix (an executable followed by fixed words).
    static std::optional<std::int32_t> run(const std::vector<std::string>& prefix,
                                           const std::vector<std::string>& arguments,
                                           const std::string& directory, Deadline deadline);

    // A listing closure: runs prefix, configuration and the listing words in directory, capturing
    // standard output within the given limit; answers the exit code (non-zero included) with the
    // output when the child ended normally and completely, else nothing.
    static Listing listing(const std::vector<std::string>& prefix, const std::string& directory,
                           Deadline deadline);

    // Cool-down per deck root. True while the key's cool-down lasts; an expired entry is removed.
    static bool coolingDown(const std::string& key);
    // Leaves the key alone for the given seconds from now. Past 255 entries, expired ones are
    // dropped first.
    static void noteTimedOut(const std::string& key, double seconds);
    // Empties the cool-down table, and tells its size; for tests.
    static void resetCoolDownsForTesting();
    static std::size_t coolDownEntriesForTesting();

    // ---- Isolation settings ---------------------------------------------------------------------

    // The nine "-c" pairs placed after the executable of every isolated git command.
    static const std::vector<std::string>& configuration();
    // Its last three pairs: no file-system monitor, no automatic gc or maintenance.
    static const std::vector<std::string>& noBackgroundWork();
    static constexpr std::string_view hookOffVariable = "DUDODOZO_GIT_HOOK_OFF";
    static constexpr std::string_view committerEmail = "corvantis@localhost";

    // The environment for git and the toolkit's children: no "GIT_" variable except
    // GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM and GIT_CONFIG_NOSYSTEM, no "DUDODOZO_TESTING_"
    // variable, GIT_TERMINAL_PROMPT=0, and DUDODOZO_GIT set to the git found ("none" in
    // local-undo-only mode; removed when none is found).
    static Environment environment(Environment base);

    // The command prefix (the executable, or an "/env" launcher and its program), then the hook
    // silencers for root, then the remaining words with ignoringSubmodules applied.
    static std::vector<std::string> managed(const std::vector<std::string>& arguments,
                                            const std::string& root);
    // The words that switch off each user hook last seen for root.
    static std::vector<std::string> hookSilencers(const std::string& root);
    // "--ignore-submodules=all" right after a status or diff family subcommand.
    static std::vector<std::string> ignoringSubmodules(const std::vector<std::string>& words);
    // Whether the command reads the deck's own settings: it has a subcommand and it is not init.
    static bool readsDeckConfig(const std::vector<std::string>& words);

    // ---- Deck verdict ---------------------------------------------------------------------------

    enum class Refusal { settings, nestedRepository, tooLarge, filter };
    static std::string_view message(Refusal refusal);
    static std::string_view deckSettingsRefusedMessage() { return message(Refusal::settings); }

    struct DeckConfigVerdict {
        enum class Kind { refused, admitted, unreadable };
        Kind kind = Kind::unreadable;
        Refusal reason = Refusal::settings;  // meaningful only when refused

        static DeckConfigVerdict refused(Refusal refusal) { return {Kind::refused, refusal}; }
        static DeckConfigVerdict admitted() { return {Kind::admitted, Refusal::settings}; }
        static DeckConfigVerdict unreadable() { return {Kind::unreadable, Refusal::settings}; }
        std::optional<Refusal> refusal() const {
            return kind == Kind::refused ? std::optional(reason) : std::nullopt;
        }
        bool operator==(const DeckConfigVerdict& other) const {
            return kind == other.kind && (kind != Kind::refused || reason == other.reason);
        }
    };

    // The marker for "no descriptor: work with paths under root".
    static constexpr int kNoDirectory = -2;

    static const std::vector<std::string>& deckConfigListing();
    static constexpr std::size_t kDeckConfigListingLimit = platform::kMiB;

    // The full verdict: the settings verdict, then, when admitted, the nested-repository verdict.
    static DeckConfigVerdict deckConfigVerdict(const std::string& root, int directory,
                                               const Listing& list);
    // The settings half, cached per root while .git, .git/config and the user's settings files
    // keep their identity.
    static DeckConfigVerdict settingsVerdict(const std::string& root, int directory,
                                             const Listing& list);
    // Judges one settings listing ("config --list --show-scope --name-only -z").
    static DeckConfigVerdict deckConfigVerdict(std::int32_t status, const Bytes& output);
    static bool admitsDeckConfigKey(std::string_view key);
    // The distinct hook names that settings outside the deck define, sorted.
    static std::vector<std::string> userHookNames(const Bytes& listing);
    // The stamps on which a cached settings verdict rests (see the design of the cache).
    static std::optional<std::vector<std::int64_t>> deckConfigStamp(const std::string& root,
                                                                    int directory);
    static std::vector<std::int64_t> userConfigStamp();

    // ---- Nested repositories --------------------------------------------------------------------

    static constexpr std::size_t kTreeEntryLimit = 100000;
    static constexpr std::size_t kAttributeFileLimit = 4 * platform::kMiB;
    static constexpr std::size_t kIndexListingLimit = 256 * platform::kMiB;

    // Attribute file outcome: absent, asks for a filter, unreadable, or clean with its stamp
    // (empty when it changed too recently to be remembered).
    struct AttributesRead {
        enum class Kind { absent, filter, unreadable, clean };
        Kind kind = Kind::absent;
        std::vector<std::int64_t> stamp;
        bool operator==(const AttributesRead&) const = default;
    };

    // The nested half: the tree walk, the info attributes and the index's gitlinks.
    static DeckConfigVerdict nestedVerdict(const std::string& root, int directory,
                                           const Listing& list);
    // The walk alone (nested repositories, entry count, attribute filters).
    static DeckConfigVerdict treeVerdict(const std::string& root, int directory);
    // Reads one attribute file relative to directory (or AT_FDCWD for an absolute path).
    static AttributesRead readAttributes(int directory, const std::string& path,
                                         const std::optional<std::vector<std::int64_t>>& known,
                                         std::int64_t settled, bool followLinks);
    static bool attributesNameFilter(const Bytes& content);
    static std::optional<std::vector<std::int64_t>> indexStamp(const std::string& root,
                                                               int directory);
    // Whether an "ls-files -s -z" listing holds a gitlink; nothing when it is malformed.
    static std::optional<bool> indexHoldsGitlink(const Bytes& listing);

    // Empties every verdict cache; for tests.
    static void resetCachesForTesting();
    // Folders listed by tree walks since the last reset; for tests of the walk cache.
    static std::size_t foldersListedForTesting();
};

}  // namespace dudodozo
