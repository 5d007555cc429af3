// What frames a natively authored write: the observation sink through which a landing announces
// its transaction to the deck-folder watcher (begin before anything moves, a checkpoint after each
// store transaction, finish on every exit), and the stamp that identifies the native marker file a
// landing left, so that it removes only its own marker.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/Bytes.h"

namespace dudodozo {

struct CoordinatorWriteObservationPlan {
    std::string transactionID;
    // Path to every content the path may hold once the write is done.
    std::map<std::string, std::set<platform::Bytes>> expectedRegularFiles;
    std::set<std::string> expectedMissingFiles;
    bool operator==(const CoordinatorWriteObservationPlan&) const = default;
};

// Each callback may fail with a description of why.
struct CoordinatorWriteObservationSink {
    std::function<std::expected<void, std::string>(const CoordinatorWriteObservationPlan&)> begin;
    std::function<std::expected<void, std::string>(const std::string&)> checkpoint;
    std::function<std::expected<void, std::string>(const std::string&)> finish;
};

// A file as a landing left it: its text and its number, modification time and size.
struct SidecarStamp {
    std::string contents;
    std::optional<std::uint64_t> fileNumber;
    std::optional<double> modified;  // seconds since 1970
    std::optional<std::uint64_t> size;
    bool operator==(const SidecarStamp&) const = default;
};

namespace CoordinatorCore {

// The stamp of the file at path; none when it cannot be read as UTF-8 or examined.
std::optional<SidecarStamp> sidecarStamp(const std::string& path);

}  // namespace CoordinatorCore
}  // namespace dudodozo
