// PhotoTimelineAudio: an audio clip of a photo story's timeline. For now only the rules that name
// its managed media files: a clip's file lives in the story's audio folder and is named by the
// clip's media id (an upper-case canonical UUID), a full stop and a short lower-case extension.
// The deck-folder watcher uses them to leave the story's own audio copies out of a deck's
// material. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dudodozo {

struct PhotoTimelineAudio {
    // The audio folder of a flat deck.
    static constexpr std::string_view flatAudioDirectoryName = "assets/cvn-timeline-audio";

    // The media id a file name names: the name has no folder part, its stem is a UUID in
    // upper-case canonical 8-4-4-4-12 form, and its extension is 1 to 8 characters of a-z and
    // 0-9. None otherwise.
    static std::optional<std::string> fileMediaID(std::string_view name);

    // The deck-relative path is a managed audio file directly in a flat deck's audio folder.
    static bool isManagedFlatMedia(std::string_view path);
};

}  // namespace dudodozo
