// The residual write boundary, the residual record and one residual write.
#include <algorithm>
#include <set>

#include "coordinator/CoordinatorStoreGlue.h"
#include "coordinator/history/CoordinatorDurableOperation.h"
#include "coordinator/history/CoordinatorOperationClaims.h"
#include "coordinator/history/CoordinatorResidual.h"
#include "coordinator/unified/DeckWriterProjection.h"
#include "model/deckservice/DeckServiceCall.h"
#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "platform/HexText.h"
#include "platform/Text.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/publication/FileStorePrivateFeedback.h"
#include "store/source/CoordinatorRuntime.h"
#include "store/source/CoordinatorRuntimeSync.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Precondition = FileStore::WritePrecondition;
using Phase = FileStore::OperationHandoffPhase;
using Aggregate = FileStore::OperationHandoffAggregate;

namespace {

constexpr std::size_t kFeedbackFileLimit = 2048;
constexpr const char* kFeedbackState = ".dudodozo/feedback.json";

CoordinatorResponse journalUnavailable() {
    return residualRefusal("operation-journal-unavailable", 503, Json::object());
}

std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> out;
    for (const auto& [key, value] : object.items())
        out.insert(key);
    return out;
}

bool isDigest(const std::string& text) {
    return DeckWriterProjection::validDigest(text);
}

// True when the commit member of "deck.config.json" asks for no check-in; none when the file is
// unsafe.
std::optional<bool> configCommit(Engine& engine, const std::string& deckPath,
                                 FileStore::StableRootIdentity root) {
    auto config = engine.store().captureRegularFileSnapshot(deckPath, "deck.config.json", root);
    switch (config.kind) {
        case FileStore::RegularFileSnapshot::Kind::absent:
            return true;
        case FileStore::RegularFileSnapshot::Kind::unsafe:
            return std::nullopt;
        case FileStore::RegularFileSnapshot::Kind::present:
            break;
    }
    auto parsed = platform::parseJson(platform::toString(config.bytes));
    if (!parsed || !parsed->is_object()) return true;
    auto git = parsed->find("git");
    if (git == parsed->end() || !git->is_object() || git->empty()) return true;
    auto automatic = git->find("auto");
    if (automatic == git->end()) return true;
    return automatic->is_boolean() ? automatic->get<bool>() : true;
}

}  // namespace

// ---- Boundary ----------------------------------------------------------------------------------

CoordinatorResponse withResidualBoundary(
    Engine& engine, const std::string& deckPath, bool writes,
    const std::function<CoordinatorResponse(const DeckSourceSnapshot&)>& body) {
    if (writes && !DeckVolumeSupport::canSave(deckPath)) {
        DeckVolumeSupport::reportRefusal(deckPath);
        return refusal("deck-volume-cannot-save", 409, Json::object(), std::nullopt, std::nullopt,
                       std::nullopt);
    }
    auto lock = CoordinatorRuntimeSyncGuard::acquire(deckPath);
    if (!lock) return contentUnavailable(lock.error(), ContentUnavailableCause::runtimeCheck);
    auto fence = engine.store().acquireContentPublicationFence(deckPath);
    if (!fence) {
        return contentUnavailable("content publication fence is unavailable",
                                  ContentUnavailableCause::contentFence);
    }
    if (!engine.recoverOutstandingUnderRuntimeBoundary(deckPath, std::nullopt)) {
        return contentUnavailable("an interrupted transaction is still pending recovery",
                                  ContentUnavailableCause::unfinishedRecovery);
    }
    auto root = DeckSourceSnapshot::canonicalRootFor(deckPath);
    auto source = root ? DeckSourceSnapshot::capture(*root)
                       : std::expected<DeckSourceSnapshot, DeckSourceSnapshotFailure>(
                             std::unexpected(root.error()));
    if (!source) return residualRefusal("deck-unavailable", 409, Json::object());
    // Released in reverse: the snapshot, the fence, the lock.
    return body(*source);
}

// ---- The record ----------------------------------------------------------------------------

bool validResidualPicturePath(std::string_view path) {
    if (!DeckWriterProjection::validAssetPath(path)) return false;
    const std::string_view name = path.substr(std::string_view("assets/").size());
    if (name.find('/') != std::string_view::npos) return false;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    return ext == "png" || ext == "jpg" || ext == "gif" || ext == "webp";
}

std::optional<Json> encodeDurableResidualOperation(const DurableResidualOperation& op) {
    auto precondition = encodeContentClaim(op.precondition);
    if (!precondition) return std::nullopt;
    Json record = {{"version", 3},
                   {"kind", "residual"},
                   {"receiptID", op.receiptID},
                   {"operation", op.operation},
                   {"path", op.path},
                   {"action", std::string(toString(op.action))},
                   {"payloadBase64", platform::base64::encode(op.payload)},
                   {"targetSHA256", op.targetSHA256},
                   {"precondition", std::move(*precondition)},
                   {"rootDevice", std::to_string(op.rootDevice)},
                   {"rootInode", std::to_string(op.rootInode)},
                   {"message", op.message},
                   {"commit", op.commit},
                   {"response", op.response}};
    if (op.feedbackFiles && op.feedbackClaims) {
        Json files = Json::object(), claims = Json::object();
        for (const auto& [path, bytes] : *op.feedbackFiles)
            files[path] = platform::base64::encode(bytes);
        for (const auto& [path, claim] : *op.feedbackClaims) {
            // A claim of another form is left out; the reader then refuses the record.
            if (auto encoded = encodeContentClaim(claim)) claims[path] = std::move(*encoded);
        }
        record["feedbackFiles"] = std::move(files);
        record["feedbackClaims"] = std::move(claims);
    }
    return record;
}

std::optional<DurableResidualOperation> decodeDurableResidualOperation(const Json& record,
                                                                       const std::string& name) {
    if (!record.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        return platform::stringMember(record, key);
    };
    const auto operation = text("operation");
    if (!operation) return std::nullopt;
    const bool feedback = *operation == "feedback";
    std::set<std::string> keys = {"version",      "kind",       "receiptID",     "operation",
                                  "path",         "action",     "payloadBase64", "targetSHA256",
                                  "precondition", "rootDevice", "rootInode",     "message",
                                  "commit",       "response"};
    if (feedback) keys.insert({"feedbackFiles", "feedbackClaims"});
    if (keysOf(record) != keys) return std::nullopt;
    const Json& version = record.at("version");
    if (!version.is_number_integer() || version.get<std::int64_t>() != 3) return std::nullopt;
    if (text("kind") != "residual") return std::nullopt;
    DurableResidualOperation op;
    auto receipt = text("receiptID");
    if (!receipt || *receipt != name || !platform::isUUIDText(*receipt)) return std::nullopt;
    op.receiptID = *receipt;
    if (*operation != "review" && !feedback && *operation != "image") return std::nullopt;
    op.operation = *operation;
    auto path = text("path");
    if (!path || !safeRelativePath(*path)) return std::nullopt;
    op.path = *path;
    auto action = text("action");
    if (action == "write") {
        op.action = DurableResidualOperation::Action::write;
    } else if (action == "delete") {
        op.action = DurableResidualOperation::Action::delete_;
    } else {
        return std::nullopt;
    }
    auto payload = text("payloadBase64");
    if (!payload) return std::nullopt;
    auto bytes = platform::base64::decodeStrict(*payload);
    if (!bytes) return std::nullopt;
    op.payload = std::move(*bytes);
    auto target = text("targetSHA256");
    if (!target || (*target != "missing" && !isDigest(*target))) return std::nullopt;
    op.targetSHA256 = *target;
    auto precondition = decodeResidualPrecondition(record.at("precondition"));
    if (!precondition) return std::nullopt;
    op.precondition = *precondition;
    auto device = decodeDecimal64(record.at("rootDevice"));
    auto inode = decodeDecimal64(record.at("rootInode"));
    if (!device || !inode) return std::nullopt;
    op.rootDevice = *device;
    op.rootInode = *inode;
    if (text("message") != "dudodozo: " + op.operation) return std::nullopt;
    op.message = *text("message");
    if (!record.at("commit").is_boolean()) return std::nullopt;
    op.commit = record.at("commit").get<bool>();
    const Json& response = record.at("response");
    if (!response.is_object() || !response.contains("ok") || response.at("ok") != true)
        return std::nullopt;
    op.response = response;
    // Writes name their payload's digest; only a review deletes.
    const bool deletes = op.action == DurableResidualOperation::Action::delete_;
    if (deletes) {
        if (op.operation != "review" || !op.payload.empty() || op.targetSHA256 != "missing" ||
            op.precondition.kind != Precondition::Kind::exact) {
            return std::nullopt;
        }
    } else if (op.targetSHA256 != sha256(op.payload)) {
        return std::nullopt;
    }
    if (op.operation == "review") {
        if (op.path != "review.md" || keysOf(response) != std::set<std::string>{"ok"})
            return std::nullopt;
        if (!deletes) {
            const std::string written = platform::toString(op.payload);
            if (op.payload.size() > static_cast<std::size_t>(DeckServiceLimits::reviewUTF8Bytes) ||
                !platform::Text::isValidUtf8(written) || written.find('\0') != std::string::npos ||
                DeckServiceLimits::isReviewBlank(written)) {
                return std::nullopt;
            }
        }
    } else if (op.operation == "image") {
        if (deletes || !validResidualPicturePath(op.path) ||
            op.precondition.kind != Precondition::Kind::absent ||
            keysOf(response) != std::set<std::string>{"ok", "path"} ||
            response.at("path") != op.path ||
            op.payload.size() > static_cast<std::size_t>(DeckServiceLimits::imageDecodedBytes)) {
            return std::nullopt;
        }
    } else {
        if (deletes || op.path != kFeedbackState || op.commit ||
            keysOf(response) != std::set<std::string>{"ok"}) {
            return std::nullopt;
        }
        const Json& files = record.at("feedbackFiles");
        const Json& claims = record.at("feedbackClaims");
        if (!files.is_object() || !claims.is_object() || keysOf(files) != keysOf(claims) ||
            files.size() > kFeedbackFileLimit || !files.contains(op.path)) {
            return std::nullopt;
        }
        std::map<std::string, platform::Bytes> decodedFiles;
        std::map<std::string, Precondition> decodedClaims;
        for (const auto& [path, value] : files.items()) {
            if (path != "review.md" && !path.starts_with(".dudodozo/")) return std::nullopt;
            if (!safeRelativePath(path) || !value.is_string()) return std::nullopt;
            auto fileBytes = platform::base64::decodeStrict(value.get<std::string>());
            auto claim = decodeResidualPrecondition(claims.at(path));
            if (!fileBytes || !claim) return std::nullopt;
            decodedFiles[path] = std::move(*fileBytes);
            decodedClaims[path] = *claim;
        }
        if (decodedFiles.at(op.path) != op.payload ||
            !(decodedClaims.at(op.path) == op.precondition))
            return std::nullopt;
        op.feedbackFiles = std::move(decodedFiles);
        op.feedbackClaims = std::move(decodedClaims);
    }
    return op;
}

// ---- Small checks ------------------------------------------------------------------------------

bool residualRootMatches(const std::string& deckPath, const DeckSourceSnapshot& source) {
    auto root = DeckSourceSnapshot::canonicalRootFor(deckPath);
    if (!root) return false;
    auto status = platform::fs::statAt(AT_FDCWD, *root);
    return status && status->device == source.rootDevice && status->inode == source.rootInode;
}

bool residualHandoffCertificateMatches(const FileStore::OperationHandoffCertificateRecord& record,
                                       const DurableResidualOperation& operation) {
    if (record.authority.phase != Phase::residual ||
        record.authority.operation.receiptID != operation.receiptID) {
        return false;
    }
    const auto paths = operation.paths();
    const auto digests = operation.digests();
    if (record.targets.size() != paths.size()) return false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& target = record.targets[i];
        if (target.path != paths[i]) return false;
        const std::string& digest = digests.at(target.path);
        if (digest == "missing") {
            if (target.action != FileStore::FileMutationAction::delete_ || !target.expectedMissing)
                return false;
        } else {
            if (target.action != FileStore::FileMutationAction::write || target.expectedMissing ||
                (target.candidateIdentity && target.candidateIdentity->sha256 != digest)) {
                return false;
            }
        }
    }
    return true;
}

FileStore::AuthorityPresence residualMutationJournalStatus(Engine& engine,
                                                           const std::string& deckPath,
                                                           FileStore::StableRootIdentity root) {
    return engine.store().mutationJournalStatus(deckPath, root);
}

CoordinatorResponse residualPendingResponse(Engine& engine, const std::string& deckPath,
                                            const std::string& receiptID, const Json& response,
                                            const std::string& detail,
                                            const std::vector<std::string>& wrote,
                                            const DeckSourceSnapshot& source) {
    Json body = response.is_object() ? response : Json::object();
    body["receiptID"] = receiptID;
    body["writer"] = "native";
    body["source"] = "saved";
    body["derived"] = "pending";
    body["history"] = "pending";
    body["historyReason"] = "operation-recovery";
    body["sourceRecovery"] = {{"code", "operation-journal"}, {"message", lastCharacters(detail)}};
    if (residualRootMatches(deckPath, source)) {
        auto [published, persisted] =
            engine.publishReceipt(deckPath, body, {source.rootDevice, source.rootInode});
        (void)persisted;
        return {200, std::move(published), wrote};
    }
    body["receiptPersistence"] = "failed";
    body["receiptPersistenceFailure"] = {{"code", "receipt-store"},
                                         {"message", "the admitted residual deck root changed"}};
    return {200, std::move(body), wrote};
}

// ---- One residual write ------------------------------------------------------------------------

ResidualMutationResult performResidualMutation(Engine& engine, const ResidualMutationRequest& in) {
    const DeckSourceSnapshot& source = in.source;
    const FileStore::StableRootIdentity root{source.rootDevice, source.rootInode};
    auto pending = [&](const std::string& receiptID, const std::string& detail,
                       const std::vector<std::string>& wrote) {
        return residualPendingResponse(engine, in.deckPath, receiptID, in.response, detail, wrote,
                                       source);
    };
    // 1, 2.
    auto receiptID = platform::randomUUID();
    if (!receiptID) return journalUnavailable();
    DurableResidualOperation op;
    op.receiptID = *receiptID;
    op.operation = in.operation;
    op.path = in.path;
    switch (in.mutation.kind) {
        case FileStore::FileMutation::Kind::writeWithPermissions:
            return journalUnavailable();
        case FileStore::FileMutation::Kind::delete_:
            op.action = DurableResidualOperation::Action::delete_;
            op.targetSHA256 = "missing";
            break;
        case FileStore::FileMutation::Kind::write:
            op.action = DurableResidualOperation::Action::write;
            op.payload = in.mutation.bytes;
            op.targetSHA256 = sha256(op.payload);
            break;
    }
    // 3, 4. Private feedback stays out of git.
    op.message = "dudodozo: " + in.operation;
    std::vector<std::string> paths = {in.path};
    if (in.feedbackFiles) {
        for (const auto& [path, bytes] : *in.feedbackFiles)
            paths.push_back(path);
    }
    if (!FileStore::admitsPrivateFeedback(in.deckPath, paths)) {
        return residualRefusal(
            "feedback-private-git", 409,
            Json{{"detail", FileStore::privateFeedbackRefusal(false, in.deckPath, paths)}});
    }
    // 5, 6. Check-in policy under the captured root.
    std::optional<bool> commit = false;
    if (in.operation != "feedback" && !DudodozoHistoryMode::undoOnly())
        commit = configCommit(engine, in.deckPath, root);
    if (!commit || !residualRootMatches(in.deckPath, source)) {
        return refusal("content-journal-unavailable", 503,
                       Json{{"userMessage", userMessage(ContentUnavailableCause::journal)}},
                       std::nullopt, std::nullopt,
                       "the admitted residual history policy is unavailable");
    }
    op.commit = *commit;
    // 7, 8. The record, checked by its own reader.
    op.precondition = in.precondition;
    op.rootDevice = source.rootDevice;
    op.rootInode = source.rootInode;
    op.response = in.response;
    op.feedbackFiles = in.feedbackFiles && in.feedbackClaims ? in.feedbackFiles : std::nullopt;
    op.feedbackClaims = in.feedbackFiles && in.feedbackClaims ? in.feedbackClaims : std::nullopt;
    if (!encodeContentClaim(in.precondition)) return journalUnavailable();
    auto record = encodeDurableResidualOperation(op);
    if (!record) return journalUnavailable();
    auto decoded = decodeDurableResidualOperation(*record, op.receiptID);
    auto bytes = platform::writeJson(*record, {.prettyPrinted = false, .escapeSlashes = false});
    if (!decoded || !bytes) return journalUnavailable();
    // 9. Publication.
    const platform::Bytes data = platform::toBytes(*bytes);
    auto published =
        in.operation == "feedback"
            ? engine.store().publishFeedbackWAL(in.deckPath, op.receiptID, data, root)
            : engine.store().publishOperationWAL(in.deckPath, op.receiptID, data, root);
    switch (published.kind) {
        case FileStore::OperationWALPublication::Kind::refused:
            return journalUnavailable();
        case FileStore::OperationWALPublication::Kind::pending:
            return pending(op.receiptID, "operation journal publication awaits exact recovery", {});
        case FileStore::OperationWALPublication::Kind::published:
            break;
    }
    const FileStore::OperationWALAuthority authority = published.authority;
    // 10, 11. The landing.
    if (!residualRootMatches(in.deckPath, source)) {
        return pending(op.receiptID, "the admitted residual deck root changed before movement", {});
    }
    CoordinatorWriteStore::MutateRequest request;
    request.deckPath = in.deckPath;
    request.mutations = op.mutations();
    request.message = op.message;
    request.commit = op.commit;
    if (op.feedbackClaims) {
        request.preconditions = *op.feedbackClaims;
    } else {
        request.preconditions = {{op.path, op.precondition}};
    }
    request.expectedRoot = root;
    request.transactionID = op.receiptID;
    request.operationHandoff =
        FileStore::OperationHandoffRequest{authority, Phase::residual, std::nullopt};
    auto stored = engine.store().mutate(request);
    // 12. The certificate.
    auto evidence = engine.operationHandoffEvidence(in.deckPath, authority, Phase::residual);
    std::optional<FileStore::OperationHandoffCertificateRecord> certificate;
    if (evidence.kind == OperationHandoffEvidence::Kind::present) certificate = evidence.record;
    auto superseded = [&](const std::string& detail,
                          const std::optional<std::string>& disposition) -> CoordinatorResponse {
        auto finished = finishResidualSupersession(engine, in.deckPath, op.receiptID, op.response,
                                                   detail, authority, certificate, disposition);
        if (!finished)
            return pending(op.receiptID, "residual terminal receipt remains pending", stored.wrote);
        return {200, std::move(finished->first), stored.wrote};
    };
    if (certificate) {
        if (!residualHandoffCertificateMatches(*certificate, op)) {
            return pending(op.receiptID,
                           "residual handoff certificate does not match the operation",
                           stored.wrote);
        }
        if (certificate->aggregate != Aggregate::landed) {
            if (certificate->aggregate != Aggregate::superseded ||
                FileStore::operationHandoffIncludesMovement(*certificate)) {
                return superseded(stored.error.value_or("residual publication was superseded"),
                                  std::nullopt);
            }
            return pending(op.receiptID, "zero-movement residual outcome carried a certificate",
                           stored.wrote);
        }
    }
    // 13. The store refused.
    if (stored.error) {
        if (!residualRootMatches(in.deckPath, source))
            return pending(op.receiptID, *stored.error, stored.wrote);
        const bool journalAbsent = residualMutationJournalStatus(engine, in.deckPath, root) ==
                                   FileStore::AuthorityPresence::absent;
        const bool nothingMoved = journalAbsent && stored.wrote.empty() && !certificate;
        const bool preconditionRefused = engine.store().isWritePreconditionRefusal(*stored.error);
        if (nothingMoved && op.precondition.kind == Precondition::Kind::absent &&
            (engine.store().isExpectedAbsentConflict(*stored.error) || preconditionRefused)) {
            if (engine.retireResidualOperation(in.deckPath, authority, {})) return std::nullopt;
        } else if (nothingMoved && preconditionRefused) {
            if (engine.retireResidualOperation(in.deckPath, authority, {}))
                return residualRefusal("residual-target-changed", 409, Json::object());
        }
        return pending(op.receiptID, *stored.error, stored.wrote);
    }
    // 14. The store landed it.
    std::vector<std::string> wrote = stored.wrote;
    std::sort(wrote.begin(), wrote.end());
    if (!certificate || certificate->aggregate != Aggregate::landed || wrote != op.paths())
        return pending(op.receiptID, "residual target awaits exact recovery", stored.wrote);
    if (!residualHandoffCertifiedStateIsCurrent(engine, in.deckPath, *certificate, op)) {
        return superseded("certified residual target was superseded before receipt",
                          std::string("post-certificate-superseded"));
    }
    if (!residualRootMatches(in.deckPath, source)) {
        return pending(op.receiptID, "the admitted residual deck root changed after movement",
                       stored.wrote);
    }
    Json body = receipt(op.response, stored, "current");
    body["receiptID"] = op.receiptID;
    body["writer"] = "native";
    auto bound = bindOperationReceiptAuthority(body, authority, {*certificate}, {Phase::residual});
    if (!bound)
        return pending(op.receiptID, "residual receipt authority is unavailable", stored.wrote);
    auto [publicBody, persisted] = engine.publishReceipt(in.deckPath, *bound, root);
    if (residualRootMatches(in.deckPath, source) && persisted &&
        engine.residualHistoryIsDurablyOwned(stored, in.deckPath, root)) {
        if (engine.retireResidualOperation(in.deckPath, authority, {certificate->authority}))
            (void)engine.finalizeOperationReceipt(in.deckPath, publicBody, authority);
    }
    return CoordinatorResponse{200, std::move(publicBody), stored.wrote};
}

}  // namespace dudodozo::CoordinatorCore
