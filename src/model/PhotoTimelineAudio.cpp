#include "model/PhotoTimelineAudio.h"

#include "platform/HexText.h"

namespace dudodozo {

std::optional<std::string> PhotoTimelineAudio::fileMediaID(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view stem = name.substr(0, dot);
    std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > 8) return std::nullopt;
    for (char c : extension) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    }
    if (!platform::isUUIDText(stem, platform::HexCase::upper)) return std::nullopt;
    return std::string(stem);
}

bool PhotoTimelineAudio::isManagedFlatMedia(std::string_view path) {
    if (!path.starts_with(flatAudioDirectoryName)) return false;
    std::string_view rest = path.substr(flatAudioDirectoryName.size());
    if (!rest.starts_with('/')) return false;
    return fileMediaID(rest.substr(1)).has_value();
}

}  // namespace dudodozo
