// CoordinatorCore::Engine: the deck-write engine. Every native change to a deck folder is made
// through one: a write is authorised for the loaded deck, admitted against the deck's write
// boundaries (runtime-sync lock, content publication fence, recovery of interrupted operations),
// evaluated with the pure functions of the deck's own runtime in a JavaScript context, and landed
// under exact preconditions behind a durable operation record, with a handoff certificate per
// phase, a receipt and live git history. Every operation answers a CoordinatorResponse; nothing
// throws to the caller.
//
// (CoordinatorCore is the namespace of the coordinator's stateless functions; the Engine is the
// one object that holds the core's state: its store, its log and the lineage of its own writes.)
//
// Thread safety: an Engine is used from one thread, the document coordinator's serial queue (a
// dedicated thread); the JavaScript contexts it makes belong to that thread. The first call binds
// the engine to its thread and every later call checks it (debug and sanitizer builds).
// Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coordinator/fenced/CoordinatorAgentTurn.h"
#include "coordinator/fenced/CoordinatorGitVersion.h"
#include "coordinator/fenced/CoordinatorWriteObservation.h"
#include "coordinator/fenced/CoordinatorWriteStore.h"
#include "coordinator/history/CoordinatorDurableOperation.h"
#include "platform/Bytes.h"
#include "platform/JsContext.h"
#include "platform/Json.h"
#include "store/history/DeckContentOperationWALV3.h"
#include "store/history/RecentHistoryStore.h"
#include "store/source/CoordinatorDeckFiles.h"
#include "store/source/CoordinatorRefusals.h"
#include "store/source/CoordinatorResponse.h"
#include "store/source/CoordinatorRuntime.h"

namespace dudodozo::CoordinatorCore {

// The document revisions and retired section tokens the engine's own writes produced for one
// deck, so that a page's slightly stale token is taken for the current one.
struct Lineage {
    static constexpr std::size_t bound = 64;
    std::set<std::string> revisions;
    std::map<std::string, std::set<std::string>> retiredSectionTokens;
    bool operator==(const Lineage&) const = default;
};

// What the operation log says about one phase of an operation.
struct OperationHandoffEvidence {
    enum class Kind { present, absent, unsafe };
    Kind kind = Kind::unsafe;
    std::optional<FileStore::OperationHandoffCertificateRecord> record;  // present only
};

class Engine {
  public:
    using Log = std::function<void(const std::string&)>;

    struct Options {
        // The toolkit's root folder (its "template/deck-runtime.js" serves decks without a copy).
        std::function<std::string()> kitRoot;
        // ProductionCoordinatorStore when none is given.
        std::shared_ptr<CoordinatorWriteStore> store;
        // One diagnostic line per call; the system log when none is given.
        Log log;
    };

    // One page write, as the page bridge, the history host or the native deck service send it.
    struct WriteRequest {
        std::string deckPath;
        std::string rawOperation;  // may carry a path before the name ("/deck/x/edit")
        std::string bodyJSON;      // a JSON object
        std::string client;        // written into the native marker by the landing
        std::string claimedSlug;
        std::optional<std::string> loadedSlug = {};
        std::optional<std::string> pageSlug = {};
        // Present for natively authored writes, which must name their history gesture.
        std::optional<CoordinatorWriteObservationSink> observation = {};
        // An exact historical source (relative path, bytes); only slide restore uses it.
        std::optional<std::pair<std::string, platform::Bytes>> hostHistoricalSource = {};
    };

    explicit Engine(Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    CoordinatorWriteStore& store() { return *store_; }
    std::string kitRoot() const;
    void log(const std::string& line) const;

    // ---- Runtime contexts ----------------------------------------------------------------------

    RawRuntimeMaterial selectedRawRuntime(const std::string& deckPath) const;
    std::expected<LoadedRuntime, std::string> loadRawContext(const std::string& deckPath) const;
    // The raw load followed by the coordinator ABI check; the failure text otherwise.
    std::expected<std::shared_ptr<platform::JsContext>, std::string> loadContext(
        const std::string& deckPath) const;
    // loadContext through this thread's context cache when one is installed (a feedback send).
    std::expected<std::shared_ptr<platform::JsContext>, std::string> pureRuntimeContext(
        const std::string& deckPath) const;

    // ---- Deck files ----------------------------------------------------------------------------

    // The deck's authored files read at one moment with the given validated language table; none
    // when the source snapshot or a sidecar cannot be read exactly (a sidecar's message goes to
    // onFailure and to the log). Never writes.
    std::optional<DeckFiles> readFiles(
        const std::string& deckPath, const platform::Json& languageTable,
        const std::function<void(const std::string&)>& onFailure = nullptr) const;

    // ---- The fenced write ----------------------------------------------------------------------

    // Refuses decks on volumes that cannot save, then runs the admission ladder, the evaluation
    // and the landing.
    CoordinatorResponse write(const WriteRequest& request);

    // ---- Recovery ------------------------------------------------------------------------------

    // Takes the runtime-sync lock and the content fence, then recovers; false when anything
    // interrupted is left (or the lock or fence cannot be taken).
    bool recoverOutstanding(const std::string& deckPath);
    // The recovery itself; REQUIRES the caller to hold both.
    bool recoverOutstandingUnderRuntimeBoundary(
        const std::string& deckPath, const std::optional<ReceiptRootAuthority>& receiptAuthority);

    // ---- Durable operation record --------------------------------------------------------------

    // Publishes the version 2 record of a fenced content operation before anything moves; none
    // (nothing published) when a predecessor cannot be pinned, the source changed, or the log
    // refused the record.
    std::optional<PreparedContentOperation> prepareOperation(
        const std::string& deckPath, const std::string& receiptID,
        const std::map<std::string, std::string>& sourceFiles,
        const std::set<std::string>& deletedPaths,
        const std::map<std::string, std::string>& derivedFiles, const DeckSourceClaim& sourceClaim,
        const std::string& savedSourceSHA256, const std::string& message, bool commit,
        const std::optional<DerivedFailure>& derivedFailure);

    // ---- Receipts and handoff evidence ---------------------------------------------------------

    // Persists the receipt's allowed keys plus "updatedAt"; nothing on success, else why not.
    std::optional<std::string> persistReceipt(const std::string& deckPath,
                                              const platform::Json& body,
                                              FileStore::StableRootIdentity root,
                                              const std::function<void(double)>& stamped = nullptr);
    // The public body (keys beginning "_" removed) plus "updatedAt", or the persistence failure
    // fields; and whether it was persisted.
    std::pair<platform::Json, bool> publishReceipt(const std::string& deckPath,
                                                   const platform::Json& body,
                                                   FileStore::StableRootIdentity root);
    // Persists the public body again without the two private operation keys.
    bool finalizeOperationReceipt(const std::string& deckPath, platform::Json publicBody,
                                  const FileStore::OperationWALAuthority& authority);
    bool retireResidualOperation(
        const std::string& deckPath, const FileStore::OperationWALAuthority& authority,
        const std::vector<FileStore::OperationHandoffCertificateAuthority>& certificates);
    OperationHandoffEvidence operationHandoffEvidence(
        const std::string& deckPath, const FileStore::OperationWALAuthority& authority,
        FileStore::OperationHandoffPhase phase);
    bool contentHandoffPreconditionsAreCurrent(
        const std::string& deckPath,
        const std::map<std::string, FileStore::WritePrecondition>& preconditions,
        FileStore::StableRootIdentity root);
    // History "recorded" or "disabled", or "failed" with a pending history record that the store
    // still holds.
    bool residualHistoryIsDurablyOwned(const CoordinatorStoreResult& history,
                                       const std::string& deckPath,
                                       FileStore::StableRootIdentity root);

    // Writes the terminal supersession receipt of an interrupted unified-history operation,
    // retires its record with the certificates and finalizes the receipt; true only when all of
    // that succeeded (a published receipt stays when a later step fails).
    bool finishUnifiedHistorySupersession(
        const std::string& deckPath, const DeckContentOperationWALV3& operation,
        const FileStore::OperationWALAuthority& authority,
        const std::vector<FileStore::OperationHandoffCertificateRecord>& certificates,
        const std::optional<std::string>& terminalDisposition, const std::string& detail);

    // ---- Live history and lineage
    // ----------------------------------------------------------------

    // History of the written paths (private feedback files left out), committed when asked and a
    // path is left.
    CoordinatorStoreResult recordLiveContentHistory(
        const std::string& deckPath, const std::vector<std::string>& paths,
        const std::string& message, bool commit, const std::string& receiptID,
        const std::map<std::string, std::string>& expectedSHA256,
        FileStore::StableRootIdentity root);
    // Extends the deck's lineage by a derived transition; REQUIRES the runtime-sync lock.
    bool recordDerivedTransitionUnderRuntimeBoundary(const std::string& deckPath,
                                                     const std::string& beforeDeck,
                                                     const std::string& afterDeck);
    // The same, taking the runtime-sync lock itself.
    bool recordDerivedTransition(const std::string& deckPath, const std::string& beforeDeck,
                                 const std::string& afterDeck);
    const std::map<std::string, Lineage>& lineage() const { return lineage_; }
    // The deck's lineage restarts at one revision with no retired tokens.
    void resetLineage(const std::string& deckPath, const std::string& revision);

    // ---- Hooks ---------------------------------------------------------------------------------

    // Installed after construction, before the first operation that needs them (the web-chat
    // turn plan installs the agent-turn hooks; the document coordinator the git version hooks).
    // An operation whose hook is missing refuses as unavailable.
    AgentTurnHooks agentTurnHooks;
    GitVersionHooks gitVersionHooks;

    // ---- Diagnostics ---------------------------------------------------------------------------

    std::int64_t recoveryOperationRecords = 0;
    std::int64_t adoptionProofReadBytes = 0;

  private:
    friend class FencedWrite;
    friend class FencedLanding;
    friend CoordinatorResponse landUnchanged(Engine&, const std::string&, const std::string&,
                                             platform::Json, const DeckFiles&, const std::string&,
                                             const std::optional<RecentHistoryStore>&);

    void checkThread() const;

    Options options_;
    std::shared_ptr<CoordinatorWriteStore> store_;
    std::map<std::string, Lineage> lineage_;
    mutable std::optional<std::thread::id> thread_;
};

// The status of a runtime-reported error code: 409 "stale", "stale-doc", "stale-note"; 422
// "unsupported-note-id", "invalid-note-source", "unsupported-clone-identity", "invalid-slide";
// 400 for codes containing "boundary", "unknown lang" and "bad-encoding"; 404 "unknown id"; 500
// for any other.
int statusFor(const std::string& code);

// The 503 refusal "pipeline-unavailable" with recovery "kit-sync".
CoordinatorResponse pipelineUnavailable(const std::string& detail);

// The body with "recentHistory" ("disabled" without a state) and "recentHistoryState".
platform::Json recentHistoryReceipt(platform::Json body,
                                    const std::optional<platform::Json>& stateDictionary);

// The last 400 characters (code points) of a text.
std::string lastCharacters(const std::string& text, std::size_t count = 400);

}  // namespace dudodozo::CoordinatorCore
