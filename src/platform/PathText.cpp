#include "platform/PathText.h"

namespace dudodozo::platform {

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

}  // namespace dudodozo::platform
