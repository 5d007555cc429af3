// The evidence checks of a unified-history operation (a version 3 write-ahead record that moves
// files in a source phase and a derived phase, each certified by the store). Before the core
// reports such an operation as landed, supersedes it or finishes it after a crash, it proves from
// the disk alone what happened: whether a certificate describes exactly the record's mutations,
// whether the certified files are still in place, whether the selected source is still the one the
// operation was planned against, whether every predecessor still holds.
//
// Nothing here changes anything or fails: whatever cannot be read or proven is indeterminate (or
// none, or false), and no caller takes indeterminate as permission to move or to supersede.
// REQUIRES: the engine's thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/unified/DeckUnifiedHistoryWriterPlan.h"
#include "store/FileStore.h"
#include "store/history/DeckContentOperationWALV3.h"

namespace dudodozo::CoordinatorCore {

// What a comparison of an operation's claim with the disk answers.
enum class OperationClaimState { intact, changed, indeterminate };

struct UnifiedWALPreconditionInspection {
    enum class Kind { holds, changed, indeterminate };
    Kind kind = Kind::indeterminate;
    // holds: the exact precondition that proves each path.
    std::map<std::string, FileStore::WritePrecondition> preconditions;
};

// The certificate is of the phase and receipt, lists the mutations' paths in the record's order,
// and every target is the write (candidate of that digest and mode) or the delete (tombstone, no
// candidate) the mutation names. Aggregate and dispositions are the callers' business.
bool unifiedCertificateMatches(const FileStore::OperationHandoffCertificateRecord& certificate,
                               const std::vector<DeckContentWALMutation>& mutations,
                               FileStore::OperationHandoffPhase phase,
                               const std::string& receiptID);

// Whether the certified files of the mutations are still what the certificate says; paths a later
// phase of the same operation owns are skipped.
OperationClaimState unifiedCertifiedState(
    Engine& engine, const std::string& deckPath,
    const FileStore::OperationHandoffCertificateRecord& certificate,
    const std::vector<DeckContentWALMutation>& mutations, const DeckContentWALRootIdentity& root,
    const std::set<std::string>& supersededByLaterPhase);

// Whether the selected source is still the one the operation planned against (or, with proven
// certificates, the one it wrote).
OperationClaimState unifiedSelectedSourceState(
    Engine& engine, const std::string& deckPath, const DeckContentOperationWALV3& operation,
    const std::optional<FileStore::OperationHandoffCertificateRecord>& sourceCertificate,
    const std::optional<FileStore::OperationHandoffCertificateRecord>& derivedCertificate);

// Whether every mutation's predecessor is still in place.
UnifiedWALPreconditionInspection unifiedWALPreconditionInspection(
    Engine& engine, const std::string& deckPath,
    const std::vector<DeckContentWALMutation>& mutations, const DeckContentWALRootIdentity& root,
    const std::optional<FileStore::OperationHandoffCertificateRecord>& sourceCertificate);

// The preconditions under which the derived phase may move; none when a predecessor changed.
std::optional<std::map<std::string, FileStore::WritePrecondition>> unifiedDerivedPreconditions(
    Engine& engine, const std::string& deckPath,
    const std::map<std::string, DeckUnifiedHistoryDerivedPredecessor>& plan,
    const FileStore::OperationHandoffCertificateRecord& sourceCertificate,
    const DeckContentWALRootIdentity& root);

// Path to the digest it holds after both phases ("missing" when deleted); later mutations win.
std::map<std::string, std::string> unifiedFinalSHA256(
    const std::vector<DeckContentWALMutation>& source,
    const std::vector<DeckContentWALMutation>& derived);

// No mutation journal for the root and no certificate of either phase.
bool unifiedNoMovementIsProven(Engine& engine, const std::string& deckPath,
                               const FileStore::OperationWALAuthority& authority);

}  // namespace dudodozo::CoordinatorCore
