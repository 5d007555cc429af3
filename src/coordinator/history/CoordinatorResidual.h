// Residual writes: the private, non-content files of a deck ("review.md", the private feedback
// files, pictures added from the page) written outside the deck runtime and the undo history,
// through the same crash-safe machinery as content writes: a version 3 "residual" record in the
// operation log before anything moves, a store transaction certified in phase residual, a receipt,
// and the record's retirement once receipt and history are safe. Recovery finishes or supersedes
// what a crash left.
//
// - withResidualBoundary: the write boundary (volume, runtime-sync lock, publication fence,
//   recovery, source capture) around a body.
// - performResidualMutation: one residual write inside that boundary.
// - recoverResidualOperation and the routines it uses: settling a record a crash left.
// - review and image: the review file and picture writes built on them.
//
// REQUIRES (every function): the engine's thread. Everything but withResidualBoundary, review and
// image also REQUIRES the runtime-sync lock and the content publication fence.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/fenced/CoordinatorEngine.h"
#include "platform/Json.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/source/CoordinatorResponse.h"

namespace dudodozo::CoordinatorCore {

// The boundary's refusals, in their order: "deck-volume-cannot-save" (writes only),
// "runtime-check-unavailable", "content-fence-unavailable", "content-recovery-unfinished",
// "deck-unavailable". The body runs with the lock and the fence held.
CoordinatorResponse withResidualBoundary(
    Engine& engine, const std::string& deckPath, bool writes,
    const std::function<CoordinatorResponse(const DeckSourceSnapshot&)>& body);

// A response, or none when the store refused because the target was no longer what the caller
// expected, nothing moved and the record was retired ("not applied").
using ResidualMutationResult = std::optional<CoordinatorResponse>;

struct ResidualMutationRequest {
    std::string deckPath;
    std::string operation;  // "review", "feedback" or "image"
    std::string path;
    FileStore::FileMutation mutation;
    FileStore::WritePrecondition precondition;
    platform::Json response = platform::Json::object();
    DeckSourceSnapshot source;
    std::optional<std::map<std::string, platform::Bytes>> feedbackFiles;
    std::optional<std::map<std::string, FileStore::WritePrecondition>> feedbackClaims;
};

ResidualMutationResult performResidualMutation(Engine& engine,
                                               const ResidualMutationRequest& request);

// The record object of an operation (sorted keys when written); none when a precondition cannot
// be expressed or a feedback claim is incomplete.
std::optional<platform::Json> encodeDurableResidualOperation(const DurableResidualOperation& op);
// The record read back under its name; none when any rule of the record fails.
std::optional<DurableResidualOperation> decodeDurableResidualOperation(const platform::Json& record,
                                                                       const std::string& name);

// "assets/<name>.<png|jpg|gif|webp>" that is a valid asset path.
bool validResidualPicturePath(std::string_view path);

// Whether the deck's root is still the source's (captured again).
bool residualRootMatches(const std::string& deckPath, const DeckSourceSnapshot& source);

// The certificate is of phase residual and of the operation, names exactly its paths, and each
// target agrees with its action and digests.
bool residualHandoffCertificateMatches(const FileStore::OperationHandoffCertificateRecord& record,
                                       const DurableResidualOperation& operation);

// The store's mutation journal status for the deck root.
FileStore::AuthorityPresence residualMutationJournalStatus(Engine& engine,
                                                           const std::string& deckPath,
                                                           FileStore::StableRootIdentity root);

// Status 200: the caller's response marked pending recovery, published as a receipt while the
// root is the source's.
CoordinatorResponse residualPendingResponse(Engine& engine, const std::string& deckPath,
                                            const std::string& receiptID,
                                            const platform::Json& response,
                                            const std::string& detail,
                                            const std::vector<std::string>& wrote,
                                            const DeckSourceSnapshot& source);

// ---- Supersession and recovery -----------------------------------------------------------------

// The terminal receipt of a superseded residual operation, published, and whether the record was
// then retired; none when the root moved or the claim cannot be formed.
std::optional<std::pair<platform::Json, bool>> finishResidualSupersession(
    Engine& engine, const std::string& deckPath, const std::string& receiptID,
    const platform::Json& response, const std::string& detail,
    const FileStore::OperationWALAuthority& authority,
    const std::optional<FileStore::OperationHandoffCertificateRecord>& certificate,
    const std::optional<std::string>& terminalDisposition);

// The certificate is landed, matches the operation, and every target is still exactly what it
// certified.
bool residualHandoffCertifiedStateIsCurrent(
    Engine& engine, const std::string& deckPath,
    const FileStore::OperationHandoffCertificateRecord& certificate,
    const DurableResidualOperation& operation);

// Receipt, history and retirement of an operation whose outcome is certified and current.
bool finishRecoveredResidualOperation(
    Engine& engine, const std::string& deckPath, const DurableResidualOperation& operation,
    const FileStore::OperationWALAuthority& authority,
    const FileStore::OperationHandoffCertificateRecord& certificate,
    const std::optional<CoordinatorStoreResult>& stored);

// Settles one residual record a crash left; true when it was settled and retired.
bool recoverResidualOperation(
    Engine& engine, const std::string& deckPath, const DurableResidualOperation& operation,
    const FileStore::OperationWALAuthority& authority,
    const std::vector<FileStore::OperationHandoffCertificateRecord>& certificates);

// ---- Writes built on them ----------------------------------------------------------------------

// Replaces, creates or (for a blank text) deletes "review.md".
CoordinatorResponse review(Engine& engine, const std::string& deckPath, const std::string& md);

// Adds a picture given as a data URL under the first free "assets/" name.
CoordinatorResponse image(Engine& engine, const std::string& deckPath, const std::string& name,
                          const std::string& dataURL);

// The user's text refusing a GIF picture: a ".gif" with a problem, or GIF bytes under another
// name; none otherwise.
std::optional<std::string> gifRefusal(const std::string& name, platform::ByteView bytes,
                                      std::int64_t maximumBytes);

}  // namespace dudodozo::CoordinatorCore
