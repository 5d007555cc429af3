// DeckGitPathPolicy: keeps the application's private files (private feedback, sent rounds, the
// feedback archive, the new-slides inbox and the store's operational files) out of a deck's git,
// without touching the deck's own .gitignore and without starting git.
//
// - The vocabulary of private paths: which deck-relative paths are private feedback, which sent
//   round a path belongs to, the exclusion line that keeps a path out of git, the work-file lines
//   that must accompany it, and the witness paths with which the store asks git itself.
// - ensurePrivateGitExclusions appends repository-local exclusion lines to info/exclude of the
//   deck's common git directory: through an exclusive temporary file, a full sync, a rename and a
//   sync of the folder; serialised in the process by a recursive lock and between processes by a
//   lock file; refused when the git directory is reached through a symbolic link or belongs to
//   another user, when a file involved has another hard link, or when a file changed while read.
// - The proof reads the exclude file, the .gitignore files on the way to the private paths and the
//   git index (a strict reader of git's index format) to answer excluded, tracked or unknown.
//
// Every deck-relative path is "/"-separated without a leading "/". Exclusion lines are gitignore
// patterns anchored at the deck root by a leading "/".
//
// Thread safety: every member may be called from any thread. ensurePrivateGitExclusions holds a
// process-wide recursive lock while it runs; the store calls it with its own store lock held, so
// that lock comes first. Everything else only reads files and takes no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Fs.h"

namespace dudodozo {

struct DeckGitPathPolicy {
    static constexpr const char* kExcludeComment =
        "# corvantis private feedback (repository-local)";
    static constexpr std::size_t kExcludeLimit = platform::kMiB;
    static constexpr std::size_t kIndexLimit = 64 * platform::kMiB;

    // ---- Private paths --------------------------------------------------------------------------

    // The base lines (Table 1), the work-file lines, then "/.dudodozo/sent/<round>/" per round in
    // ascending order.
    static std::vector<std::string> privateGitExclusions(const std::set<std::string>& rounds);
    // The six work-file lines: operation records, tombstones, previous copies, staged candidates.
    static const std::vector<std::string>& privateWorkExclusions();
    // "r-<lowercase uuid>" when path lies in .dudodozo/sent/<round>/..., else nothing.
    static std::optional<std::string> privateRoundDirectory(const std::string& path);
    // The six private feedback files, an archived round ("r-<uuid>.json" or "r-<uuid>.2.json" in
    // .dudodozo/feedback-archive/) or any file inside a sent round.
    static bool isPrivateFeedbackPath(const std::string& path);
    // The one exclusion line that keeps this private path out of git, or nothing.
    static std::optional<std::string> privateExclusionLine(const std::string& path);
    // The work-file lines that must accompany the path's own line.
    static std::vector<std::string> privateWorkLines(const std::string& path);
    // Sample paths shaped like the store's work files (zero UUIDs and digests), sorted, distinct.
    static std::vector<std::string> privateWorkWitnesses(const std::vector<std::string>& paths);

    // ---- Writing the exclusions -----------------------------------------------------------------

    // Makes sure info/exclude of the deck's common git directory holds every exclusion line for
    // the rounds on disk and those that additionalPrivatePaths name.
    // True when the lines are in place, or nothing had to be done (mayWrite false for the deck,
    // local-undo-only mode, no .git entry). False when they could not be confirmed or written;
    // the exclude file is then unchanged (or replaced whole, when only the final folder sync
    // failed).
    static bool ensurePrivateGitExclusions(
        const std::string& deckPath, const std::vector<std::string>& additionalPrivatePaths = {});

    // Whether exclusions may be written for a deck; initially true for every deck. The
    // application replaces it at launch with the deck-volume save check.
    static bool mayWrite(const std::string& deckPath);
    static void setMayWrite(std::function<bool(const std::string&)> predicate);

    // ---- Reading git metadata -------------------------------------------------------------------

    // The whole bytes of a regular file owned by this process's real user, with exactly one hard
    // link and at most maximum bytes, proven unchanged while read (a final link is refused).
    // Nothing on any failure.
    static std::optional<platform::Bytes> stableRegularBytes(const std::string& path,
                                                             std::size_t maximum);
    // now is a regular file that agrees with before in device, inode, size and both times.
    static bool sameStableRegularStat(const platform::fs::FileStatus& before,
                                      const platform::fs::FileStatus& now);

    struct GitDirectories {
        std::string git;
        std::string common;
    };
    // The git directory (root/.git, or where a "gitdir: " file points) and the common git
    // directory (where its commondir points, else the same); both must be free of symbolic
    // links. root must be standardised. Nothing when they cannot be resolved with certainty.
    static std::optional<GitDirectories> gitDirectories(const std::string& root);

    // The path names in a git index file ("DIRC", versions 2 to 4). An empty list when the file
    // does not exist or has no entries; nothing when the reader cannot tell (a file it cannot
    // read with certainty, a sparse or skip-worktree entry, a required extension).
    static std::optional<std::vector<std::string>> indexNames(const std::string& path,
                                                              std::size_t maximum = kIndexLimit);

    // ---- The proof ------------------------------------------------------------------------------

    enum class PrivateExclusionProof { excluded, tracked, unknown };

    struct PrivateRuleNegation {
        // A .gitignore in one of the rule folders holds a line beginning with "!".
        bool gitignore = false;
        // The exclude file holds such a line: ".git/info/exclude" for the deck's own .git
        // folder, else the absolute path of the common git directory + "/info/exclude".
        std::optional<std::string> exclude;

        bool any() const { return gitignore || exclude.has_value(); }
        bool operator==(const PrivateRuleNegation&) const = default;
    };

    // excluded: the exclude file holds every needed line, no "!" in it or in the .gitignore files
    // on the way, and the index tracks none of the paths; tracked: the index holds one of them
    // (compared in lower case); unknown otherwise.
    static PrivateExclusionProof privateExclusionProof(
        const std::string& deckPath, const std::vector<std::string>& privatePaths);
    // The given paths that the index holds (compared in lower case), sorted, distinct.
    static std::vector<std::string> trackedPrivatePaths(
        const std::string& deckPath, const std::vector<std::string>& privatePaths);
    static PrivateRuleNegation privateRuleNegation(const std::string& deckPath,
                                                   const std::vector<std::string>& privatePaths);
    // The deck root ("") and every proper ancestor folder of every path.
    static std::set<std::string> ruleFolders(const std::vector<std::string>& paths);

    // The deck path lexically standardised: "." and ".." folded, no trailing "/".
    static std::string standardizedPath(const std::string& path);

    // ---- Deck material --------------------------------------------------------------------------

    // The extensions of deck material, compared in lower case: html, md, js, json, css, py.
    static const std::vector<std::string>& deckMaterialExtensions();
    // The 21 patterns (anchored at both ends) of the store's own working files.
    static const std::vector<std::string>& operationalDeckMaterialPatterns();
    // A file the store creates and removes as it works; never deck material.
    static bool isOperationalDeckMaterial(const std::string& path);
    // Not operational, and ".gitignore", anything under "assets/", or a path whose text after its
    // last "." (which must not be its first character) is a material extension.
    static bool isDeckMaterial(const std::string& path);
    // An untracked file that an automatic check-in takes along: not operational, and the
    // selected source, "deck.config.json", "deck-langs.json", "hidden-slides.js", "review.md", a
    // presenter-notes file, or a picture under "assets/" whose folders are named and not hidden.
    static bool isAutoCheckInUntrackedMaterial(const std::string& path,
                                               const std::string& selectedSource);

    // ---- Status questions -----------------------------------------------------------------------
    // Each reads git's porcelain v1 status, NUL-separated ("-z") or one record per line. None
    // fails: a record it cannot read counts as a change.

    // Some deck material changed (renames count when either path is material).
    static bool hasDeckMaterialChanges(const std::string& status);
    // Something worth a check-in changed: any tracked path that is not operational, or untracked
    // deck material.
    static bool hasCheckinWorthyChanges(const std::string& status);
    // Strictly reads the NUL form: true for anything unexpected (a conflict, an unknown status
    // pair, an unsafe path, a selected source that is not a plain file name), otherwise whether
    // material changed, untracked files counting only when automatic check-in takes them.
    static bool hasAITurnBaselineChanges(const std::string& status,
                                         const std::string& selectedSource);
};

}  // namespace dudodozo
