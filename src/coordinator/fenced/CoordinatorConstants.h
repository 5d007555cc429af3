// The fixed values the coordinator core relies on, and the record of a residual operation.
//
// The runtime interface tables (requiredABI, requiredExportABI) and the bridge write surface
// (allowedOperations) live with the runtime loader and the refusals in the store's source model;
// this header adds their versions, the picture placeholder and the limits.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"
#include "store/FileStore.h"

namespace dudodozo::CoordinatorCore {

// The versions the runtime's "coordinatorABI" and "exportABI" descriptors must declare.
inline constexpr int abiVersion = 1;
inline constexpr int exportABIVersion = 1;

// What a page puts, exactly once, as src="…" where the picture of an image write goes.
inline constexpr std::string_view nativeImageAssetPlaceholder = "__DUDODOZO_IMAGE_ASSET__";

// The image write tries at most this many names for one picture.
inline constexpr int residualImageAllocationLimit = 100'000;

// The lowercase hexadecimal SHA-256 of bytes (of a text's UTF-8 bytes).
std::string sha256(platform::ByteView bytes);
inline std::string sha256(std::string_view text) {
    return sha256(platform::asBytes(text));
}

// The durable description of one write or deletion of a private deck file, or of a batch of
// feedback files (then feedbackFiles replaces path, action and payload).
struct DurableResidualOperation {
    enum class Action { write, delete_ };

    std::string receiptID;
    std::string operation;
    std::string path;
    Action action = Action::write;
    platform::Bytes payload;
    std::string targetSHA256;  // what the path holds once landed ("missing" for a deletion)
    FileStore::WritePrecondition precondition;
    std::uint64_t rootDevice = 0;
    std::uint64_t rootInode = 0;
    std::string message;
    bool commit = false;
    platform::Json response = platform::Json::object();
    std::optional<std::map<std::string, platform::Bytes>> feedbackFiles;
    std::optional<std::map<std::string, FileStore::WritePrecondition>> feedbackClaims;

    // The batch's paths in ascending order, or the one path.
    std::vector<std::string> paths() const;
    // Path to the lowercase hexadecimal SHA-256 of what lands there.
    std::map<std::string, std::string> digests() const;
    // Path to the store mutation that lands it.
    std::map<std::string, FileStore::FileMutation> mutations() const;

    bool operator==(const DurableResidualOperation&) const = default;
};

// "write", "delete".
std::string_view toString(DurableResidualOperation::Action action);

}  // namespace dudodozo::CoordinatorCore
