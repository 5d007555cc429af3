#include "deckservice/lifecycle/NativeManagedDemoLocation.h"

#include "platform/FsInspect.h"
#include "platform/FsTree.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;

bool isManagedDemoName(const std::string& name) {
    const std::string base = "demo slideshow";
    if (name == base) return true;
    if (!name.starts_with(base + " ")) return false;
    std::string number = name.substr(base.size() + 1);
    if (number.empty() || number.size() > 2 || number.front() == '0' ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int value = std::stoi(number);
    return value >= 2 && value <= 99;
}

}  // namespace

std::optional<NativeManagedDemoLocation> NativeManagedDemoLocation::make(
    const std::string& decksRoot, const std::string& leaf) {
    auto real = fs::realPath(decksRoot);
    if (!real) return std::nullopt;
    return NativeManagedDemoLocation{(*real == "/" ? "" : *real) + "/" + leaf};
}

std::optional<NativeManagedDemoLocation> NativeManagedDemoLocation::legacy(
    const std::string& decksRoot) {
    return make(decksRoot, kHelpDeckSlug);
}

std::optional<NativeManagedDemoLocation> NativeManagedDemoLocation::installed(
    const std::string& decksRoot, const std::optional<std::string>& createdDemo) {
    if (!createdDemo) return std::nullopt;
    std::string name = fs::lastComponent(*createdDemo);
    if (!isManagedDemoName(name)) return std::nullopt;
    auto location = make(decksRoot, name);
    if (!location || !sameSlot(*createdDemo, location->path)) return std::nullopt;
    return location;
}

std::string NativeManagedDemoLocation::leaf() const {
    return fs::lastComponent(path);
}

bool NativeManagedDemoLocation::sameSlot(const std::string& candidate,
                                         const std::string& expectedPath) {
    if (candidate == expectedPath) return true;
    if (candidate.empty() || candidate.front() != '/' || candidate.find('\0') != std::string::npos)
        return false;
    std::size_t start = 1;
    while (start <= candidate.size()) {
        std::size_t slash = candidate.find('/', start);
        std::string piece =
            candidate.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == "." || piece == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::size_t last = candidate.rfind('/');
    std::string name = candidate.substr(last + 1);
    if (name.empty() || name != fs::lastComponent(expectedPath)) return false;
    std::string parent = last == 0 ? "/" : candidate.substr(0, last);
    auto real = fs::realPath(parent);
    if (!real) return false;
    return (*real == "/" ? "" : *real) + "/" + name == expectedPath;
}

bool NativeManagedDemoLocation::acceptsMissingEntries(const NativeDeckRegistrySnapshot& snapshot,
                                                      const std::string& slug,
                                                      const std::string& path) {
    for (const NativeDeckRegistryUnavailableEntry& entry : snapshot.unavailable) {
        if ((entry.slug == slug) != sameSlot(entry.registeredPath, path)) return false;
    }
    return true;
}

bool NativeManagedDemoLocation::accepts(const NativeDeckRegistrySnapshot& snapshot) const {
    if (const NativeDeckRegistryEntry* starter = snapshot.entry(kHelpDeckSlug)) {
        if (starter->canonicalRoot != path || !sameSlot(starter->registeredPath, path))
            return false;
    }
    for (const NativeDeckRegistryEntry& entry : snapshot.entries) {
        if (entry.slug != kHelpDeckSlug && entry.canonicalRoot == path) return false;
    }
    return acceptsMissingEntries(snapshot, kHelpDeckSlug, path);
}

bool NativeManagedDemoLocation::accepts(const NativeDeckRegistrySnapshot& current,
                                        const NativeDeckRegistrySnapshot& earlier) const {
    if (current.registryPath != earlier.registryPath || !accepts(current)) return false;
    const NativeDeckRegistryEntry* now = current.entry(kHelpDeckSlug);
    if (!now) return true;
    const NativeDeckRegistryEntry* before = earlier.entry(kHelpDeckSlug);
    return before && before->canonicalRoot == now->canonicalRoot &&
           before->rootDevice == now->rootDevice && before->rootInode == now->rootInode;
}

}  // namespace dudodozo
