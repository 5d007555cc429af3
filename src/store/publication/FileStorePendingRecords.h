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
inline constexpr std::int64_t maximumPendingHistoryLeafBytes = 8'388'608;

// One of the two folders, open and bound to the deck root; the holder closes both.
struct PendingHistoryDirectoryHandle {
    platform::fs::UniqueFd rootDescriptor;
    platform::fs::UniqueFd directoryDescriptor;
    std::string name;
    StableRootIdentity root;
    std::uint64_t directoryDevice = 0;
    std::uint64_t directoryInode = 0;
};

struct PendingHistoryDirectoryRead {
    enum class Kind { opened, absent, unreadable };
    Kind kind = Kind::unreadable;
    std::optional<PendingHistoryDirectoryHandle> handle;  // opened only
};

struct PendingHistoryLeafRead {
    enum class Kind { present, absent, malformed, unreadable };
    Kind kind = Kind::unreadable;
    std::optional<PendingHistory> record;  // present only
};

// movementComplete absent or true; excluded paths only on a prepared-export message,
// strictly ascending and among the paths.
bool pendingHistoryProjectionIsValid(const PendingHistory& record);
std::optional<platform::Bytes> encodePendingHistory(const PendingHistory& record);
// The record in bytes: required keys with their types, unknown keys ignored; none otherwise.
std::optional<PendingHistory> decodePendingHistory(platform::ByteView bytes);

// The root is still bound, and the folder is still the entry of its name in it.
bool pendingHistoryDirectoryStillBound(const std::string& deckPath,
                                       const PendingHistoryDirectoryHandle& handle);
// Opens directoryName through the authority's root (or the deck path opened without
// following links); with expectedRoot the root must have that identity.
PendingHistoryDirectoryRead openPendingHistoryDirectory(
    const std::string& deckPath, const std::optional<StableRootIdentity>& expectedRoot,
    const MutationRootAuthority* authority, std::string_view directoryName);
PendingHistoryLeafRead readPendingHistoryLeaf(const std::string& deckPath,
                                              const PendingHistoryDirectoryHandle& handle,
                                              const std::string& receiptID);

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
// REQUIRES: the store lock is held.
PendingHistoryStatus pendingHistoryStatusLocked(
    const std::string& deckPath, const std::string& receiptID,
    const std::optional<StableRootIdentity>& expectedRoot);

}  // namespace dudodozo::FileStore
