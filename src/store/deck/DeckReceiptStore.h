// DeckReceiptStore: a deck's operation receipts, one regular JSON file per receipt in the
// namespace folder ".dudodozo-receipts" directly in the canonical deck root. The application
// writes that folder only through this store. It offers:
// - crash-safe publication of one receipt: a stage file in the deck root, created exclusively
//   with mode 0600, fully written, fully synced, re-tested, renamed into the namespace, both
//   folders flushed and the receipt read back; a receipt that reaches its name is never partial;
// - a consistent snapshot of all receipts in snapshot order (updatedAt ascending, then receipt id
//   in byte order), and the public view of it for pages;
// - retention by count, removing the oldest receipts that carry no authority;
// - reconciliation of receipts whose history was left pending, and the web-turn admission
//   ledger's receipt (enrollment, reading, typed transitions, fingerprints);
// - the static rules other code uses about receipts.
//
// A store object holds only its root, its expected root identity and its pending-history
// function; it keeps no descriptor, cache or lock between calls, so owners make one per use.
// Every instance operation opens the root and the namespace without following links, holds an
// advisory lock on the namespace (exclusive for writers, shared for readers; blocking), and
// re-tests root and namespace identities, folder revisions and each receipt file's identity after
// every step another program could disturb. The lock belongs to the open descriptor, so two store
// objects, in one process or two, exclude each other. Nothing depends on the calling thread.
//
// Failures are values: a DeckReceiptStoreFailure (code and description), or, where the
// admission ledger is concerned, a DeckWebTurnAdmission::Failure. Owners report a store failure
// as its code, ": " and its description.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "platform/Json.h"
#include "store/deck/DeckWebTurnAdmission.h"

namespace dudodozo {

enum class DeckReceiptPendingHistoryStatus { present, absent, unreadable };
std::string_view toString(DeckReceiptPendingHistoryStatus status);
// From "present", "absent" or "unreadable"; none for any other text.
std::optional<DeckReceiptPendingHistoryStatus> parseDeckReceiptPendingHistoryStatus(
    std::string_view text);

struct DeckReceiptStoreFailure {
    enum class Kind {
        invalidRoot,            // "receipt-root-invalid"
        unsafeNamespace,        // "receipt-namespace-unsafe"
        invalidReceiptID,       // "receipt-id-invalid"
        unsafeLeaf,             // "receipt-leaf-unsafe"
        receiptChanged,         // "receipt-leaf-changed"
        malformedReceipt,       // "receipt-malformed"
        unknownWriter,          // "receipt-writer-unknown"
        pendingHistoryUnsafe,   // "receipt-history-unsafe"
        publicationConflict,    // "receipt-publication-conflict"
        persistence,            // "receipt-persistence-failed"
        rootChanged,            // "receipt-root-changed", fixed text
        namespaceChanged,       // "receipt-namespace-changed", fixed text
        invalidRetentionLimit,  // "receipt-retention-invalid", fixed text
    };
    Kind kind = Kind::invalidRoot;
    std::string message;  // the full text of the kinds that carry one

    static DeckReceiptStoreFailure make(Kind kind, std::string message = {}) {
        return {kind, std::move(message)};
    }
    std::string code() const;
    std::string description() const;
    // code, ": ", description: how owners report a store failure.
    std::string report() const { return code() + ": " + description(); }
    bool operator==(const DeckReceiptStoreFailure&) const = default;
};

// What a receipt operation fails with: a store failure, or an admission ledger failure.
struct DeckReceiptStoreError {
    // Implicit, so that either failure converts where an error is expected.
    DeckReceiptStoreError(DeckReceiptStoreFailure failure) : store(std::move(failure)) {}
    DeckReceiptStoreError(DeckWebTurnAdmission::Failure failure)
        : isAdmission(true), admission(failure) {}

    bool isAdmission = false;
    DeckReceiptStoreFailure store;  // when !isAdmission
    DeckWebTurnAdmission::Failure admission = DeckWebTurnAdmission::Failure::invalid;

    bool operator==(const DeckReceiptStoreError&) const = default;
};

template <class T = void>
using DeckReceiptResult = std::expected<T, DeckReceiptStoreError>;

struct DeckReceiptSnapshot {
    std::vector<platform::Json> rows;  // receipt objects in snapshot order
    std::vector<std::string> writers = {"native", "server"};

    // rows without the admission receipt, and without any key beginning with "_"; order kept.
    std::vector<platform::Json> publicRows() const;
};

class DeckReceiptStore {
  public:
    static constexpr std::string_view directoryName = ".dudodozo-receipts";
    static constexpr std::size_t maximumReceiptBytes = platform::kMiB;
    static constexpr std::size_t maximumReceiptIDBytes = 200;
    static constexpr int defaultRetentionLimit = 128;
    static constexpr std::string_view stagePrefix = ".dudodozo-receipt-stage-";

    using PendingHistoryStatusFunction = std::function<DeckReceiptPendingHistoryStatus(
        const std::string& pendingReceiptID, std::uint64_t rootDevice, std::uint64_t rootInode)>;

    // ---- Static rules -------------------------------------------------------------------------

    // 1 to 200 bytes, each an ASCII letter, digit, ".", "_" or "-"; not "." or ".." and not
    // beginning with ".".
    static bool isValidReceiptID(std::string_view text);
    // realpath(3) of a deck path. On failure invalidRoot "cannot resolve receipt root: " and the
    // system error (also for an empty path or one holding NUL).
    static std::expected<std::string, DeckReceiptStoreFailure> canonicalRootFor(
        const std::string& path);
    // ".DS_Store" that is a regular file with one link, owned by the process's real user and
    // writable neither by group nor by others. `info` is the entry's status, links not followed.
    static bool isIgnorableFinderMetadata(std::string_view name,
                                          const platform::fs::FileStatus& info);
    // The row is a native receipt of that id recording a terminal content supersession.
    static bool isTerminalContentSupersededReceipt(const platform::Json& row,
                                                   std::string_view receiptID);
    // The row has "_operationWALAuthority", "_operationHandoffClaim" or "_sourceWALV5Authority".
    static bool isCleanupSuccessorAuthority(const platform::Json& row);
    static bool hasRecentHistoryInvalidation(const platform::Json& row);

    // ---- Namespace file access ----------------------------------------------------------------
    // Meaningful only while the caller holds the namespace lock and the descriptors it opened.

    // Modification and status-change times of a folder.
    struct DirectoryRevision {
        platform::fs::Timestamp modified;
        platform::fs::Timestamp changed;
        bool operator==(const DirectoryRevision&) const = default;
    };

    // One receipt file as last read.
    struct LeafIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        platform::fs::Timestamp modified;
        platform::fs::Timestamp changed;
        bool operator==(const LeafIdentity&) const = default;
        static LeafIdentity of(const platform::fs::FileStatus& status);
    };

    // One loaded receipt.
    struct Record {
        std::string receiptID;
        std::string writer;
        double updatedAt = 0;
        platform::Json row;
        platform::Bytes data;  // the exact bytes read
        LeafIdentity identity;
    };

    // The admission receipt as enrollment published it.
    struct NativeEnrollmentPublication {
        DeckWebTurnAdmission::Envelope envelope;
        std::string receiptSHA256;  // of the published bytes
        std::uint64_t namespaceDevice = 0;
        std::uint64_t namespaceInode = 0;
        bool operator==(const NativeEnrollmentPublication&) const = default;

        static NativeEnrollmentPublication make(DeckWebTurnAdmission::Envelope envelope,
                                                platform::ByteView data,
                                                const platform::fs::FileStatus& namespaceStatus);
    };

    // The namespace folder's identity and a fingerprint of every receipt file.
    struct NativeEnrollmentNamespaceSnapshot {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::map<std::string, std::string> members;  // receipt id -> fingerprint
        bool operator==(const NativeEnrollmentNamespaceSnapshot&) const = default;
    };

    // namespaceChanged when the status fails or is not a folder.
    static DeckReceiptResult<DirectoryRevision> directoryRevision(int directoryFD);
    // The open namespace is still the folder named ".dudodozo-receipts" in the root; else
    // namespaceChanged.
    static DeckReceiptResult<> validateNamespaceDescriptor(int rootFD, int directoryFD);
    // The rest of an open receipt in 64 KiB pieces; unsafeLeaf above 1 MiB or on a read error.
    static DeckReceiptResult<platform::Bytes> readAll(int fd, const std::string& name);
    // Every byte, after short writes and EINTR; persistence on failure. Empty data writes
    // nothing.
    static DeckReceiptResult<> writeAll(int fd, platform::ByteView data);
    // The pending native history the receipt still owes, or none; malformedReceipt for a
    // mismatched id or an incomplete supersession.
    static DeckReceiptResult<std::optional<std::string>> pendingHistoryReceiptID(
        const platform::Json& row, const std::string& receiptID);
    // "updatedAt" (0 when missing); malformedReceipt for anything but a finite number.
    static DeckReceiptResult<double> receiptUpdatedAt(const platform::Json& row,
                                                      const std::string& receiptID);
    // With a record: the name is still exactly that file. Without: the name does not exist.
    // publicationConflict otherwise.
    static DeckReceiptResult<> validateTarget(int directoryFD, const std::string& name,
                                              const Record* existing);
    // Snapshot order: updatedAt ascending, ties by receipt id.
    static bool recordOrder(const Record& a, const Record& b);

    // ---- Instances ----------------------------------------------------------------------------

    // A store of one canonical deck root; opens nothing. With an expected identity every later
    // operation refuses a root folder with another device or inode. Without a pending-history
    // function every pending record counts as unreadable.
    // On failure invalidRoot: unresolvable root, a root that is not exactly its canonical path,
    // or only one of device and inode.
    static std::expected<DeckReceiptStore, DeckReceiptStoreFailure> make(
        const std::string& canonicalRoot, std::optional<std::uint64_t> expectedRootDevice = {},
        std::optional<std::uint64_t> expectedRootInode = {},
        PendingHistoryStatusFunction pendingHistoryStatus = {});

    const std::string& canonicalRoot() const { return canonicalRoot_; }

    // Every receipt, private rows included (shared lock). Empty, with both writers, when the
    // namespace does not exist.
    DeckReceiptResult<DeckReceiptSnapshot> snapshot() const;
    // The receipt of that id, or none.
    DeckReceiptResult<std::optional<platform::Json>> read(const std::string& receiptID) const;
    // Publishes one receipt object (exclusive lock; creates the namespace) and answers it as
    // stored, with the store's "updatedAt". Refuses objects carrying the admission ledger.
    DeckReceiptResult<platform::Json> persist(platform::Json object) const;
    // Removes old receipts that carry no authority until at most `retaining` remain or none is
    // removable; answers how many it removed.
    DeckReceiptResult<int> compact(int retaining) const;

    // Rewrites the receipt's history as "recorded" once its pending record is gone; answers the
    // receipt after reconciliation, or none when there is no such receipt.
    DeckReceiptResult<std::optional<platform::Json>> reconcilePendingHistory(
        const std::string& receiptID) const;
    // Reconciles every receipt (all or none are judged before anything is written) and answers
    // the snapshot after it. On a drive that cannot save, a plain snapshot.
    DeckReceiptResult<DeckReceiptSnapshot> recoverPendingHistory() const;

    // Creates the admission receipt with an empty ledger of the planned epoch.
    DeckReceiptResult<NativeEnrollmentPublication> enrollWebTurnAdmission(
        const std::string& plannedRootEpoch) const;
    // The same with a fresh random epoch; answers the published envelope.
    DeckReceiptResult<DeckWebTurnAdmission::Envelope> enrollWebTurnAdmission() const;
    // The current ledger; admission `missing` when the deck has none.
    DeckReceiptResult<DeckWebTurnAdmission::Envelope> webTurnAdmission() const;
    // Applies one mutation to the ledger if it still has the expected cursor (else `conflict`),
    // and answers the ledger as published.
    DeckReceiptResult<DeckWebTurnAdmission::Envelope> transitionWebTurnAdmission(
        const DeckWebTurnAdmission::Cursor& expected,
        const DeckWebTurnAdmission::Mutation& mutation) const;
    // The namespace's identity and every receipt's fingerprint; none without a namespace.
    DeckReceiptResult<std::optional<NativeEnrollmentNamespaceSnapshot>>
    nativeEnrollmentNamespaceSnapshot() const;
    // Fails (admission `conflict`) unless the publication's receipt still stands, byte for
    // byte, in the same namespace folder.
    DeckReceiptResult<> validateEnrollmentPublication(
        const NativeEnrollmentPublication& publication) const;

  private:
    struct RootIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const RootIdentity&) const = default;
    };
    // The open, locked namespace of one operation.
    struct Frame {
        int rootFD = -1;
        int directoryFD = -1;
        RootIdentity root;
    };

    DeckReceiptStore(std::string canonicalRoot, std::optional<RootIdentity> expected,
                     PendingHistoryStatusFunction pendingHistoryStatus);

    template <class T>
    DeckReceiptResult<T> withLockedNamespace(
        bool create, bool exclusive, const std::function<DeckReceiptResult<T>()>& whenMissing,
        const std::function<DeckReceiptResult<T>(Frame&)>& body) const;
    DeckReceiptResult<RootIdentity> bindRoot(int rootFD) const;
    DeckReceiptResult<> validateRoot(int rootFD, const RootIdentity& expected) const;
    DeckReceiptResult<std::vector<Record>> loadRecords(int rootFD, int directoryFD) const;
    DeckReceiptResult<Record> readLeaf(int directoryFD, const std::string& name) const;
    DeckReceiptResult<Record> publishLocked(int rootFD, int directoryFD, platform::Json body,
                                            const Record* existing,
                                            const std::optional<RootIdentity>& reconciliationRoot,
                                            bool allowWebAdmission) const;
    DeckReceiptResult<std::optional<platform::Json>> reconciledRow(const Record& record,
                                                                   const RootIdentity& root) const;
    DeckReceiptResult<DeckWebTurnAdmission::Envelope> boundWebAdmission(
        const platform::Json& row, const RootIdentity& root) const;
    static DeckReceiptSnapshot makeSnapshot(std::vector<Record> records);

    std::string canonicalRoot_;
    std::optional<RootIdentity> expectedRootIdentity_;
    PendingHistoryStatusFunction pendingHistoryStatus_;
};

}  // namespace dudodozo
