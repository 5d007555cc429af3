// FileStoreFence: the export publication fence, an advisory lock on ".dudodozo-publication.lock"
// in the deck folder that excludes publishers (exports, the deck git service's writes) and
// readers of retained state from one another across processes. It is taken by polling against a
// deadline (every 20 ms, never a blocking wait) and verified after it is taken, since another
// process may replace the lock file or the deck folder meanwhile.
//
// The fence does not take the store lock, and store transactions do not take the fence. Safe to
// call from any thread; within one process two fences on one deck also exclude each other (each
// opens its own descriptor). A PublicationFence is not copyable; dropping it unlocks.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "platform/Fs.h"
#include "store/transaction/FileStoreTypes.h"

namespace dudodozo::FileStore {

// A held fence: the open, locked lock file, or nothing (descriptor -1) on a volume that
// cannot save and has no lock file. Unlocks and closes when destroyed.
class PublicationFence {
  public:
    explicit PublicationFence(platform::fs::UniqueFd descriptor)
        : descriptor_(std::move(descriptor)) {}
    ~PublicationFence();
    PublicationFence(const PublicationFence&) = delete;
    PublicationFence& operator=(const PublicationFence&) = delete;
    int descriptor() const { return descriptor_.get(); }

  private:
    platform::fs::UniqueFd descriptor_;
};

struct ExportPublicationFenceError {
    enum class Kind { unavailable, timedOut };
    Kind kind = Kind::unavailable;
    std::string text;  // unavailable only
    // The printable description: the text, or "another export is still publishing".
    std::string description() const;
    bool operator==(const ExportPublicationFenceError&) const = default;
};

using FenceResult = std::expected<std::unique_ptr<PublicationFence>, ExportPublicationFenceError>;

// For publishers: on a volume that can save, the exclusive lock, with the deck's private
// feedback kept out of git first. On failure: unavailable (with its text) or timedOut.
FenceResult acquirePublicationFence(const std::string& deckPath, double timeoutSeconds);
// For readers of retained state: the exclusive lock on a volume that can save; a shared lock
// on one that cannot (or no lock at all when it has no lock file). No git work.
FenceResult acquireRetainedReadPublicationFence(const std::string& deckPath, double timeoutSeconds);

// Runs body inside a publisher's fence, released right after body however body ends.
// Answers body's result, or the acquisition's error.
template <class Body>
auto withExportPublicationFence(const std::string& deckPath, double timeoutSeconds, Body&& body)
    -> std::expected<decltype(body()), ExportPublicationFenceError> {
    auto fence = acquirePublicationFence(deckPath, timeoutSeconds);
    if (!fence) return std::unexpected(fence.error());
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        return {};
    } else {
        return body();
    }
}

}  // namespace dudodozo::FileStore
