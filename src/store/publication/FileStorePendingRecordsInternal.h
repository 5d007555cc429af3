// The steps of FileStorePendingRecords that only its own source files (and their tests) use; not
// part of the store's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "store/publication/FileStorePendingRecords.h"

namespace dudodozo::FileStore {

inline constexpr std::int64_t maximumPendingHistoryLeafBytes = 8 * platform::kMiB;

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

// REQUIRES: the store lock is held.
PendingHistoryStatus pendingHistoryStatusLocked(
    const std::string& deckPath, const std::string& receiptID,
    const std::optional<StableRootIdentity>& expectedRoot);

}  // namespace dudodozo::FileStore
