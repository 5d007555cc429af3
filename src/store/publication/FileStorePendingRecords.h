// FileStorePendingRecords: the durable pending-history records of a deck.
//
// When a transaction cannot check its paths into git at once, or checks them in and fails, it
// leaves one record in ".dudodozo-history-pending/<receipt id>.json", so that the check-in can be
// retried and receipts can tell whether history is still owed. Records whose paths changed
// before history could record them are moved to ".dudodozo-history-archived/". Both folders are
// reached only through the deck root's descriptor, never by following a symbolic link; a record
// is written through an exclusive stage leaf ".<id>.stage-<uuid>", synced, renamed into place and
// read back.
//
// Every member runs with the store lock held by the caller, except the three pendingHistoryStatus
// forms and hasPendingHistory, which take it themselves. Nothing throws: writes answer false,
// reads answer unreadable or malformed, the inventory answers unsafe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "store/publication/FileStoreHistory.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

inline constexpr std::string_view archivedHistoryDirectoryName = ".dudodozo-history-archived";

// Every record, in leaf-name order, with a failure per malformed leaf (which stays); unsafe
// when the folder cannot be read with certainty or changes meanwhile.
PendingHistoryInventory pendingHistoryRecords(const std::string& deckPath,
                                              const MutationRootAuthority* authority);
// True when the record is durably in place under its id and reads back equal.
bool writePendingHistory(const std::string& deckPath, const PendingHistory& record,
                         const MutationRootAuthority* authority);
// Removes the record (and the folder once empty); by path without an authority.
void removePendingHistory(const std::string& deckPath, const std::string& receiptID,
                          const MutationRootAuthority* authority);
// Moves a failed "content-changed" record with a canonical id into the archive, while no
// journal is open. Answers whether it moved and reads back.
bool archiveContentChangedHistory(const std::string& deckPath, const PendingHistory& record,
                                  const MutationRootAuthority* authority);
// The pending record of a receipt, when present and well-formed.
std::optional<PendingHistory> readPendingHistoryRecord(const std::string& deckPath,
                                                       const std::string& receiptID);

// Whether history is still owed for a receipt: present in the pending folder, or archived as
// a content-changed failure; unreadable when that cannot be told.
PendingHistoryStatus pendingHistoryStatus(const std::string& deckPath,
                                          const std::string& receiptID);
PendingHistoryStatus pendingHistoryStatus(const std::string& deckPath, const std::string& receiptID,
                                          std::uint64_t rootDevice, std::uint64_t rootInode);
bool hasPendingHistory(const std::string& deckPath, const std::string& receiptID);

}  // namespace dudodozo::FileStore
