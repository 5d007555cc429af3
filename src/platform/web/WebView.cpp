#include "platform/web/WebView.h"

namespace dudodozo::platform::web {

namespace {

bool isIdentifier(const std::string& name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return name != "__args";
}

}  // namespace

std::optional<std::string> namedArgumentsPrelude(const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    if (arguments.empty()) return std::string();
    std::string names;
    for (const auto& [key, value] : arguments.items()) {
        if (!isIdentifier(key)) return std::nullopt;
        if (!names.empty()) names += ", ";
        names += key;
    }
    return "const {" + names + "} = JSON.parse(__args);\n";
}

}  // namespace dudodozo::platform::web
