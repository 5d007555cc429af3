// FileStoreHandoff: the values that tie a store transaction to the coordinator operation whose
// phase it lands: their strict object codecs, and the rules that tie per-path target records to
// a journal's entries (completion and supersession) and to a phase's aggregate outcome.
//
// Pure: nothing here touches a file or keeps state; safe from any thread. Decoders answer none
// on any deviation (a missing or extra key, a value of the wrong form or out of range).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// True when at least one target's disposition includes movement.
bool operationHandoffIncludesMovement(const OperationHandoffCertificateRecord& record);

platform::Json encodeOperationWALAuthority(const OperationWALAuthority& authority);
std::optional<OperationWALAuthority> decodeOperationWALAuthority(const platform::Json& object);
platform::Json encodeOperationHandoffCertificateAuthority(
    const OperationHandoffCertificateAuthority& authority);
std::optional<OperationHandoffCertificateAuthority> decodeOperationHandoffCertificateAuthority(
    const platform::Json& object);
platform::Json encodeOperationHandoffRequest(const OperationHandoffRequest& request);
std::optional<OperationHandoffRequest> decodeOperationHandoffRequest(const platform::Json& object);
// The target object of a record; its path is the key it is written under.
platform::Json encodeOperationHandoffTarget(const OperationHandoffTargetRecord& target);
std::optional<OperationHandoffTargetRecord> decodeOperationHandoffTarget(const std::string& path,
                                                                         const platform::Json& row);

// No request is valid. Otherwise the operation must be the transaction's (receipt
// identifier) on this deck root; a derived request needs the operation's source
// certificate as predecessor, and source and residual requests must have none.
bool operationHandoffRequestIsStructurallyValid(
    const std::optional<OperationHandoffRequest>& request, const std::string& transactionID,
    const StableRootIdentity& root);

// The records name the entries' paths in order with their actions and identities.
bool operationHandoffTargetsMatchEntries(const std::vector<OperationHandoffTargetRecord>& targets,
                                         const std::vector<MutationEntry>& entries);
bool operationHandoffAggregateMatchesTargets(
    OperationHandoffAggregate aggregate, const std::vector<OperationHandoffTargetRecord>& targets);
// The frozen outcome of a transaction whose history is secured: every target landed or was
// overtaken.
bool frozenCompletionTargetsMatchEntries(const std::vector<OperationHandoffTargetRecord>& targets,
                                         const std::vector<MutationEntry>& entries);
// The frozen outcome of a transaction superseded after part of it moved.
bool frozenSupersessionTargetsMatchEntries(const std::vector<OperationHandoffTargetRecord>& targets,
                                           const std::vector<MutationEntry>& entries);

// The target records of a journal's entries, one state per entry in journal order, each
// state turned into its disposition; none when a state cannot be frozen, the counts differ,
// or the records do not describe a superseded phase (the moved form) or a completed one
// (every entry landed or overtaken).
std::optional<std::vector<OperationHandoffTargetRecord>> frozenMovedSupersessionTargets(
    const MutationJournal& journal, const std::vector<MutationTopologyState>& states);
std::optional<std::vector<OperationHandoffTargetRecord>> frozenCompletionTargets(
    const MutationJournal& journal, const std::vector<MutationTopologyState>& states);

}  // namespace dudodozo::FileStore
