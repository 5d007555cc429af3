// Deterministic slugs for decks whose base slug is taken.
#include <fcntl.h>

#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Fs.h"
#include "platform/TextGraphemes.h"

namespace dudodozo::NativeDeckLifecycle {
namespace {

constexpr int kLastCollisionNumber = 10001;

// The base itself, then its collision forms 2 ... 10001, until accept says yes.
std::optional<std::string> firstCandidate(const std::string& base,
                                          const std::function<bool(const std::string&)>& accept) {
    if (accept(base)) return base;
    for (int n = 2; n <= kLastCollisionNumber; ++n) {
        std::string candidate = collisionSlug(base, n);
        if (accept(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::string collisionSlug(const std::string& base, int number) {
    const std::string suffix = "-" + std::to_string(number);
    const std::size_t keep = suffix.size() >= 40 ? 1 : std::max<std::size_t>(1, 40 - suffix.size());
    std::string kept;
    std::size_t count = 0;
    for (std::string_view cluster : platform::graphemeClusters(base)) {
        if (count == keep) break;
        kept += cluster;
        ++count;
    }
    while (!kept.empty() && kept.back() == '-')
        kept.pop_back();
    return kept + suffix;
}

NativeDeckLifecycleResult<std::string> availableSlug(const std::string& base,
                                                     const std::set<std::string>& occupied) {
    auto slug = firstCandidate(base, [&](const std::string& c) { return !occupied.contains(c); });
    if (!slug) {
        return lifecycleFailure(NativeDeckLifecycleFailure::registry(
            "no free deterministic registry key remains for " + base));
    }
    return std::move(*slug);
}

NativeDeckLifecycleResult<std::string> availablePublicationSlug(
    const std::string& base, const OpenParent& parent, const std::set<std::string>& occupied,
    const std::set<std::string>& reservedDestinationKeys) {
    auto slug = firstCandidate(base, [&](const std::string& candidate) {
        if (occupied.contains(candidate) ||
            reservedDestinationKeys.contains(destinationKey(candidate)))
            return false;
        auto status = platform::fs::statAt(parent.fd(), candidate);
        return !status && status.error().code == ENOENT;
    });
    if (!slug) {
        return lifecycleFailure(NativeDeckLifecycleFailure::publication(
            "no free deterministic deck name remains for " + base));
    }
    return std::move(*slug);
}

}  // namespace dudodozo::NativeDeckLifecycle
