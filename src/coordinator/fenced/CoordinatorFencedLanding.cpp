#include "coordinator/fenced/CoordinatorFencedLanding.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "coordinator/CoordinatorStoreGlue.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/history/CoordinatorHistoryMessages.h"
#include "coordinator/history/CoordinatorOperationClaims.h"
#include "platform/Crypto.h"
#include "platform/Fs.h"
#include "platform/Text.h"
#include "store/source/CoordinatorNativeFingerprint.h"

namespace dudodozo::CoordinatorCore {

namespace fs = platform::fs;
using platform::Json;
using Phase = FileStore::OperationHandoffPhase;
using Aggregate = FileStore::OperationHandoffAggregate;
using Certificate = FileStore::OperationHandoffCertificateRecord;
using WritePrecondition = FileStore::WritePrecondition;

namespace {

constexpr const char* kMarkerName = ".dudodozo-native";

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> sortedUnique(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

std::vector<std::string> unite(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return sortedUnique(std::move(all));
}

std::vector<FileStore::OperationHandoffCertificateAuthority> authorities(
    const std::vector<Certificate>& certificates) {
    std::vector<FileStore::OperationHandoffCertificateAuthority> out;
    for (const auto& certificate : certificates)
        out.push_back(certificate.authority);
    return out;
}

}  // namespace

std::optional<SidecarStamp> sidecarStamp(const std::string& path) {
    auto bytes = fs::readFile(path);
    if (!bytes) return std::nullopt;
    std::string text = platform::toString(*bytes);
    if (!platform::Text::isValidUtf8(text)) return std::nullopt;
    auto status = fs::statAt(AT_FDCWD, path);
    if (!status) return std::nullopt;
    SidecarStamp stamp;
    stamp.contents = std::move(text);
    stamp.fileNumber = status->inode;
    stamp.modified = static_cast<double>(status->modified.seconds) +
                     static_cast<double>(status->modified.nanoseconds) / 1e9;
    stamp.size = static_cast<std::uint64_t>(status->size);
    return stamp;
}

class FencedLanding {
  public:
    FencedLanding(Engine& engine, LandingInput input)
        : engine_(engine), store_(engine.store()), in_(std::move(input)) {}

    CoordinatorResponse run() {
        // 1 to 3: phases, receipt identifier, message and commit.
        const bool hasDerivedFiles = in_.derivedPlan && !in_.derivedPlan->files.empty();
        expectedPhases_ = hasDerivedFiles ? std::vector<Phase>{Phase::source, Phase::derived}
                                          : std::vector<Phase>{Phase::source};
        auto uuid = platform::randomUUID();
        if (!uuid) {
            return contentUnavailable("could not make a receipt identifier",
                                      ContentUnavailableCause::journal);
        }
        receiptID_ = *uuid;
        message_ = "dudodozo: " + in_.operation;
        commit_ = gitAuto(in_.deckPath);
        root_ = {in_.sourceClaim.rootDevice, in_.sourceClaim.rootInode};
        for (const auto& [path, text] : in_.sourceFiles)
            sortedSourcePaths_.push_back(path);
        for (const auto& path : in_.deletedPaths)
            sortedSourcePaths_.push_back(path);
        sortedSourcePaths_ = sortedUnique(sortedSourcePaths_);

        // 4. The watcher's write window; a refusal stops the write before anything exists.
        if (in_.observation && in_.observation->begin) {
            CoordinatorWriteObservationPlan plan;
            plan.transactionID = receiptID_;
            for (const auto& [path, text] : in_.sourceFiles)
                plan.expectedRegularFiles[path].insert(platform::toBytes(text));
            if (in_.derivedPlan) {
                for (const auto& [path, text] : in_.derivedPlan->files)
                    plan.expectedRegularFiles[path].insert(platform::toBytes(text));
            }
            plan.expectedMissingFiles = in_.deletedPaths;
            if (auto begun = in_.observation->begin(plan); !begun) {
                return contentUnavailable(
                    "native watcher refused the write window: " + begun.error(),
                    ContentUnavailableCause::writeWindow);
            }
            windowOpen_ = true;
        }
        CoordinatorResponse answer = land();
        if (windowOpen_ && in_.observation->finish) {
            if (auto finished = in_.observation->finish(receiptID_); !finished) {
                engine_.log("native watcher could not finish transaction " + receiptID_ + ": " +
                            finished.error());
            }
        }
        return answer;
    }

  private:
    // ---- Source phase ----------------------------------------------------------------------

    CoordinatorResponse land() {
        // 5. The durable record. The saved source digest is that of the new text when the
        //    source is written, else the source as read (the record requires exactly that).
        const bool writesSource = in_.sourceFiles.contains(in_.sourceClaim.relativePath);
        const std::string savedSourceSHA256 =
            writesSource ? sha256(in_.newSourceText) : in_.sourceClaim.sha256;
        auto prepared = engine_.prepareOperation(
            in_.deckPath, receiptID_, in_.sourceFiles, in_.deletedPaths,
            in_.derivedPlan ? in_.derivedPlan->files : std::map<std::string, std::string>{},
            in_.sourceClaim, savedSourceSHA256, message_, commit_, in_.derivedFailure);
        if (!prepared) {
            abandonRecentHistory();
            return contentUnavailable("could not persist the native operation journal",
                                      ContentUnavailableCause::journal);
        }
        prepared_ = std::move(*prepared);

        // 6. The marker names the writing client.
        sourceStamp_ = writeMarker(false);

        // 7. Inputs of the source transaction.
        std::map<std::string, WritePrecondition> preconditions;
        std::map<std::string, FileStore::FileMutation> mutations;
        for (const auto& path : sortedSourcePaths_) {
            preconditions[path] = prepared_.predecessorClaims.at(path);
        }
        preconditions[in_.sourceClaim.relativePath] = WritePrecondition::exact(
            in_.sourceClaim.device, in_.sourceClaim.inode, in_.sourceClaim.sha256);
        for (const auto& [path, text] : in_.sourceFiles) {
            mutations.emplace(path, FileStore::FileMutation::write(platform::toBytes(text)));
        }
        for (const auto& path : in_.deletedPaths) {
            mutations.emplace(path, FileStore::FileMutation::delete_());
        }
        expectedSourceDigests_ = store_.contentSHA256(in_.sourceFiles);
        for (const auto& path : in_.deletedPaths)
            expectedSourceDigests_[path] = "missing";

        // 8. The source transaction; 9. store recovery when it failed.
        CoordinatorWriteStore::MutateRequest request;
        request.deckPath = in_.deckPath;
        request.mutations = std::move(mutations);
        request.message = message_;
        request.commit = false;
        request.preconditions = std::move(preconditions);
        request.sourceTopology =
            FileStore::SourceTopology{root_.device, root_.inode, in_.sourceClaim.relativePath};
        request.expectedRoot = root_;
        request.transactionID = receiptID_;
        request.operationHandoff =
            FileStore::OperationHandoffRequest{prepared_.authority, Phase::source, std::nullopt};
        sourceResult_ = store_.mutate(request);
        std::optional<std::string> reportedError = sourceResult_.error;
        if (sourceResult_.error) {
            auto recovery = store_.recoverTransaction(in_.deckPath, std::nullopt);
            if (recovery.error) reportedError = recovery.error;
        }
        // 10. Checkpoint.
        checkpoint("source");

        // 11, 12. The evidence and the outcome of the source phase.
        auto evidence =
            engine_.operationHandoffEvidence(in_.deckPath, prepared_.authority, Phase::source);
        switch (evidence.kind) {
            case OperationHandoffEvidence::Kind::unsafe:
                return pendingContentResponse(
                    reportedError.value_or("source handoff authority is unsafe"),
                    sourceResult_.wrote);
            case OperationHandoffEvidence::Kind::absent:
                if (sourceResult_.error) return withdrawOrPend(*sourceResult_.error);
                return pendingContentResponse("source handoff certificate is not durable",
                                              sourceResult_.wrote);
            case OperationHandoffEvidence::Kind::present:
                break;
        }
        sourceCertificate_ = *evidence.record;

        // 12a. What the certificate promises.
        auto candidates = contentHandoffCandidatePreconditions(
            *sourceCertificate_, receiptID_, expectedSourceDigests_, Phase::source);
        if (!candidates) {
            return pendingContentResponse("source handoff certificate does not match the operation",
                                          sourceResult_.wrote);
        }
        sourceCandidates_ = std::move(*candidates);
        // 12b. By aggregate.
        switch (sourceCertificate_->aggregate) {
            case Aggregate::contentChanged:
                return terminalizeContentSupersession(
                    sourceResult_.error.value_or("source publication was superseded"),
                    {*sourceCertificate_}, "content-changed", sourceResult_.wrote);
            case Aggregate::superseded:
                if (FileStore::operationHandoffIncludesMovement(*sourceCertificate_)) {
                    return terminalizeContentSupersession(
                        sourceResult_.error.value_or("source publication was superseded"),
                        {*sourceCertificate_}, "superseded", sourceResult_.wrote);
                }
                return pendingContentResponse(
                    "zero-movement source supersession carried a certificate", sourceResult_.wrote);
            case Aggregate::landed:
                break;
        }
        // 12c. Proof of the landed source.
        if (!sourceLandedAsCertified(writesSource)) {
            return terminalizeContentSupersession(
                "saved source changed after its exact movement certificate", {*sourceCertificate_},
                "post-certificate-superseded", sourceResult_.wrote);
        }
        // 12d. Recent history; 12e. lineage.
        if (in_.recentHistory && in_.recentIntent) {
            recentState_ = in_.recentHistory->settleSource(*in_.recentIntent, false).dictionary();
        }
        recordLineageAfterSource();

        // 13. Continue.
        if (!in_.derivedPlan) {
            return sourceOnlyCompletion(in_.derivedFailure.value_or(
                DerivedFailure{"pipeline-failed", "derived planning failed"}));
        }
        return derivedPhase();
    }

    // Step 12, "absent" with a store error: withdrawn when nothing was left behind.
    CoordinatorResponse withdrawOrPend(const std::string& storeError) {
        const auto journal = store_.mutationJournalStatus(in_.deckPath, root_);
        if (journal == FileStore::AuthorityPresence::absent &&
            engine_.retireResidualOperation(in_.deckPath, prepared_.authority, {})) {
            abandonRecentHistory();
            removeMarkerIfMatching(sourceStamp_);
            if (store_.isWritePreconditionRefusal(storeError)) {
                return refusal("source-changed", 409, Json::object(), sourceResult_, std::nullopt,
                               storeError);
            }
            return refusal("write failed: " + storeError, 500, Json::object(), sourceResult_,
                           std::nullopt, std::nullopt);
        }
        return pendingContentResponse(storeError, sourceResult_.wrote);
    }

    bool sourceLandedAsCertified(bool writesSource) {
        if (!engine_.contentHandoffPreconditionsAreCurrent(in_.deckPath, sourceCandidates_, root_))
            return false;
        if (!store_.pathsMatch(in_.deckPath, expectedSourceDigests_)) return false;
        auto canonical = DeckSourceSnapshot::canonicalRootFor(in_.deckPath);
        if (!canonical) return false;
        auto snapshot = DeckSourceSnapshot::capture(*canonical);
        if (!snapshot) return false;
        const DeckSourceClaim claim = snapshot->claim();
        if (claim.relativePath != in_.sourceClaim.relativePath ||
            claim.rootDevice != in_.sourceClaim.rootDevice ||
            claim.rootInode != in_.sourceClaim.rootInode) {
            return false;
        }
        if (writesSource) {
            auto expected = expectedSourceDigests_.find(in_.sourceClaim.relativePath);
            return expected != expectedSourceDigests_.end() && claim.sha256 == expected->second;
        }
        return in_.sourceClaim.matchesLegacyOperationIdentity(claim);
    }

    void recordLineageAfterSource() {
        auto& lineage = engine_.lineage_;
        if (in_.operation == "note") {
            if (!lineage.contains(in_.deckPath)) {
                if (auto read = fingerprint(in_.readDeck, *in_.context)) {
                    lineage[in_.deckPath] = Lineage{{read->revision}, {}};
                }
            }
            return;
        }
        if (auto written = fingerprint(in_.newSourceText, *in_.context)) {
            lineage[in_.deckPath] = Lineage{{written->revision}, {}};
        } else {
            lineage.erase(in_.deckPath);
        }
    }

    // ---- Derived phase ---------------------------------------------------------------------

    CoordinatorResponse derivedPhase() {
        const DerivedPlan& plan = *in_.derivedPlan;
        const std::string& sourcePath = in_.sourceClaim.relativePath;
        std::map<std::string, WritePrecondition> predecessors;
        std::optional<FileStore::SourceTopology> topology;
        // 1. Rebind the selected source when the plan rewrites it.
        if (plan.files.contains(sourcePath)) {
            auto canonical = DeckSourceSnapshot::canonicalRootFor(in_.deckPath);
            auto snapshot = canonical
                                ? DeckSourceSnapshot::capture(*canonical)
                                : std::expected<DeckSourceSnapshot, DeckSourceSnapshotFailure>(
                                      std::unexpected(canonical.error()));
            if (!snapshot) {
                return derivedSourceSuperseded(
                    "cannot bind saved source before derived publication: " +
                    snapshot.error().description());
            }
            // A source the source phase did not write must still be the one read; the plan
            // rewrites it (renumbered) all the same.
            const bool sourceWritten = in_.sourceFiles.contains(sourcePath);
            const DeckSourceClaim claim = snapshot->claim();
            if (snapshot->name != sourcePath ||
                (sourceWritten ? snapshot->data != platform::toBytes(in_.newSourceText)
                               : !in_.sourceClaim.matchesLegacyOperationIdentity(claim))) {
                return derivedSourceSuperseded(
                    "saved source changed while derived outputs were planned");
            }
            const auto exact = WritePrecondition::exact(claim.device, claim.inode, claim.sha256);
            auto promised = sourceCandidates_.find(sourcePath);
            const bool same = sourceWritten
                                  ? promised != sourceCandidates_.end() && promised->second == exact
                                  : exact == WritePrecondition::exact(in_.sourceClaim.device,
                                                                      in_.sourceClaim.inode,
                                                                      in_.sourceClaim.sha256);
            if (!same) {
                return derivedSourceSuperseded(
                    "saved source identity changed before derived publication");
            }
            predecessors[sourcePath] = exact;
            topology = FileStore::SourceTopology{claim.rootDevice, claim.rootInode, sourcePath};
        }
        // 2. Predecessors of the derived files.
        for (const auto& [path, text] : plan.files) {
            if (in_.sourceFiles.contains(path)) {
                auto captured = store_.captureWritePrecondition(in_.deckPath, path, root_);
                auto promised = sourceCandidates_.find(path);
                if (!captured || promised == sourceCandidates_.end() ||
                    !(*captured == promised->second)) {
                    return derivedSourceSuperseded(
                        "a saved source member changed before derived publication");
                }
                predecessors[path] = *captured;
            } else {
                auto claim = prepared_.predecessorClaims.find(path);
                if (claim == prepared_.predecessorClaims.end()) {
                    return derivedSourceSuperseded("a derived predecessor claim is unavailable");
                }
                predecessors[path] = claim->second;
            }
        }
        // 3. Marker; 4. expected digests.
        derivedStamp_ = writeMarker(true);
        const auto expectedDerived = store_.contentSHA256(plan.files);
        // 5. A plan without files completes with the source certificate alone.
        if (plan.files.empty()) return completionWithoutDerivedFiles();

        // 6. The derived transaction.
        CoordinatorWriteStore::MutateRequest request;
        request.deckPath = in_.deckPath;
        for (const auto& [path, text] : plan.files) {
            request.mutations.emplace(path,
                                      FileStore::FileMutation::write(platform::toBytes(text)));
        }
        request.message = "dudodozo: derived";
        request.commit = false;
        request.preconditions = std::move(predecessors);
        request.sourceTopology = topology;
        request.expectedRoot = root_;
        request.transactionID = receiptID_;
        request.operationHandoff = FileStore::OperationHandoffRequest{
            prepared_.authority, Phase::derived, sourceCertificate_->authority};
        const CoordinatorStoreResult derivedResult = store_.mutate(request);
        std::optional<std::string> reportedError = derivedResult.error;
        if (derivedResult.error) {
            auto recovery = store_.recoverTransaction(in_.deckPath, std::nullopt);
            if (recovery.error) reportedError = recovery.error;
        }
        // 7. Checkpoint.
        checkpoint("derived");

        // 8. Evidence and outcome.
        const auto undecided = unite(sortedSourcePaths_, derivedResult.wrote);
        auto evidence =
            engine_.operationHandoffEvidence(in_.deckPath, prepared_.authority, Phase::derived);
        switch (evidence.kind) {
            case OperationHandoffEvidence::Kind::unsafe:
                return derivedPending(reportedError.value_or("derived handoff authority is unsafe"),
                                      undecided);
            case OperationHandoffEvidence::Kind::absent:
                if (derivedResult.error) {
                    const std::string& storeError = *derivedResult.error;
                    if (store_.mutationJournalStatus(in_.deckPath, root_) !=
                        FileStore::AuthorityPresence::absent) {
                        return derivedPending(storeError, undecided);
                    }
                    removeMarkerIfMatching(derivedStamp_);
                    if (store_.isWritePreconditionRefusal(storeError) ||
                        store_.isMutationSuperseded(storeError)) {
                        return derivedSourceSuperseded(
                            "saved source changed before derived landing: " + storeError);
                    }
                    return derivedPending(storeError, sortedSourcePaths_);
                }
                return derivedPending("derived handoff certificate is not durable", undecided);
            case OperationHandoffEvidence::Kind::present:
                break;
        }
        const Certificate derivedCertificate = *evidence.record;
        // 9. Proof of the derived certificate.
        auto derivedCandidates = contentHandoffCandidatePreconditions(
            derivedCertificate, receiptID_, expectedDerived, Phase::derived);
        if (!derivedCandidates ||
            derivedCertificate.predecessorSourceCertificate != sourceCertificate_->authority) {
            return derivedPending("derived handoff certificate does not match the operation",
                                  undecided);
        }
        const std::vector<Certificate> both = {*sourceCertificate_, derivedCertificate};
        switch (derivedCertificate.aggregate) {
            case Aggregate::contentChanged:
                return terminalizeContentSupersession(
                    derivedResult.error.value_or("derived publication was superseded"), both,
                    "content-changed", undecided);
            case Aggregate::superseded:
                if (FileStore::operationHandoffIncludesMovement(derivedCertificate)) {
                    return terminalizeContentSupersession(
                        derivedResult.error.value_or("derived publication was superseded"), both,
                        "superseded", undecided);
                }
                return derivedPending("zero-movement derived supersession carried a certificate",
                                      undecided);
            case Aggregate::landed:
                break;
        }
        auto combined = sourceCandidates_;
        for (const auto& [path, precondition] : *derivedCandidates)
            combined[path] = precondition;
        if (!engine_.contentHandoffPreconditionsAreCurrent(in_.deckPath, combined, root_) ||
            !store_.pathsMatch(in_.deckPath, expectedDerived)) {
            return terminalizeContentSupersession(
                "derived output changed after its exact movement certificate", both,
                "post-certificate-superseded", undecided);
        }

        // 10. Completion with derived files.
        std::vector<std::string> derivedPaths;
        for (const auto& [path, text] : plan.files)
            derivedPaths.push_back(path);
        const auto written = unite(sortedSourcePaths_, derivedPaths);
        (void)engine_.recordDerivedTransitionUnderRuntimeBoundary(in_.deckPath, in_.newSourceText,
                                                                  plan.deck);
        auto expected = expectedSourceDigests_;
        for (const auto& [path, digest] : expectedDerived)
            expected[path] = digest;
        const auto history = engine_.recordLiveContentHistory(in_.deckPath, written, message_,
                                                              commit_, receiptID_, expected, root_);
        if (history.error || history.source != "saved" || history.history == "pending") {
            return liveContentHistoryPendingResponse(history, "current", std::nullopt, plan.deck,
                                                     written);
        }
        if (!engine_.contentHandoffPreconditionsAreCurrent(in_.deckPath, combined, root_)) {
            return terminalizeContentSupersession(
                "certified content identity changed after history", both,
                "post-certificate-superseded", written);
        }
        Json body = receipt(in_.responseBody, history, "current");
        body["derivedAt"] = now();
        body["receiptID"] = receiptID_;
        body["writer"] = "native";
        body = finalCoordinates(std::move(body), in_.operation, in_.requestBody, plan.deck,
                                *in_.context);
        if (in_.recentHistory && in_.recentIntent) {
            recentState_ = in_.recentHistory->settleFinal(*in_.recentIntent).dictionary();
        }
        body = recentHistoryReceipt(std::move(body), recentState_);
        return landed(std::move(body), history, both, written,
                      "content receipt authority is unavailable");
    }

    // Step 11 of the derived phase: the plan had no files.
    CoordinatorResponse completionWithoutDerivedFiles() {
        const auto history =
            engine_.recordLiveContentHistory(in_.deckPath, sortedSourcePaths_, message_, commit_,
                                             receiptID_, expectedSourceDigests_, root_);
        if (history.error || history.source != "saved" || history.history == "pending") {
            return liveContentHistoryPendingResponse(history, "current", std::nullopt,
                                                     in_.derivedPlan->deck, sortedSourcePaths_);
        }
        if (!engine_.contentHandoffPreconditionsAreCurrent(in_.deckPath, sourceCandidates_,
                                                           root_)) {
            return terminalizeContentSupersession(
                "saved source identity changed after history", {*sourceCertificate_},
                "post-certificate-superseded", sortedSourcePaths_);
        }
        Json body = receipt(in_.responseBody, history, "current");
        body["derivedAt"] = now();
        body["receiptID"] = receiptID_;
        body["writer"] = "native";
        body = finalCoordinates(std::move(body), in_.operation, in_.requestBody,
                                in_.derivedPlan->deck, *in_.context);
        settleSourceTerminally();
        body = recentHistoryReceipt(std::move(body), recentState_);
        return landed(std::move(body), history, {*sourceCertificate_}, sortedSourcePaths_,
                      "source-only receipt authority is unavailable");
    }

    // The source landed but derivation failed.
    CoordinatorResponse sourceOnlyCompletion(const DerivedFailure& failure) {
        const auto history =
            engine_.recordLiveContentHistory(in_.deckPath, sortedSourcePaths_, message_, commit_,
                                             receiptID_, expectedSourceDigests_, root_);
        if (history.error || history.source != "saved" || history.history == "pending") {
            return liveContentHistoryPendingResponse(history, "failed", failure, in_.newSourceText,
                                                     sortedSourcePaths_);
        }
        if (!engine_.contentHandoffPreconditionsAreCurrent(in_.deckPath, sourceCandidates_,
                                                           root_)) {
            return terminalizeContentSupersession(
                "saved source identity changed after history", {*sourceCertificate_},
                "post-certificate-superseded", sortedSourcePaths_);
        }
        Json body = savedDerivedFailure(in_.responseBody, history, failure);
        body = finalCoordinates(std::move(body), in_.operation, in_.requestBody, in_.newSourceText,
                                *in_.context);
        settleSourceTerminally();
        body = recentHistoryReceipt(std::move(body), recentState_);
        return landed(std::move(body), history, {*sourceCertificate_}, sortedSourcePaths_,
                      "source receipt authority is unavailable");
    }

    // ---- Answers -----------------------------------------------------------------------------

    // Bind, publish, retire when the history is durably owned, finalize; 200 with the published
    // body whatever the last steps decided.
    CoordinatorResponse landed(Json body, const CoordinatorStoreResult& history,
                               const std::vector<Certificate>& certificates,
                               const std::vector<std::string>& wrote, const std::string& detail) {
        auto bound =
            bindOperationReceiptAuthority(body, prepared_.authority, certificates, expectedPhases_);
        if (!bound) return contentReceiptUnavailable(body, wrote, detail);
        auto [published, persisted] = engine_.publishReceipt(in_.deckPath, *bound, root_);
        if (persisted && engine_.residualHistoryIsDurablyOwned(history, in_.deckPath, root_) &&
            engine_.retireResidualOperation(in_.deckPath, prepared_.authority,
                                            authorities(certificates))) {
            (void)engine_.finalizeOperationReceipt(in_.deckPath, body, prepared_.authority);
        }
        return {200, std::move(published), wrote};
    }

    CoordinatorResponse pendingContentResponse(const std::string& detail,
                                               const std::vector<std::string>& wrote) {
        Json body = in_.responseBody;
        body["ok"] = true;
        body["source"] = "saved";
        body["sourceRecovery"] = {{"code", "source-recovery"}, {"message", lastCharacters(detail)}};
        body["derived"] = "pending";
        body["history"] = "pending";
        body["historyReason"] = "source-recovery";
        body["receiptID"] = receiptID_;
        body["writer"] = "native";
        body["_operationWALAuthority"] =
            FileStore::encodeOperationWALAuthority(prepared_.authority);
        body = finalCoordinates(std::move(body), in_.operation, in_.requestBody, in_.newSourceText,
                                *in_.context);
        auto [published, persisted] = engine_.publishReceipt(in_.deckPath, body, root_);
        (void)persisted;  // the record stays for recovery either way
        return {200, std::move(published), wrote};
    }

    CoordinatorResponse derivedPending(const std::string& detail,
                                       const std::vector<std::string>& wrote) {
        Json body = in_.responseBody;
        body["ok"] = true;
        body["source"] = "saved";
        body["derived"] = "pending";
        body["derivedFailure"] = {{"code", "derived-recovery"},
                                  {"message", lastCharacters(detail)}};
        body["history"] = "pending";
        body["historyReason"] = "derived-recovery";
        body["receiptID"] = receiptID_;
        body["writer"] = "native";
        body = finalCoordinates(std::move(body), in_.operation, in_.requestBody, in_.newSourceText,
                                *in_.context);
        body = recentHistoryReceipt(std::move(body), recentState_);
        auto bound = bindOperationReceiptAuthority(body, prepared_.authority, {*sourceCertificate_},
                                                   expectedPhases_);
        if (!bound) {
            return contentReceiptUnavailable(body, wrote,
                                             "derived recovery authority is unavailable");
        }
        auto [published, persisted] = engine_.publishReceipt(in_.deckPath, *bound, root_);
        (void)persisted;  // the record stays for recovery either way
        return {200, std::move(published), wrote};
    }

    CoordinatorResponse derivedSourceSuperseded(const std::string& detail) {
        return terminalizeContentSupersession(detail, {*sourceCertificate_},
                                              "post-certificate-superseded", sortedSourcePaths_);
    }

    CoordinatorResponse terminalizeContentSupersession(const std::string& detail,
                                                       const std::vector<Certificate>& certificates,
                                                       const std::string& disposition,
                                                       const std::vector<std::string>& wrote) {
        const Json failure = {{"code", "content-superseded"},
                              {"message", lastCharacters(detail)},
                              {"receiptID", receiptID_}};
        CoordinatorStoreResult history;
        history.source = "saved";
        history.history = "failed";
        history.historyReason = "content-superseded";
        history.historyFailure = failure;
        Json body = savedDerivedFailure(
            in_.responseBody, history,
            DerivedFailure{"content-superseded", failure.at("message").get<std::string>()});
        body["derivedFailure"] = failure;
        body = finalCoordinates(std::move(body), in_.operation, in_.requestBody, in_.newSourceText,
                                *in_.context);
        body = recentHistoryReceipt(std::move(body), recentState_);
        auto bound = bindOperationReceiptAuthority(body, prepared_.authority, certificates,
                                                   expectedPhases_, disposition);
        if (!bound) {
            return contentReceiptUnavailable(body, wrote,
                                             "content supersession authority is unavailable");
        }
        auto [published, persisted] = engine_.publishReceipt(in_.deckPath, *bound, root_);
        if (persisted && engine_.retireResidualOperation(in_.deckPath, prepared_.authority,
                                                         authorities(certificates))) {
            (void)engine_.finalizeOperationReceipt(in_.deckPath, body, prepared_.authority);
        }
        return {200, std::move(published), wrote};
    }

    CoordinatorResponse liveContentHistoryPendingResponse(
        const CoordinatorStoreResult& history, const std::string& derived,
        const std::optional<DerivedFailure>& failure, const std::string& deck,
        const std::vector<std::string>& wrote) {
        Json body = in_.responseBody;
        body["ok"] = true;
        body["receiptID"] = receiptID_;
        body["writer"] = "native";
        body["source"] = "saved";
        body["derived"] = derived;
        body["derivedAt"] = now();
        body["history"] = "pending";
        body["historyReason"] = "operation-recovery";
        body["historyFailure"] = {
            {"code", "history-recovery"},
            {"message", lastCharacters(history.error.value_or("history authority is pending"))},
            {"receiptID", receiptID_}};
        if (failure) {
            body["derivedFailure"] = {
                {"code", failure->code}, {"message", failure->message}, {"receiptID", receiptID_}};
        }
        body =
            finalCoordinates(std::move(body), in_.operation, in_.requestBody, deck, *in_.context);
        body = recentHistoryReceipt(std::move(body), recentState_);
        return {200, std::move(body), wrote};
    }

    Json savedDerivedFailure(Json body, const CoordinatorStoreResult& history,
                             const DerivedFailure& failure) {
        body["ok"] = true;
        body["source"] = "saved";
        body["derived"] = "failed";
        body["derivedAt"] = now();
        body["derivedFailure"] = {{"code", failure.code}, {"message", failure.message}};
        body["history"] = history.history;
        if (history.historyReason) body["historyReason"] = *history.historyReason;
        if (history.historyFailure) body["historyFailure"] = *history.historyFailure;
        body["receiptID"] = receiptID_;
        body["writer"] = "native";
        return body;
    }

    // ---- Window, marker and recent history ----------------------------------------------------

    void checkpoint(const char* phase) {
        if (!windowOpen_ || !in_.observation->checkpoint) return;
        if (auto done = in_.observation->checkpoint(receiptID_); !done) {
            engine_.log(std::string("native watcher lost the ") + phase + " checkpoint " +
                        receiptID_ + ": " + done.error());
        }
    }

    std::optional<SidecarStamp> writeMarker(bool derived) {
        const std::string path = in_.deckPath + "/" + kMarkerName;
        auto written = fs::writeFileAtomically(path, platform::asBytes(in_.client), {.mode = 0644});
        if (!written) {
            engine_.log(std::string(derived ? "native derived sidecar failed on "
                                            : "native sidecar failed on ") +
                        in_.claimedSlug + ": " + written.error().message + "; proceeding");
            return std::nullopt;
        }
        return sidecarStamp(path);
    }

    void removeMarkerIfMatching(const std::optional<SidecarStamp>& stamp) {
        if (!stamp) return;
        const std::string path = in_.deckPath + "/" + kMarkerName;
        if (sidecarStamp(path) == stamp) {
            auto removed = fs::unlinkAt(AT_FDCWD, path);
            if (!removed && fs::statAt(AT_FDCWD, path)) {
                engine_.log("native sidecar cleanup failed on " + in_.claimedSlug + ": " +
                            removed.error().message);
            }
            return;
        }
        if (fs::statAt(AT_FDCWD, path)) {
            engine_.log("native sidecar cleanup on " + in_.claimedSlug +
                        ": newer marker preserved");
        }
    }

    void abandonRecentHistory() {
        if (in_.recentHistory && in_.recentIntent) in_.recentHistory->abandon(*in_.recentIntent);
    }

    void settleSourceTerminally() {
        if (in_.recentHistory && in_.recentIntent) {
            recentState_ = in_.recentHistory->settleSource(*in_.recentIntent, true).dictionary();
        }
    }

    Engine& engine_;
    CoordinatorWriteStore& store_;
    LandingInput in_;

    std::vector<Phase> expectedPhases_;
    std::string receiptID_;
    std::string message_;
    bool commit_ = false;
    FileStore::StableRootIdentity root_;
    std::vector<std::string> sortedSourcePaths_;
    bool windowOpen_ = false;
    PreparedContentOperation prepared_;
    std::optional<SidecarStamp> sourceStamp_;
    std::optional<SidecarStamp> derivedStamp_;
    std::map<std::string, std::string> expectedSourceDigests_;
    CoordinatorStoreResult sourceResult_;
    std::optional<Certificate> sourceCertificate_;
    std::map<std::string, WritePrecondition> sourceCandidates_;
    std::optional<Json> recentState_;
};

CoordinatorResponse landFenced(Engine& engine, LandingInput input) {
    return FencedLanding(engine, std::move(input)).run();
}

CoordinatorResponse landUnchanged(Engine& engine, const std::string& deckPath,
                                  const std::string& operation, Json responseBody,
                                  const DeckFiles& files, const std::string& readRevision,
                                  const std::optional<RecentHistoryStore>& recentHistory) {
    const CoordinatorStoreResult stored =
        engine.store().apply(deckPath, {}, "dudodozo: " + operation, gitAuto(deckPath));
    if (operation != "note") engine.lineage_[deckPath].revisions = {readRevision};
    auto uuid = platform::randomUUID();
    Json body = receipt(std::move(responseBody), stored, "current");
    body["receiptID"] = uuid ? *uuid : std::string();
    body["writer"] = "native";
    body["derivedRebuilt"] = false;
    std::optional<Json> state;
    if (recentHistory) state = recentHistory->state(files.deck).dictionary();
    body = recentHistoryReceipt(std::move(body), state);
    (void)engine.persistReceipt(deckPath, body,
                                {files.sourceClaim.rootDevice, files.sourceClaim.rootInode});
    return {200, std::move(body), stored.wrote};
}

}  // namespace dudodozo::CoordinatorCore
