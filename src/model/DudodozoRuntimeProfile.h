// DudodozoRuntimeProfile and DudodozoRuntimeMode: how this build serves decks ("combined":
// through the toolkit's local deck server; "mac": by the application itself) and in which mode
// its runtime runs. The raw values are the case names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dudodozo {

enum class DudodozoRuntimeProfile { combined, mac };
enum class DudodozoRuntimeMode { server, native };

inline std::string toString(DudodozoRuntimeProfile profile) {
    return profile == DudodozoRuntimeProfile::mac ? "mac" : "combined";
}

inline std::string toString(DudodozoRuntimeMode mode) {
    return mode == DudodozoRuntimeMode::native ? "native" : "server";
}

inline std::optional<DudodozoRuntimeProfile> parseRuntimeProfile(std::string_view raw) {
    if (raw == "combined") return DudodozoRuntimeProfile::combined;
    if (raw == "mac") return DudodozoRuntimeProfile::mac;
    return std::nullopt;
}

inline std::optional<DudodozoRuntimeMode> parseRuntimeMode(std::string_view raw) {
    if (raw == "server") return DudodozoRuntimeMode::server;
    if (raw == "native") return DudodozoRuntimeMode::native;
    return std::nullopt;
}

}  // namespace dudodozo
