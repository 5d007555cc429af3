#include "deckservice/NativeRuntimeVerifier.h"

#include <string>

namespace dudodozo {

bool NativeRuntimeVerifier::includesNativeTemplateMember(std::string_view name) {
    if (name == "kit-manifest.json") return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        if (name.substr(start, slash == std::string_view::npos ? slash : slash - start) ==
            "__pycache__") {
            return false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string_view last =
        name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return true;
    std::string ext(last.substr(dot + 1));
    for (auto& c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return ext != "py" && ext != "pyc" && ext != "pyo";
}

}  // namespace dudodozo
