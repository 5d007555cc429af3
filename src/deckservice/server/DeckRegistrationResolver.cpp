#include "deckservice/server/DeckRegistrationResolver.h"

#include "deckservice/server/ServerIdentityHandshake.h"

namespace dudodozo {

std::optional<std::string> DeckRegistrationResolver::registeredSlug(const std::string& deckPath,
                                                                    const Registry& registry) {
    const std::string canonical = ServerIdentityHandshake::canonicalDeckPath(deckPath);
    for (const auto& [slug, path] : registry) {
        if (path.empty()) continue;
        if (ServerIdentityHandshake::canonicalDeckPath(path) == canonical) return slug;
    }
    return std::nullopt;
}

DeckRegistrationResolution DeckRegistrationResolver::resolve(const std::string& baseSlug,
                                                             const std::string& deckPath,
                                                             const Registry& registry) {
    if (auto slug = registeredSlug(deckPath, registry)) return {*slug, false};
    const std::string base = baseSlug.empty() ? "deck" : baseSlug;
    if (!registry.contains(base)) return {base, true};
    for (unsigned long n = 2;; ++n) {
        std::string candidate = base + "-" + std::to_string(n);
        if (!registry.contains(candidate)) return {candidate, true};
    }
}

}  // namespace dudodozo
