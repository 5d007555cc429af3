// NativeDeckWatcher: observes the folder of one open deck while the application serves decks
// itself. It keeps an exact picture of the deck (every material file with its content revision,
// the members of the store's receipt folder, the device and inode of every watched folder and
// material file) and publishes every change of that picture as numbered events on a delivery
// queue: the changed material paths with the new material revision, or the changed receipt
// members. It learns of changes from file-event sources (inotify, through platform::FileWatch) on
// the watch nodes within a descriptor budget, from an exact polling fallback when the budget does
// not cover the topology, and from a slow audit of the receipt folder. The application's own
// writes are bracketed in self-transactions so that they are not reported as outside changes. A
// strict first start against an earlier inventory, with an observation frontier that the
// slightest change revokes, serves the hand-off of a web turn into a newly opened deck.
//
// Every piece of watcher state lives on the watcher's serial queue
// ("eu.tovrik.dudodozo.native-watcher.<epoch>"). Public operations run there: in place when the
// caller is already on it, else by waiting on a synchronous dispatch. The queue only ever posts
// asynchronously to the delivery queue, so a handler may call back into the watcher. Sources and
// timers hold the watcher weakly: create watchers with make() and keep them in shared_ptrs.
// Releasing the last reference does what stop() does. Nothing on disk is ever touched.
//
// A watcher starts at most once; a stopped or failed watcher is replaced by a new one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/FileWatch.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/deck/NativeDeckWatcherRecords.h"
#include "store/deck/NativeDeckWatcherScanner.h"

namespace dudodozo {

struct NativeDeckWatcherFailure {
    enum class Kind {
        invalidContext,              // the message
        invalidDeclaration,          // the message
        sourceUnavailable,           // the message
        alreadyStarted,              // "the native deck watcher has already been started"
        notRunning,                  // "the native deck watcher is not running"
        transactionActive,           // "a native watcher transaction is already active"
        transactionMismatch,         // "the watcher transaction id does not match"
        transactionBaselineChanged,  // "the native deck changed before its watcher transaction
                                     // opened"
        observationRevoked,  // "The deck could not finish opening. Reopen it and try again."
    };
    Kind kind = Kind::sourceUnavailable;
    std::string message;

    static NativeDeckWatcherFailure of(Kind kind, std::string message = {}) {
        return {kind, std::move(message)};
    }
    std::string description() const;
    bool operator==(const NativeDeckWatcherFailure&) const = default;
};

template <class T = void>
using NativeDeckWatcherResult = std::expected<T, NativeDeckWatcherFailure>;

// What one watcher watches.
struct NativeDeckWatcherContext {
    std::string canonicalRoot;
    std::int64_t epoch = 0;
    std::string contextID;  // opaque, chosen by the caller

    // On success the context. On failure invalidContext unless the epoch is at least 1, the
    // context id is 1 to 4096 bytes without NUL, and the root is exactly its realpath.
    static NativeDeckWatcherResult<NativeDeckWatcherContext> make(std::string canonicalRoot,
                                                                  std::int64_t epoch,
                                                                  std::string contextID);
    bool operator==(const NativeDeckWatcherContext&) const = default;
};

struct NativeDeckWatcherEventBody {
    enum class Kind { filesChanged, receiptsChanged, watcherUnavailable };
    Kind kind = Kind::filesChanged;
    std::vector<std::string> paths;         // filesChanged, ascending
    std::string materialRevision;           // filesChanged: the revision after the change
    std::vector<std::string> operationIDs;  // receiptsChanged, ascending
    std::string code;                       // watcherUnavailable
    std::string detail;                     // watcherUnavailable

    static NativeDeckWatcherEventBody filesChanged(std::vector<std::string> paths,
                                                   std::string materialRevision) {
        return {Kind::filesChanged, std::move(paths), std::move(materialRevision), {}, {}, {}};
    }
    static NativeDeckWatcherEventBody receiptsChanged(std::vector<std::string> operationIDs) {
        return {Kind::receiptsChanged, {}, {}, std::move(operationIDs), {}, {}};
    }
    static NativeDeckWatcherEventBody watcherUnavailable(std::string code, std::string detail) {
        return {Kind::watcherUnavailable, {}, {}, {}, std::move(code), std::move(detail)};
    }
    bool operator==(const NativeDeckWatcherEventBody&) const = default;
};

struct NativeDeckWatcherEvent {
    NativeDeckWatcherContext context;
    std::uint64_t sequence = 0;  // 1 for the first event of a watcher, then one more each
    NativeDeckWatcherEventBody body;
    bool operator==(const NativeDeckWatcherEvent&) const = default;
};

enum class NativeDeckWatcherCoverageMode { descriptorComplete, descriptorAndExactPolling };

struct NativeDeckWatcherCoverage {
    NativeDeckWatcherCoverageMode mode = NativeDeckWatcherCoverageMode::descriptorComplete;
    bool rootDescriptorArmed = false;
    std::int64_t descriptorCount = 0;    // armed file-event sources
    std::int64_t topologyNodeCount = 0;  // watch nodes of the stored snapshot
    bool operator==(const NativeDeckWatcherCoverage&) const = default;
};

// Decides whether an event queued for delivery may still reach the handler.
struct NativeDeckWatcherDeliveryGate {
    std::mutex lock;
    std::uint64_t generation = 0;
    bool active = false;
};

// The observation frontier's state (see the enrollment hand-off below).
struct NativeDeckWatcherObservationGate {
    enum class Phase { beforeStart, started, revoked };
    std::mutex lock;
    Phase phase = Phase::beforeStart;
    std::uint64_t generation = 0;  // 0 before start, 1 once started, 2 once revoked
    std::optional<std::uint64_t> committedGeneration;

    void revoke() {
        std::lock_guard guard(lock);
        if (phase == Phase::revoked) return;
        phase = Phase::revoked;
        generation = 2;
    }
};

// One revision of one path in a self-transaction's declaration.
struct NativeDeckWatcherPathRevision {
    std::string signature;

    static NativeDeckWatcherPathRevision missing() { return {"missing"}; }
    // "regular:" and the lowercase hex SHA-256 of the content.
    static NativeDeckWatcherPathRevision regular(platform::ByteView content);
    // "regular:" and the digest text, when it is 64 characters of 0-9 and a-f.
    static std::optional<NativeDeckWatcherPathRevision> regularSHA256(std::string_view digest);

    bool operator==(const NativeDeckWatcherPathRevision&) const = default;
    auto operator<=>(const NativeDeckWatcherPathRevision&) const = default;
};

// A scan issue passed through unchanged, or a watcher failure.
struct NativeDeckWatcherInventoryError {
    NativeDeckWatcherInventoryError(NativeDeckWatcherScanIssue issue)
        : isScanIssue(true), scanIssue(std::move(issue)) {}
    NativeDeckWatcherInventoryError(NativeDeckWatcherFailure failure)
        : failure(std::move(failure)) {}

    bool isScanIssue = false;
    NativeDeckWatcherScanIssue scanIssue;
    NativeDeckWatcherFailure failure;
};

class NativeDeckWatcher : public std::enable_shared_from_this<NativeDeckWatcher> {
  public:
    using RootIdentity = NativeDeckWatcherRootIdentity;
    using WatchNode = NativeDeckWatcherWatchNode;
    using Snapshot = NativeDeckWatcherSnapshot;
    using Context = NativeDeckWatcherContext;
    using Failure = NativeDeckWatcherFailure;
    using Handler = std::function<void(const NativeDeckWatcherEvent&)>;
    // Runs a piece of work on the delivery queue.
    using DeliveryQueue = std::function<void(std::function<void()>)>;

    enum class State { idle, running, stopped, failed };

    // A stable snapshot did not settle; the fallback is the last snapshot for which sources were
    // armed, if any.
    struct TransientFailure {
        std::string detail;
        std::optional<Snapshot> fallback;
    };

    // One writer's announced write (at most one at a time).
    struct SelfTransaction {
        std::string id;
        std::map<std::string, std::set<std::string>> expected;  // path -> declared signatures
        std::set<std::string> foreign;          // material changed outside the declaration
        std::set<std::string> deferredMissing;  // declared paths last seen missing
    };

    // ---- Enrollment hand-off values ----------------------------------------------------------

    struct EnrollmentInventory {
        std::string canonicalRoot;
        Snapshot value;
        bool operator==(const EnrollmentInventory&) const = default;

        // transactionBaselineChanged unless the inventory is of that root with that identity.
        NativeDeckWatcherResult<> validateRoot(const std::string& canonicalRoot,
                                               std::uint64_t device, std::uint64_t inode) const;
        // Called on the later inventory with the earlier one: transactionBaselineChanged unless
        // the one difference is the admission receipt the publication describes (and, for a deck
        // that had none, the receipt folder it created).
        NativeDeckWatcherResult<> validateOwnedPublicationDelta(
            const EnrollmentInventory& earlier,
            const DeckReceiptStore::NativeEnrollmentPublication& publication) const;
    };

    // Proves, until the watcher notices anything, that the deck is what the strict start saw.
    struct ObservationFrontier {
        Context context;
        std::shared_ptr<NativeDeckWatcherObservationGate> gate;
        std::uint64_t generation = 1;
    };
    struct MemoryActivationReceipt {
        Context context;
        std::shared_ptr<NativeDeckWatcherObservationGate> gate;
        std::uint64_t generation = 1;
    };

    // A reservation of an idle watcher for a strict start.
    class BeforeFirstStart {
      public:
        BeforeFirstStart(Context context, std::shared_ptr<NativeDeckWatcher> owner)
            : context_(std::move(context)), owner_(std::move(owner)) {}
        const Context& context() const { return context_; }
        bool owns(const NativeDeckWatcher& watcher) const { return owner_.get() == &watcher; }

        // alreadyStarted unless the owner is still idle.
        NativeDeckWatcherResult<> validateCurrent() const;
        // Starts the owner only when the folder equals the inventory exactly; the frontier then
        // holds until the watcher notices anything. A failure leaves the watcher failed.
        NativeDeckWatcherResult<ObservationFrontier> startStrict(
            const EnrollmentInventory& expected);
        NativeDeckWatcherResult<> validateStarted(const ObservationFrontier& frontier) const;
        // Runs body under the frontier's gate lock (body must not call into the watcher or wait
        // for its queue): true commits and answers a receipt; false revokes the frontier.
        NativeDeckWatcherResult<MemoryActivationReceipt> commitMemoryTransition(
            const ObservationFrontier& frontier, const std::function<bool()>& body);
        // The receipt was committed under this owner's gate, and the owner still runs.
        NativeDeckWatcherResult<> validateRunningReceipt(
            const MemoryActivationReceipt& receipt) const;
        void stopOwnedWatcher();

      private:
        Context context_;
        std::shared_ptr<NativeDeckWatcher> owner_;
    };

    // Proof of which stopped watcher belonged to a deck context.
    class Retired {
      public:
        Retired(Context context, std::shared_ptr<NativeDeckWatcher> owner)
            : context_(std::move(context)), owner_(std::move(owner)) {}
        const Context& context() const { return context_; }
        bool owns(const NativeDeckWatcher& watcher) const { return owner_.get() == &watcher; }
        // alreadyStarted unless the owner is still stopped.
        NativeDeckWatcherResult<> validateCurrent() const;

      private:
        Context context_;
        std::shared_ptr<NativeDeckWatcher> owner_;
    };

    // ---- Life -------------------------------------------------------------------------------

    // An idle watcher with its queue, gates and digest cache; nothing is opened or scanned yet.
    // Without a delivery queue, events are delivered on the main queue.
    static std::shared_ptr<NativeDeckWatcher> make(Context context, Handler handler,
                                                   DeliveryQueue deliveryQueue = {});
    ~NativeDeckWatcher();
    NativeDeckWatcher(const NativeDeckWatcher&) = delete;
    NativeDeckWatcher& operator=(const NativeDeckWatcher&) = delete;

    // The ordinary first start. On success the watcher runs (on the polling fallback when the
    // folder did not settle but sources were armed once); no event is emitted. On failure the
    // watcher has failed: alreadyStarted, or sourceUnavailable with the reason (and, for a
    // refused entry, startupRefusalEntry set).
    NativeDeckWatcherResult<> start();
    // Ends observation; never fails; any state, any thread.
    void stop();
    // A running watcher rescans and publishes at once; notRunning otherwise.
    NativeDeckWatcherResult<> scanNow();

    const Context& context() const { return context_; }
    State state() const;
    // The stored snapshot's material revision in any state; none before the first snapshot.
    std::optional<std::string> currentMaterialRevision() const;
    // The same while running only.
    std::optional<std::string> runningMaterialRevision() const;
    // Running with a stored snapshot only.
    std::optional<NativeDeckWatcherCoverage> coverage() const;
    std::optional<NativeDeckWatcherRefusalEntry> startupRefusalEntry() const;
    // Bytes the digest cache had read when the last ordinary start ended.
    std::uint64_t startupDigestBytes() const;

    // ---- Self-transactions ------------------------------------------------------------------

    // Opens a self-transaction after reporting any outside change made before it. Refused while
    // another is open, for a malformed id or declaration (exact material paths, non-empty
    // revision sets), or when the material revision moved since the writer read it.
    NativeDeckWatcherResult<> beginSelfTransaction(
        const std::string& id,
        const std::map<std::string, std::set<NativeDeckWatcherPathRevision>>& expected,
        const std::optional<std::string>& expectedMaterialRevision);
    // Rescans inside the open self-transaction with this id.
    NativeDeckWatcherResult<> checkpointSelfTransaction(const std::string& id);
    // Rescans, ends the self-transaction and reports its foreign paths in one event.
    NativeDeckWatcherResult<> finishSelfTransaction(const std::string& id);

    // ---- Enrollment hand-off ----------------------------------------------------------------

    // Two captures of the folder, outside any watcher and with a cache of their own, that must be
    // equal (else transactionBaselineChanged); scan issues pass through.
    static std::expected<EnrollmentInventory, NativeDeckWatcherInventoryError>
    captureEnrollmentInventory(const std::string& canonicalRoot);
    // alreadyStarted unless idle.
    NativeDeckWatcherResult<std::shared_ptr<BeforeFirstStart>> captureBeforeFirstStart();
    // alreadyStarted unless stopped.
    NativeDeckWatcherResult<std::shared_ptr<Retired>> captureRetired();
    // observationRevoked unless the frontier is this watcher's, for that context, and nothing
    // has been noticed since the strict start.
    NativeDeckWatcherResult<> validateObservationFrontier(const ObservationFrontier& frontier,
                                                          const Context& expectedContext) const;

  private:
    NativeDeckWatcher(Context context, Handler handler, DeliveryQueue deliveryQueue);

    // Runs fn on the watcher queue (in place when already there) and answers its value.
    template <class F>
    auto onQueue(F&& fn) const {
        return queue_->sync(std::forward<F>(fn));
    }

    // Core (everything below runs on the watcher queue, except revokeObservation, which any
    // thread may call; checked builds verify the queue on entry: SerialQueue::assertCurrent).
    enum class StableKind { settled, transient, failed };
    struct StableOutcome {
        StableKind kind = StableKind::settled;
        Snapshot snapshot;
        TransientFailure transient;
        Failure failure;
    };
    StableOutcome stableSnapshot();
    NativeDeckWatcherResult<> rescanAndPublish(bool deferTransient);
    void publishTransition(const Snapshot& next);
    void emit(NativeDeckWatcherEventBody body, bool terminal = false);
    void openDelivery();
    void closeDelivery();
    void failWatcher();
    void revokeObservation();
    void stopOnQueue();
    // A scan issue that ends a start: the refused entry is kept.
    Failure sourceUnavailableFrom(const NativeDeckWatcherScanIssue& issue);

    // Sources.
    NativeDeckWatcherResult<std::int64_t> preflightDescriptorBudget() const;
    std::expected<void, NativeDeckWatcherScanIssue> rebuildSources(const Snapshot& next);
    void armPollingFallback();
    void recoverPollingAfterStableSnapshot(const Snapshot& settled);
    void cancelAllSources();
    void filesystemSignal(bool polling);
    void schedulePoll(std::chrono::milliseconds delay);

    // Self-transactions.
    void classify(const std::string& path, const Snapshot& next);
    // Ends the active self-transaction, if any, and reports the paths it did not account for.
    void completeSelfTransaction();

    // Strict start.
    NativeDeckWatcherResult<ObservationFrontier> startStrictOnQueue(
        const EnrollmentInventory& expected);

    const Context context_;
    const Handler handler_;
    const DeliveryQueue deliveryQueue_;
    const std::shared_ptr<NativeDeckWatcherDeliveryGate> deliveryGate_;
    const std::shared_ptr<NativeDeckWatcherObservationGate> observationGate_;
    std::unique_ptr<platform::SerialQueue> queue_;

    // State of the watcher queue.
    std::uint64_t deliveryToken_ = 0;
    State state_ = State::idle;
    std::optional<NativeDeckWatcherRefusalEntry> refusedEntry_;
    std::optional<RootIdentity> boundRoot_;
    std::optional<Snapshot> snapshot_;
    std::optional<SelfTransaction> activeTransaction_;
    struct ArmedSource {
        WatchNode node;
        platform::FileEventSource source;
    };
    std::map<std::string, ArmedSource> sources_;
    std::optional<platform::Timer> pollingSource_;
    std::optional<platform::Timer> receiptAuditSource_;
    std::int64_t pollingDelayMilliseconds_ = 250;
    NativeDeckWatcherDigestCache digestCache_{512};
    std::optional<std::int64_t> descriptorBudget_;
    bool pollingFallbackRequired_ = false;
    bool scanScheduled_ = false;
    std::uint64_t sequence_ = 0;
    std::uint64_t startupDigestBytes_ = 0;
};

}  // namespace dudodozo
