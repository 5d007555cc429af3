// DudodozoNativeMCPSentFeedback: what one Send shares with an AI connection besides its slides.
// Only the two records the deck's material listing fills are here so far. Not here yet: the sent
// feedback object itself (its requests, offer handle, origin, root identity, lock and the
// pictures bound to it), its capture from a Send and its registration with the plug-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dudodozo::DudodozoNativeMCPSentFeedback {

// One input file shared with an AI connection.
struct Material {
    std::string path;  // deck-relative
    std::string name;  // file name
    std::string mediaType;
    std::int64_t byteCount = 0;
    std::optional<std::string> purpose;
    std::optional<std::string> slideID;
    bool operator==(const Material&) const = default;
};

// One presenter-notes file shared with an AI connection.
struct Note {
    std::string language;
    std::string relativePath;
    bool operator==(const Note&) const = default;
};

// The sent feedback an AI connection was offered, as far as it is built: its shared files.
struct Sent {
    std::vector<Material> materials;
    std::vector<Note> notes;
    bool operator==(const Sent&) const = default;
};

}  // namespace dudodozo::DudodozoNativeMCPSentFeedback
