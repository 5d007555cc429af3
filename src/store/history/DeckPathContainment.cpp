#include "store/history/DeckPathContainment.h"

#include <filesystem>

#include "platform/Paths.h"

namespace dudodozo {

std::string DeckPathContainment::canonical(std::string_view path) {
    std::string expanded = platform::paths::expandTilde(path);
    if (expanded.empty() || expanded.front() != '/') {
        std::error_code error;
        const std::string here = std::filesystem::current_path(error).string();
        expanded = expanded.empty() ? here : here + "/" + expanded;
    }
    return platform::paths::resolveSymlinks(platform::paths::standardize(expanded));
}

bool DeckPathContainment::pathsIntersect(std::string_view a, std::string_view b) {
    const std::string x = canonical(a), y = canonical(b);
    auto inside = [](const std::string& inner, const std::string& outer) {
        return inner.size() > outer.size() && inner.starts_with(outer) &&
               inner[outer.size()] == '/';
    };
    return x == y || inside(x, y) || inside(y, x);
}

}  // namespace dudodozo
