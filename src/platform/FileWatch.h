// FileWatch: file-system event sources, the stand-in for vnode dispatch sources. A source holds
// one open descriptor of a file or folder (an O_PATH descriptor is enough) and runs a handler on a
// SerialQueue whenever the kernel reports a change of that very node.
//
// The events come from one inotify instance per process, read by one background thread. A watch
// is placed on the node the descriptor names (through /proc/self/fd), not on a path, so a source
// keeps following its node when the node is renamed, and never starts following a newcomer that
// takes its old name. Sources on the same inode (hard links, or the same path opened twice) share
// one kernel watch, counted: the watch is removed when the last of them is cancelled.
//
// What the kernel reports differs a little from vnode events: a file whose last link is removed
// while a source still holds it open reports `attrib` (its link count changed), not `remove`.
// Users that only need to know that something changed (and then look) are unaffected.
//
// Thread safety: watch, cancel and isActive may be called from any thread. The handler runs on
// the source's queue only, never after cancel() has returned.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Fs.h"

namespace dudodozo::platform {

// The changes a source reports, as bits of the handler's argument.
namespace fileevent {
// Contents changed; for a folder, an entry in it was added, removed or renamed.
inline constexpr unsigned kWrite = 1u << 0;
// The node itself was deleted.
inline constexpr unsigned kDelete = 1u << 1;
// The node itself was moved or renamed.
inline constexpr unsigned kRename = 1u << 2;
// Metadata changed: mode, owner, times or link count.
inline constexpr unsigned kAttrib = 1u << 3;
// The kernel ended the watch (the node is gone or its file system was unmounted): no further
// events will come for this source.
inline constexpr unsigned kRevoke = 1u << 4;
}  // namespace fileevent

// One event source on one open node. Move-only; destroying or reassigning a source cancels it.
class FileEventSource {
  public:
    // An inert source, as after cancel().
    FileEventSource() = default;
    ~FileEventSource();
    FileEventSource(FileEventSource&&) noexcept;
    FileEventSource& operator=(FileEventSource&&) noexcept;
    FileEventSource(const FileEventSource&) = delete;
    FileEventSource& operator=(const FileEventSource&) = delete;

    // Watches the node open at fd and runs handler(events) on queue after each change. The
    // source owns fd from now on and closes it when cancelled: cancelling is the only way it is
    // closed. REQUIRES: queue outlives the source.
    // On success an active source. On failure (the kernel refused the watch: too many watches,
    // no permission to read the node) the error, and fd is closed.
    static Result<FileEventSource> watch(fs::UniqueFd fd, SerialQueue& queue,
                                         std::function<void(unsigned events)> handler);

    // Stops the source for good and closes its descriptor. A handler run already queued will not
    // start; called from another thread while the handler runs, cancel waits for that run to end
    // (REQUIRES: the handler does not wait for the cancelling thread). Idempotent.
    void cancel();

    bool isActive() const;

    // The watched descriptor; -1 once cancelled or for an inert source.
    int descriptor() const;

    struct State;

  private:
    explicit FileEventSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The number of kernel watches this process holds now (sources sharing an inode count once).
std::size_t activeFileWatchCount();

}  // namespace dudodozo::platform
