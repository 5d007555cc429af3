// DeckVolumeSupport: whether the application may save changes to the deck at a path. A deck is
// refused when the user opened its folder read-only, or when its volume cannot carry the store's
// crash-safe protocol: a store writer saw it refuse an exclusive rename, or did not get back the
// file it exclusively created. Also carries the two hooks through which the application learns
// that a write was refused.
//
// Process-wide state (two sets, never persisted) behind one lock that is held only for a set
// operation, never across a file-system call. Every member is safe to call from any thread,
// also while the caller holds the store lock. Observers are installed once at launch and called
// on the caller's thread with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace dudodozo {

struct DeckVolumeSupport {
    struct Volume {
        bool canSave = true;
        std::string fileSystem;  // the mount's type name, at most 16 bytes
        bool operator==(const Volume&) const = default;
    };

    // The volume of path; none when the path or its volume cannot be examined. The volume can
    // save unless its device was noted as refusing. (The platform offers no query for the
    // exclusive rename: a volume is given the benefit of the doubt until it refuses one.)
    static std::optional<Volume> volume(const std::string& path);
    // False on a read-only root; otherwise the volume's answer, true when it cannot be examined
    // (a deck about to be created is not refused).
    static bool canSave(const std::string& path);
    // True when the canonical path is a read-only root or lies below one.
    static bool isReadOnly(const std::string& path);
    static void setReadOnly(const std::string& path, bool readOnly);
    // Records the device of the node open on descriptor as refusing the store's protocol, for
    // the rest of the process; does nothing when fstat fails.
    static void noteRefused(int descriptor);
    // Calls the refusal observer, if one is installed, with deckPath.
    static void reportRefusal(const std::string& deckPath);
    static void reportReadOnlyEdit(const std::string& deckPath);

    // Install once at launch.
    static void setRefusalObserver(std::function<void(const std::string&)> observer);
    static void setReadOnlyEditObserver(std::function<void(const std::string&)> observer);

    // Tests only: forgets refused devices, read-only roots and observers.
    static void resetForTesting();
};

}  // namespace dudodozo
