#include "deckservice/refresh/RuntimeRules.h"

#include <cmath>

#include "platform/Crypto.h"
#include "platform/HexText.h"
#include "platform/PathText.h"

namespace dudodozo::RuntimeRules {

bool safeRelativePath(std::string_view path) {
    static constexpr platform::PathRule kRule{};
    return kRule.accepts(path);
}

bool isLegacyAuthoringMember(std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view piece = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "__pycache__") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string_view last = name.substr(start);
    std::size_t dot = last.rfind('.');
    // A name whose only dot leads it (".py") is a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string extension(last.substr(dot + 1));
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension == "py" || extension == "pyc" || extension == "pyo";
}

int reducedMode(std::uint32_t mode) {
    return (mode & 0111) != 0 ? kExecutableMode : kPlainMode;
}

bool isSHA256Text(std::string_view text) {
    return platform::isHexText(text, 64);
}

std::optional<std::int64_t> jsonInteger(const platform::Json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    double d = std::trunc(value->get<double>());
    // The doubles strictly inside the 64-bit range convert without overflow.
    if (!(d > -9.2233720368547758e18 && d < 9.2233720368547758e18)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

const platform::Json* member(const platform::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(std::string(key));
    return found == value.end() ? nullptr : &*found;
}

std::string digestMap(const std::map<std::string, std::string>& map) {
    platform::Sha256 hash;
    const std::uint8_t zero = 0;
    for (const auto& [key, value] : map) {
        hash.update(std::string_view(key));
        hash.update(platform::ByteView(&zero, 1));
        hash.update(std::string_view(value));
        hash.update(platform::ByteView(&zero, 1));
    }
    return platform::hexEncode(hash.finish());
}

}  // namespace dudodozo::RuntimeRules
