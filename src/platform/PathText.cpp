#include "platform/PathText.h"

namespace dudodozo::platform {

std::vector<std::string> pathComponents(std::string_view path) {
    std::vector<std::string> parts;
    for (auto& part : pathComponentsKeepingEmpty(path)) {
        if (!part.empty()) parts.push_back(std::move(part));
    }
    return parts;
}

std::vector<std::string> pathComponentsKeepingEmpty(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.emplace_back(path.substr(start));
            return parts;
        }
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

bool hasOnlyNamedComponents(std::string_view path, std::string_view separators) {
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = path.find_first_of(separators, start);
        const std::string_view piece = path.substr(
            start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (stop == std::string_view::npos) return true;
        start = stop + 1;
    }
}

bool PathRule::accepts(std::string_view path) const {
    if (maxBytes != 0 && path.size() > maxBytes) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    if (backslash == Backslash::refused && path.find('\\') != std::string_view::npos) return false;
    const std::string_view separators = backslash == Backslash::separator ? "/\\" : "/";
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t stop = path.find_first_of(separators, start);
        if (stop == std::string_view::npos) stop = path.size();
        if (maxComponentBytes != 0 && stop - start > maxComponentBytes) return false;
        start = stop + 1;
    }
    return hasOnlyNamedComponents(path, separators);
}

}  // namespace dudodozo::platform
