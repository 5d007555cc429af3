// Values of the interface kit and settings storage that the application delegate keeps.
//
// Not built yet: the per-profile layout and interface preferences (the delegate keeps their
// initial values: filmstrip open at its open width, thumbnails shown, click advance off), the
// deck-state attention's remedies in the window, and the kit's hint fields and capsules, which
// are plain text fields and views until they are.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/ui/TextField.h"
#include "platform/ui/View.h"

namespace dudodozo {

// Layout preferences kept per runtime profile (their key suffix is the profile's raw name).
struct DudodozoLayoutPreferences {
    std::string profile;
    double aiLoopColumnWidth = 360;
    double aiLoopFeedbackShare = 0.5;
};

// What the deck state line needs from the user.
struct DudodozoDeckStateAttention {
    struct ShowSlide {
        int index = 0;
        bool operator==(const ShowSlide&) const = default;
    };
    struct Reopen {
        bool operator==(const Reopen&) const = default;
    };
    struct CheckIn {
        bool operator==(const CheckIn&) const = default;
    };
    struct GitSettings {
        bool operator==(const GitSettings&) const = default;
    };
    using Remedy = std::variant<ShowSlide, Reopen, CheckIn, GitSettings>;

    std::string cause;
    std::string action;
    Remedy remedy = Reopen{};
    bool operator==(const DudodozoDeckStateAttention&) const = default;

    // A check-in that git is known not to record becomes "History is off" / "Turn on", with the
    // git settings as remedy; every other attention is answered unchanged.
    DudodozoDeckStateAttention forGitRecording(std::optional<bool> usesGit) const {
        if (std::holds_alternative<CheckIn>(remedy) && usesGit == false) {
            return {"History is off", "Turn on", GitSettings{}};
        }
        return *this;
    }
};

// A text field that shows its hint on hover (the hint bubble is not built).
class DudodozoHintTextField : public platform::ui::TextField {};

// The capsule of segment buttons a toolbar item shows.
class DudodozoToolbarCapsuleView : public platform::ui::View {};

}  // namespace dudodozo
