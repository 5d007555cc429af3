// FileStoreJournal: the file form of the mutation journal ".dudodozo-journal" (version 5) and
// the names of candidates and tombstones. The encoder writes one record always to the same bytes
// (compact UTF-8, keys in byte order at every depth, "/" written as "\/", identity numbers as
// decimal strings) and refuses a record that breaks a rule; the decoder accepts exactly such a
// document and nothing else.
//
// Pure: nothing here touches a file or keeps state; safe from any thread (the store lock is held
// by the callers that publish, read and remove journals).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

inline constexpr std::string_view phaseStaging = "staging";
inline constexpr std::string_view phaseStagingAborted = "staging-aborted";
inline constexpr std::string_view phasePrepared = "prepared";
inline constexpr std::string_view phaseCancelSecured = "cancel-secured";
inline constexpr std::string_view phaseSupersededSecured = "superseded-secured";
inline constexpr std::string_view phaseMovedSupersededSecured = "moved-superseded-secured";
inline constexpr std::string_view phaseHistorySecured = "history-secured";

inline constexpr int mutationJournalVersion = 5;

// The file form of the record; none when the record breaks an encoder rule (a write without
// its candidate, an unproven candidate outside staging, a tombstone where none belongs or
// none where one does, a handoff that does not fit the transaction, targets that do not
// belong to the phase, ...).
std::optional<platform::Bytes> encodeMutationJournal(const MutationJournal& journal);

// The record in a parsed journal object whose "files" array the caller read as rels; none
// when any rule fails. authority becomes the record's authority.
std::optional<MutationJournal> decodeMutationJournal(
    const platform::Json& object, const std::vector<std::string>& rels,
    std::shared_ptr<const MutationRootAuthority> authority);

// Parses journal bytes and decodes them; none when they are not a version-5 journal.
std::optional<MutationJournal> decodeMutationJournalBytes(
    platform::ByteView bytes, std::shared_ptr<const MutationRootAuthority> authority);

// ".dudodozo-tombstones/<transaction>/<index, six digits>-<predecessor digest>.deleted".
std::string mutationTombstonePath(const std::string& transactionID, std::size_t index,
                                  const std::string& sha256);
bool validMutationTombstonePath(std::string_view path, const std::string& transactionID,
                                const std::string& sha256);

// ".dudodozo-mutation-stage-<transaction>-<attempt>-<index, six digits>-<digest>.candidate"
// in the target's parent folder.
std::string mutationCandidatePath(const std::string& target, const std::string& transactionID,
                                  const std::string& attemptID, std::size_t index,
                                  const std::string& sha256);
bool validMutationCandidatePath(std::string_view candidate, const std::string& target,
                                const std::string& transactionID, const std::string& attemptID,
                                std::size_t index, const std::string& sha256);

}  // namespace dudodozo::FileStore
