// The errors of photo-story slide paste (CorvantSlideClipboard::Failure) and of story operations
// (CorvantFailure), as far as other subsystems read them: a user-facing description that may be
// absent. Not here yet: their cases (source, destination, capacity, audioTrackLimit;
// storyUnavailable, copyDestinationChanged and the others) and the sentences each case gives;
// the photo-story subsystems that raise them will add both.
#pragma once

#include <optional>
#include <string>

namespace dudodozo {

namespace CorvantSlideClipboard {
struct Failure {
    std::optional<std::string> errorDescription;
    bool operator==(const Failure&) const = default;
};
}  // namespace CorvantSlideClipboard

struct CorvantFailure {
    std::optional<std::string> errorDescription;
    bool operator==(const CorvantFailure&) const = default;
};

}  // namespace dudodozo
