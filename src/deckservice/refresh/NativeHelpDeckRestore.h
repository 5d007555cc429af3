// NativeHelpDeckRestore: keeps the help deck (the demo slideshow registered as "starter") in
// order without ever deleting the user's material.
//
// - restore puts the demo folder back exactly as the selected toolkit release ships it, as one
//   store transaction under exact preconditions, after moving everything the release does not
//   own into a dated recovery folder beside the deck and copying there the earlier versions of
//   the files it replaces. When the transaction fails, moved items are put back.
// - The example marks the release may ship for the demo's practice slide are written into the
//   demo's private marks store, once, and never over a store that exists.
// - setAside moves the whole demo folder to a kept name; the demo's records move into a recovery
//   folder; feedback that an earlier build wrote is moved into a folder of its own in the deck.
//
// Nothing is read from the release without checking it against the release record; folders are
// captured by identity and then used through descriptors, nothing follows a link, created files
// are exclusive and moves never replace a name.
//
// A namespace of stateless functions that run on the caller's thread (the document coordinator's
// serial queue for the restore and the set-asides). They never throw: every failure is a
// NativeHelpDeckRestoreFailure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Defaults.h"
#include "platform/Json.h"
#include "store/deck/NativeDeckRegistry.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo {

// Deck-relative paths a failed restore left where they are.
struct NativeHelpDeckRestoreHolds {
    std::vector<std::string> earlierVersions;  // earlier versions kept in the recovery folder
    std::vector<std::string> setAside;         // moved items that stayed in the recovery folder
    std::vector<std::string> putBack;          // moved items returned to the deck
    bool operator==(const NativeHelpDeckRestoreHolds&) const = default;
};

// The one failure of the help deck area.
struct NativeHelpDeckRestoreFailure {
    enum class Kind {
        source,       // "native-help-restore-source-invalid": the kit or its release members
        destination,  // "native-help-restore-destination-changed": deck, parent, registry, source
        transaction,  // "native-help-restore-transaction-refused": nothing stayed aside
        itemsKept,    // "native-help-restore-items-kept": some items stayed in the recovery folder
    };
    Kind kind = Kind::transaction;
    std::string message;
    std::string recoveryPath;  // itemsKept only
    bool interrupted = false;  // itemsKept only
    NativeHelpDeckRestoreHolds holds;

    static NativeHelpDeckRestoreFailure source(std::string message) {
        return {Kind::source, std::move(message), {}, false, {}};
    }
    static NativeHelpDeckRestoreFailure destination(std::string message) {
        return {Kind::destination, std::move(message), {}, false, {}};
    }
    static NativeHelpDeckRestoreFailure transaction(std::string message) {
        return {Kind::transaction, std::move(message), {}, false, {}};
    }
    static NativeHelpDeckRestoreFailure itemsKept(std::string message, std::string recoveryPath,
                                                  bool interrupted,
                                                  NativeHelpDeckRestoreHolds holds) {
        return {Kind::itemsKept, std::move(message), std::move(recoveryPath), interrupted,
                std::move(holds)};
    }

    std::string_view code() const;
    // The message; for itemsKept followed by where the items are.
    std::string detail() const;
    // "[" + code + "] " + detail.
    std::string description() const;
    std::optional<std::string> keptRecovery() const;
    bool keptAfterInterruption() const;
    NativeHelpDeckRestoreHolds keptItems() const;
    bool operator==(const NativeHelpDeckRestoreFailure&) const = default;
};

// The wire code of a failure kind.
std::string_view toString(NativeHelpDeckRestoreFailure::Kind kind);

// The store's history failure, without its pending leaf name.
struct NativeHelpDeckRestoreHistoryFailure {
    std::string code;
    std::string message;
    std::optional<std::string> receiptID;
    bool operator==(const NativeHelpDeckRestoreHistoryFailure&) const = default;
};

// Why copies of the demo's feedback stayed: Git refused the deck, Git failed, or there is no Git.
struct DemoFeedbackCopiesStay {
    enum class Kind { refused, gitFailed, noGit };
    Kind kind = Kind::gitFailed;
    DudodozoGitIsolation::Refusal refusal = DudodozoGitIsolation::Refusal::settings;  // refused
    bool operator==(const DemoFeedbackCopiesStay& other) const {
        return kind == other.kind && (kind != Kind::refused || refusal == other.refusal);
    }
};

namespace NativeHelpDeckRestore {

// A folder captured by identity: its canonical path, device and inode.
struct RootIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const RootIdentity&) const = default;
};

// A recovery folder beside the deck.
struct Recovery {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Recovery&) const = default;
};

// What a clearance moved and copied into its recovery folder, and what went back.
struct Clearance {
    std::optional<Recovery> recovery;
    std::vector<std::string> moved;
    std::vector<std::string> copied;
    std::vector<std::string> putBack;
    bool operator==(const Clearance&) const = default;
};

}  // namespace NativeHelpDeckRestore

struct NativeHelpDeckRestoreProof {
    std::string deckRoot;
    std::vector<std::string> exactPaths;  // every path the transaction wrote, ascending
    std::vector<std::string> deletedPaths;
    bool committed = false;
    std::string history;  // "recorded", "pending", "disabled" or "failed"
    std::optional<std::string> historyReason;
    std::optional<NativeHelpDeckRestoreHistoryFailure> historyFailure;
    std::optional<std::string> undoHistoryFailure;
    // The demo-records set-aside after the restore may update the fields below.
    std::optional<std::string> recoveryPath;
    std::optional<NativeHelpDeckRestore::Recovery> recovery;
    std::vector<std::string> clearedPaths;
    std::vector<std::string> keptVersions;
    std::vector<std::string> recordsLeftAtSource;
    bool feedbackCopiesStayed = false;
    DemoFeedbackCopiesStay feedbackCopiesStayedBecause;
    bool exampleMarksMissing = false;
    bool operator==(const NativeHelpDeckRestoreProof&) const = default;
};

struct NativeHelpDeckSetAside {
    std::string keptPath;
    NativeDeckRegistrySnapshot registrySnapshot;  // the registry as read after the move
    bool operator==(const NativeHelpDeckSetAside&) const = default;
};

namespace NativeHelpDeckRestore {

template <class T>
using HelpResult = std::expected<T, NativeHelpDeckRestoreFailure>;
using Date = std::chrono::system_clock::time_point;

inline constexpr std::string_view starterSlug = "starter";
inline constexpr std::string_view defaultMessage = "restore corvantis help deck";

// The example marks.
inline constexpr std::string_view shippedMarksSource = "starter-marks/corvantis.json";
inline constexpr std::string_view shippedMarksSlide = "practice-draft";
inline constexpr std::string_view shippedMarksStore = ".dudodozo/private-marks.json";
inline constexpr std::string_view shippedMarksMessage = "dudodozo: demo example marks";
inline constexpr std::string_view shippedMarksOnceKey = "dudodozo.demo.example-marks-once";
// The label of the shipped starter deck's footer, the product's web address as it prints it.
inline constexpr std::string_view shippedFooterLabel = "corvantis.tovrik.eu";

// A single path component: non-empty, not "." or "..", without "/", "\" or NUL. The rule for
// every name looked up in a folder, here and in the deck lifecycle.
bool safeLeaf(std::string_view name);

// The recovery folder and the earlier-feedback folder.
inline constexpr std::string_view clearedFolderPrefix = "demo slideshow cleared ";
inline constexpr std::string_view recoveryNoteName = "About this folder.txt";
inline constexpr std::string_view demoFilesFolderName = "Demo files";
inline constexpr std::string_view recordsFolderName = "corvantis records";
inline constexpr std::string_view recordFileName = "Restore record.json";
inline constexpr std::string_view earlierFeedbackFolderPrefix = "Feedback from an earlier build ";
inline constexpr std::string_view earlierSendsFolderName = "Sends";

// ---- Restore -------------------------------------------------------------------------------

// (starter files: deck path -> bytes, release inputs: kit path -> bytes) -> derived files, or
// the error's description.
using DerivedPlanner =
    std::function<std::expected<std::map<std::string, platform::Bytes>, std::string>(
        const std::map<std::string, platform::Bytes>&,
        const std::map<std::string, platform::Bytes>&)>;
// Settles the fresh history boundary with whether the restore landed; may fail.
using HistorySettle = std::function<std::expected<void, std::string>(bool landed)>;
using FreshHistoryBoundary = std::function<std::expected<HistorySettle, std::string>(
    const std::map<std::string, FileStore::FileMutation>&)>;

struct RestoreRequest {
    std::string kitRoot;
    std::string deckRoot;
    std::string registryPath;
    NativeDeckRegistrySnapshot expectedRegistrySnapshot;
    std::string expectedReleaseManifestSHA256;
    DerivedPlanner initializeDerivedWithReleaseInputs;
    FreshHistoryBoundary prepareFreshHistoryBoundary;  // optional
    std::string message = std::string(defaultMessage);
    // The release inputs the derivation needs; empty for the form that derives from the starter
    // files alone.
    std::vector<std::string> requiredDerivedKitPaths = {"template/deck-runtime.js",
                                                        "template/deck-langs.json"};
};

// Puts the help deck back as the release ships it (see the header comment).
HelpResult<NativeHelpDeckRestoreProof> restore(const RestoreRequest& request);

// ---- Example marks ---------------------------------------------------------------------------

enum class ShippedMarksOutcome { written, present, notShipped };
enum class ShippedMarksOnceOutcome { written, present, notShipped, slideDiffers, lookedAtBefore };

// Writes the release's example marks into the deck when it has no marks store. With an expected
// digest, the release record must have it.
HelpResult<ShippedMarksOutcome> installShippedMarks(
    const std::string& kitRoot, const std::string& deckRoot,
    const std::optional<std::string>& expectedReleaseManifestSHA256);

// The same at most once per demo folder identity, and only while the demo's practice slide is the
// shipped one; remembered in defaults under shippedMarksOnceKey (the last 64 folders).
HelpResult<ShippedMarksOnceOutcome> installShippedMarksOnce(const std::string& kitRoot,
                                                            const std::string& deckRoot,
                                                            platform::UserDefaults& defaults);

// The practice slide's opening tag to its closing tag, with the shipped footer's page number
// made "0"; none when the source is not UTF-8, has no practice slide or has two.
std::optional<platform::Bytes> practiceSlide(platform::ByteView deckSource);

// Whether a marks store holds exactly the shipped example, bound to the deck.
bool isShippedMarks(platform::ByteView storeBytes, const platform::Json& entry,
                    const RootIdentity& deck);

// ---- Recovery folder and set-asides ------------------------------------------------------------

// "demo slideshow cleared " + "yyyy-MM-dd HH.mm" in the current time zone.
std::string clearedFolderName(Date date);

// Makes a recovery folder beside the deck (named by clearedFolderName, " 2" ... " 100" on a
// collision) with its note and empty "Demo files" and "corvantis records".
HelpResult<Recovery> makeRecoveryFolder(const std::string& besides, Date date);

// Moves the whole demo folder, within its parent, to keptName (" 2" ... " 100" when taken),
// after proving the registry's "starter" entry still names it. The registry is not written.
HelpResult<NativeHelpDeckSetAside> setAside(
    const std::string& deckRoot, const std::string& registryPath,
    const NativeDeckRegistrySnapshot& expectedRegistrySnapshot, const std::string& keptName);

// Moves the record `named` (a folder or a regular file) from the folder `in` into the recovery
// folder's "corvantis records/<area>". The new path relative to the records folder, or none.
std::optional<std::string> moveRecord(const std::string& named, const std::string& in,
                                      const Recovery& into, const std::string& area,
                                      bool expectFolder);

// Writes the records record of a recovery folder the caller made; whether it was written.
bool writeRecordsRecord(const Recovery& recovery, const std::vector<std::string>& moved,
                        const std::vector<std::string>& left);

// "Feedback from an earlier build " + "yyyy-MM-dd" in the current time zone.
std::string earlierFeedbackFolderName(Date date);

struct EarlierFeedbackMove {
    std::string folder;              // the folder's final name in the deck
    std::vector<std::string> moved;  // source paths moved, in order
    bool operator==(const EarlierFeedbackMove&) const = default;
};

// Moves the feedback an earlier build left into a new folder at the top of the deck, with a
// note; all or, after putting everything back, nothing.
HelpResult<EarlierFeedbackMove> setAsideEarlierFeedback(const std::string& deckRoot,
                                                        std::uint64_t device, std::uint64_t inode,
                                                        Date date);

}  // namespace NativeHelpDeckRestore
}  // namespace dudodozo
