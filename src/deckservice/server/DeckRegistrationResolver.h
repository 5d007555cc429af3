// DeckRegistrationResolver: finds the slug under which a deck folder is registered, or chooses a
// free one for it. Folders are compared by their canonical paths, so a folder reached through a
// link or another spelling of its path is recognised.
//
// Pure functions over a copy of the registry's contents (slug -> registered folder path): safe
// from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace dudodozo {

struct DeckRegistrationResolution {
    std::string slug;
    // True when the slug is new and the caller must still add the registry entry; false when the
    // folder is already registered under it.
    bool shouldWrite = false;
    bool operator==(const DeckRegistrationResolution&) const = default;
};

struct DeckRegistrationResolver {
    using Registry = std::map<std::string, std::string>;

    // The first slug, in ascending order, whose non-empty registered path has deckPath's canonical
    // path; nothing when the folder is not registered.
    static std::optional<std::string> registeredSlug(const std::string& deckPath,
                                                     const Registry& registry);

    // The registered slug when there is one; otherwise baseSlug (or "deck" when empty) if free,
    // else the first free of baseSlug-2, baseSlug-3, ... to be written.
    static DeckRegistrationResolution resolve(const std::string& baseSlug,
                                              const std::string& deckPath,
                                              const Registry& registry);
};

}  // namespace dudodozo
