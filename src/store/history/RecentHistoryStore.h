// RecentHistoryStore: the per-deck recent history of slide-level changes (one slide's section
// replaced, or the slide order changed) with its undo and redo, kept outside the deck in two files
// under the private recent-history root: the journal "<d>.json" and, while a deck write that
// touches the history is under way, the intent "<d>.intent.json" (<d> is the SHA-256 of the deck
// folder's canonical path).
//
// A deck write prepares three candidate journals (deck unchanged, after the write's source phase,
// after its final phase) in the intent file before anything lands; the write's settlement
// installs the candidate of each landed phase, and after a crash recover() installs the candidate
// that fits the deck found on disk. Every file is replaced atomically and durably, so the journal
// and the deck agree across crashes.
//
// An instance is bound to one deck folder and one source file; callers open one per operation and
// run the operations of one deck one at a time (the coordinator's serial queue). The store holds no
// lock and no shared state; it is not copyable. The record types, validators and the deck text
// operations are pure static members, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "store/history/DeckPathContainment.h"

namespace dudodozo {

enum class RecentHistoryStatus { current, recorded, invalidated, pending, failed, disabled };
std::string toString(RecentHistoryStatus status);
std::optional<RecentHistoryStatus> parseRecentHistoryStatus(std::string_view word);

enum class RecentHistoryDirection { undo, redo };
std::string toString(RecentHistoryDirection direction);
std::optional<RecentHistoryDirection> parseRecentHistoryDirection(std::string_view word);

// The store's closed failure vocabulary.
struct RecentHistoryStoreFailure {
    enum class Kind {
        empty,        // carries "undo" or "redo"
        persistence,  // carries the operating system's error text
        privateRootIntersectsDeck,
        unsafePrivateRoot,
        unsafeDeckRoot,
        malformedState,
        oversizedState,
        staleState,
        invalidRequest,
    };
    Kind kind = Kind::malformedState;
    std::string carried;

    // "no-recent-undo", "recent-history-persistence-failed", ...
    std::string code() const;
    std::string description() const;
    bool operator==(const RecentHistoryStoreFailure&) const = default;
};

// What an operation of the store can fail with: its own failure, or (failure absent) an error of
// the operating system or of the JSON encoder, passed on unchanged.
struct RecentHistoryError {
    std::optional<RecentHistoryStoreFailure> failure;
    platform::Error system;

    static RecentHistoryError of(RecentHistoryStoreFailure::Kind kind, std::string carried = {});
    static RecentHistoryError fromSystem(platform::Error error) {
        return {std::nullopt, std::move(error)};
    }
    bool is(RecentHistoryStoreFailure::Kind kind) const { return failure && failure->kind == kind; }
    std::string description() const;
    bool operator==(const RecentHistoryError&) const = default;
};

template <class T>
using RecentHistoryResult = std::expected<T, RecentHistoryError>;

// What pages see of a deck's recent history.
struct RecentHistoryPublicState {
    RecentHistoryStatus status = RecentHistoryStatus::current;
    bool canUndo = false;
    bool canRedo = false;
    std::string revisionID;
    std::optional<std::string> undoTopEntryID;
    std::optional<std::string> redoTopEntryID;
    bool undoFloorTruncated = false;

    // The key/value form handed to pages; absent top-entry ids are left out.
    platform::Json dictionary() const;
    static std::optional<RecentHistoryPublicState> fromJSON(const platform::Json& json);
    bool operator==(const RecentHistoryPublicState&) const = default;
};

// An undo or redo asked for by a page.
struct RecentHistoryTransitionRequest {
    RecentHistoryDirection direction = RecentHistoryDirection::undo;
    std::string revisionID;
    std::string topEntryID;
    std::string mutationID;
    bool operator==(const RecentHistoryTransitionRequest&) const = default;
};

// What the deck must show after a step: one slide's whole section, or a slide order.
struct RecentHistoryTransitionTarget {
    enum class Kind { section, order };
    Kind kind = Kind::section;
    std::string slideID;             // section
    std::string html;                // section
    std::vector<std::string> order;  // order

    static RecentHistoryTransitionTarget section(std::string slideID, std::string html);
    static RecentHistoryTransitionTarget ordered(std::vector<std::string> ids);
    bool operator==(const RecentHistoryTransitionTarget&) const = default;
};

struct RecentHistoryTransitionPlan {
    RecentHistoryDirection direction = RecentHistoryDirection::undo;
    std::string mutationID;
    RecentHistoryTransitionTarget target;
    std::string requestRevisionID;
    std::string requestTopEntryID;
    bool replayed = false;

    std::optional<std::string> slideID() const;
    std::optional<std::string> targetSectionHTML() const;
    std::optional<std::vector<std::string>> targetOrder() const;
    bool operator==(const RecentHistoryTransitionPlan&) const = default;
};

// The caller's handle on a prepared write.
struct RecentHistoryPreparedIntent {
    std::string intentID;
    std::string sourceDeckSHA256;
    std::string finalDeckSHA256;
    std::string sourceCandidateSHA256;
    std::string finalCandidateSHA256;
    RecentHistoryStatus sourceStatus = RecentHistoryStatus::current;
    RecentHistoryStatus finalStatus = RecentHistoryStatus::current;
    std::optional<std::string> transitionSectionHTML;
    bool operator==(const RecentHistoryPreparedIntent&) const = default;
};

class RecentHistoryStore {
  public:
    // ---- Records (their JSON keys are their field names) ---------------------------------------

    static constexpr int schemaVersion = 2;
    static constexpr std::size_t combinedEntryLimit = 32;
    static constexpr std::size_t entryByteLimit = 524288;
    static constexpr std::size_t journalByteLimit = 2 * platform::kMiB;
    static constexpr std::size_t intentByteLimit = 8 * platform::kMiB;
    static constexpr std::size_t replayLimit = 16;

    enum class EntryKind { section, order };

    struct DeckBinding {
        std::string canonicalPathSHA256;
        std::uint64_t rootDevice = 0;
        std::uint64_t rootInode = 0;
        std::string sourceFile;
        bool operator==(const DeckBinding&) const = default;
    };

    struct Entry {
        EntryKind kind = EntryKind::section;
        std::string entryID;
        std::optional<std::string> editSessionID;
        std::optional<std::string> slideID;
        std::optional<std::string> beforeSectionHTML;
        std::optional<std::string> afterSectionHTML;
        std::optional<std::vector<std::string>> beforeOrder;
        std::optional<std::vector<std::string>> afterOrder;
        std::string beforeDeckSHA256;
        std::string afterDeckSHA256;
        bool operator==(const Entry&) const = default;
    };

    struct Replay {
        EntryKind kind = EntryKind::section;
        std::string mutationID;
        RecentHistoryDirection direction = RecentHistoryDirection::undo;
        std::string requestRevisionID;
        std::string requestTopEntryID;
        std::string resultingRevisionID;
        std::string resultingDeckSHA256;
        std::optional<std::string> slideID;
        std::optional<std::string> currentSectionHTML;
        std::optional<std::vector<std::string>> currentOrder;
        bool operator==(const Replay&) const = default;
    };

    struct Journal {
        int version = schemaVersion;
        std::string revisionID;
        DeckBinding binding;
        bool undoFloorTruncated = false;
        std::vector<Entry> undo;
        std::vector<Entry> redo;
        std::vector<Replay> replays;
        bool operator==(const Journal&) const = default;
    };

    struct Candidate {
        std::string sha256;
        Journal journal;
        bool operator==(const Candidate&) const = default;
    };

    struct Intent {
        int version = schemaVersion;
        std::string intentID;
        DeckBinding binding;
        std::string oldDeckSHA256, sourceDeckSHA256, finalDeckSHA256;
        RecentHistoryStatus sourceStatus = RecentHistoryStatus::current;
        RecentHistoryStatus finalStatus = RecentHistoryStatus::current;
        Candidate old, source, final;
        std::optional<std::string> transitionSectionHTML;
        bool operator==(const Intent&) const = default;
    };

    // A deck cut into slide sections: gaps[0] + sections[ids[0]] + gaps[1] + ... + gaps[n] is
    // the text that was cut.
    struct OrderedSections {
        std::vector<std::string> ids;
        std::map<std::string, std::string> sections;
        std::vector<std::string> gaps;
    };

    enum class Phase { source, final };

    // ---- Validators and digests (pure) ---------------------------------------------------------

    static bool validOpaque(std::string_view text);
    static bool validSlideID(std::string_view text);
    static bool validDigest(std::string_view text);
    static bool validOrder(const std::vector<std::string>& order);
    static bool validEntry(const Entry& entry);
    static bool validJournal(const Journal& journal);
    static bool isCurrent(const Journal& journal, std::string_view deckSHA256);
    // SHA-256 of the canonical encoding of the journal.
    static std::string candidateDigest(const Journal& journal);
    // The deck digest: SHA-256 of the text's UTF-8 bytes.
    static std::string deckDigest(std::string_view deck);
    // The section pattern for an id; nothing when it cannot be compiled.
    static std::optional<std::string> firstSectionMatch(std::string_view deck,
                                                        std::string_view slideID);
    static bool whollyMatchesSection(std::string_view html, std::string_view slideID);

    // The canonical JSON of a record (sorted keys, compact, "/" unescaped, absent optionals left
    // out); the encoder's error when a text is not UTF-8.
    static platform::Result<std::string> encode(const Journal& journal);
    static platform::Result<std::string> encode(const Entry& entry);
    static platform::Result<std::string> encode(const Intent& intent);
    static platform::Json toJSON(const Journal& journal);
    static platform::Json toJSON(const Entry& entry);
    static platform::Json toJSON(const Replay& replay);
    static platform::Json toJSON(const DeckBinding& binding);
    // The acceptance of a journal document (closed key sets, version 2, binding, revision id,
    // validity); nothing when any step fails.
    static std::optional<Journal> acceptJournal(platform::ByteView bytes,
                                                const DeckBinding& binding);
    // The acceptance of an intent document (open key sets, version 2, binding, intent id).
    static std::optional<Intent> acceptIntent(platform::ByteView bytes, const DeckBinding& binding);

    // ---- Deck text operations (pure) -----------------------------------------------------------

    static std::optional<OrderedSections> orderedSections(std::string_view deck);
    static std::optional<std::string> replacingSection(std::string_view deck, std::string_view id,
                                                       std::string_view html);
    static std::optional<std::string> reorderedDeck(std::string_view deck,
                                                    const std::vector<std::string>& order);
    // Slide footers renumbered (never fails).
    static std::string renumberedDeck(std::string_view deck);
    static std::optional<RecentHistoryTransitionTarget> target(const Entry& entry,
                                                               RecentHistoryDirection direction);
    static bool targetMatchesDeck(const RecentHistoryTransitionTarget& target,
                                  std::string_view deck);
    static bool entryMatchesCurrent(const Entry& entry, RecentHistoryDirection direction,
                                    std::string_view deck);
    // The journal after one undo or redo step; staleState when journal, plan and deck disagree.
    static RecentHistoryResult<Journal> transitionedJournal(const Journal& journal,
                                                            const RecentHistoryTransitionPlan& plan,
                                                            std::string_view resultingDeck);
    // Brings a journal within its limits; oversizedState (or the encoder's error) otherwise.
    static RecentHistoryResult<void> bound(Journal& journal);

    // ---- Profile state root and opening --------------------------------------------------------

    using Environment = std::map<std::string, std::string>;
    // The process's own values of the variables the store reads.
    static Environment processEnvironment();

    // DUDODOZO_PROFILE_STATE_ROOT when present and not empty (an empty value counts as unset),
    // else the info-dictionary value when present and not empty, else nothing. Without an
    // explicit infoValue the application bundle's DudodozoProfileStateRoot is read.
    static std::optional<std::string> configuredProfileStateParent(
        const Environment& environment,
        std::optional<std::optional<std::string>> infoValue = std::nullopt);
    // The configured parent, else "Dudodozo" in the user's data folder (the standard folder of
    // application support); not normalised.
    static std::string profileStateParent(const Environment& environment, const std::string& home);
    static std::string profileStateRoot(const Environment& environment, const std::string& home);
    // The profile state root followed by "/recent-history", canonical.
    static std::string privateRoot(const Environment& environment, const std::string& home);
    // privateRootIntersectsDeck when the deck folder and the private root intersect.
    static RecentHistoryResult<void> requirePrivateSeparation(const std::string& deckPath,
                                                              const Environment& environment);

    // Opens the store of one deck folder and source file name ("deck.html"). Creates the private
    // root (0700) when missing. On failure: privateRootIntersectsDeck, unsafeDeckRoot,
    // unsafePrivateRoot, or the operating system's error of a failed folder creation.
    static RecentHistoryResult<RecentHistoryStore> open(
        const std::string& deckPath, const std::string& sourceFile,
        const Environment& environment = processEnvironment());

    RecentHistoryStore(RecentHistoryStore&&) = default;
    RecentHistoryStore& operator=(RecentHistoryStore&&) = default;
    RecentHistoryStore(const RecentHistoryStore&) = delete;
    RecentHistoryStore& operator=(const RecentHistoryStore&) = delete;

    const std::string& privateRootPath() const { return privateRoot_; }
    const DeckBinding& binding() const { return binding_; }
    const std::string& statePath() const { return statePath_; }
    const std::string& intentPath() const { return intentPath_; }

    // The empty journal of this deck, with a fresh revision id.
    Journal emptyJournal() const;
    RecentHistoryPublicState publicState(const Journal& journal, RecentHistoryStatus status) const;

    // ---- Files and current state ---------------------------------------------------------------

    // What pages may offer for the deck as it is now. Never fails; may replace the journal file.
    RecentHistoryPublicState state(std::string_view currentDeck) const;

    // ---- Planning and preparation --------------------------------------------------------------

    // Checks an undo or redo request against the journal and the deck. Writes nothing.
    RecentHistoryResult<RecentHistoryTransitionPlan> planTransition(
        const RecentHistoryTransitionRequest& request, std::string_view currentDeck) const;

    // Before every deck write: the three candidate journals written to the intent file. The
    // journal file is not touched; on failure no file has changed.
    RecentHistoryResult<RecentHistoryPreparedIntent> prepare(
        std::string_view oldDeck, std::string_view sourceDeck, std::string_view finalDeck,
        std::string_view operation, const std::optional<std::string>& slideID,
        const std::optional<std::string>& editSessionID,
        const std::optional<RecentHistoryTransitionPlan>& transition,
        const std::optional<std::vector<std::string>>& stateOrder,
        bool unsupportedStateChange) const;

    // ---- Settlement and recovery (never fail; every problem ends in a public state) -----------

    // Installs the source candidate once the write's source phase has landed; with terminal the
    // intent file is removed.
    RecentHistoryPublicState settleSource(const RecentHistoryPreparedIntent& prepared,
                                          bool terminal) const;
    // Installs the final candidate once the final phase has landed and removes the intent file.
    RecentHistoryPublicState settleFinal(const RecentHistoryPreparedIntent& prepared) const;
    // Drops the intent of a write that will not land; the journal is not touched.
    void abandon(const RecentHistoryPreparedIntent& prepared) const;
    // After a crash: installs the candidate that fits the deck as found.
    RecentHistoryPublicState recover(std::string_view currentDeck) const;

    // ---- File access (used by the operations above; exposed for tests) ------------------------

    RecentHistoryResult<Journal> loadJournal() const;
    RecentHistoryResult<void> install(const Journal& journal, bool removingIntent) const;
    RecentHistoryResult<Intent> readIntent() const;
    RecentHistoryResult<void> writeIntent(const Intent& intent) const;
    RecentHistoryResult<void> atomicWrite(std::string_view bytes, const std::string& path) const;

  private:
    RecentHistoryStore() = default;
    RecentHistoryResult<void> ensureRoot() const;
    RecentHistoryPublicState settle(const RecentHistoryPreparedIntent& prepared, Phase phase,
                                    bool terminal) const;
    RecentHistoryPublicState failedState() const;
    RecentHistoryPublicState disabledAfterInstallingEmpty() const;

    std::string privateRoot_;
    DeckBinding binding_;
    std::string statePath_;
    std::string intentPath_;
};

}  // namespace dudodozo
