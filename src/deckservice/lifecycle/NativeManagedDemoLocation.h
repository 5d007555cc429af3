// NativeManagedDemoLocation: the one slot of the help deck (registered as "starter") in the decks
// root, either the managed "demo slideshow" folder the first-run set-up recorded or the legacy
// "starter" folder; and the checks that a registry snapshot lets "starter" name only that slot
// and no other deck claim it.
//
// Pure apart from resolving real paths; no state, no lock; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "store/deck/NativeDeckRegistry.h"

namespace dudodozo {

struct NativeManagedDemoLocation {
    // The decks root's real path, "/", the slot's folder name.
    std::string path;

    // The location of the folder `leaf` in the decks root; nothing when the root's real path
    // cannot be resolved.
    static std::optional<NativeManagedDemoLocation> make(const std::string& decksRoot,
                                                         const std::string& leaf);
    // The legacy slot "starter".
    static std::optional<NativeManagedDemoLocation> legacy(const std::string& decksRoot);
    // The managed slot, from the recorded demo folder: "demo slideshow" or "demo slideshow 2" to
    // "demo slideshow 99", directly in the decks root; nothing otherwise.
    static std::optional<NativeManagedDemoLocation> installed(
        const std::string& decksRoot, const std::optional<std::string>& createdDemo);

    std::string leaf() const;

    // True when candidate names the same slot as expectedPath: the same text, or an absolute
    // path without "." or ".." components whose folder name is the same and whose parent
    // resolves to the expected path's parent.
    static bool sameSlot(const std::string& candidate, const std::string& expectedPath);
    // Every unavailable entry names `slug` exactly when it names this slot.
    static bool acceptsMissingEntries(const NativeDeckRegistrySnapshot& snapshot,
                                      const std::string& slug, const std::string& path);
    // "starter", if registered, names this slot, no other slug names it, and the unavailable
    // entries agree.
    bool accepts(const NativeDeckRegistrySnapshot& snapshot) const;
    // accepts, for the same registry file, and a "starter" entry still names the very folder the
    // earlier snapshot had.
    bool accepts(const NativeDeckRegistrySnapshot& current,
                 const NativeDeckRegistrySnapshot& earlier) const;

    bool operator==(const NativeManagedDemoLocation&) const = default;
};

// What registering a re-created help deck expects to find: the registry as the caller read it
// and the demo folder.
struct NativeManagedDemoRegistration {
    NativeDeckRegistrySnapshot expected;
    std::string managedRoot;
    bool operator==(const NativeManagedDemoRegistration&) const = default;
};

inline constexpr const char* kHelpDeckSlug = "starter";

}  // namespace dudodozo
