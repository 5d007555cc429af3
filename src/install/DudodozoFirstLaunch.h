// The first launch of an installed build, as far as the update start-up needs it: the display
// name, the first-run preparation of the settings folder, and the flows that would move a
// downloaded copy into the applications folder and finish such a move.
//
// Linux applications are not translocated or dragged out of disk images: the move flows are
// stand-ins that find nothing to move or finish. The first-run preparation stages the settings
// folder under a lock and a stage folder and swaps it into place, as the launch expects.
// Functions may be called from any thread unless said otherwise.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "install/DudodozoUpdateInstallation.h"
#include "platform/Error.h"
#include "platform/Ui.h"

namespace dudodozo {

struct DudodozoAppName {
    // CFBundleDisplayName, else CFBundleName, of the main bundle; "corvantis" when neither.
    static std::string current();
};

struct DudodozoFirstRun {
    // Asked whether new decks may be made under a folder (as ManagedFirstRunSetup's hook).
    using NewDeckRefusal = std::function<std::optional<std::string>(const std::string& folder)>;
    static NewDeckRefusal& newDeckRefusal();

    struct Plan {
        std::string supportRoot;
        std::string decksRoot;
        std::string app;
        std::string bundleID;
        DudodozoInstalledUpdateIdentity identity;
        std::string home;
    };

    enum class Outcome { setUp, alreadySetUp };

    struct Failure {
        enum class Kind { moveToApplications, incompleteSupport, io, decksDrive };
        Kind kind;
        std::string message;  // the user text
        bool operator==(const Failure&) const = default;
    };

    // Stages the settings folder on the first start and swaps it into place: setUp when this
    // call set the installation up, alreadySetUp when the folder was there.
    static std::expected<Outcome, Failure> prepare(const Plan& plan);
};

struct DudodozoFirstLaunch {
    struct Environment {
        std::string bundleID;
        std::function<std::expected<DudodozoInstalledUpdateIdentity, platform::Error>(
            const std::string& app)>
            identity;
    };

    static Environment live(const std::string& bundleID,
                            std::function<std::expected<DudodozoInstalledUpdateIdentity,
                                                        platform::Error>(const std::string& app)>
                                identity);
};

struct DudodozoFirstLaunchFlow {
    using Present = std::function<bool(const platform::ui::Alert&, std::function<void(int)>)>;

    // Shows the sheet that finishes a move when one is pending; none is on this platform.
    static void offerFinish(const DudodozoFirstLaunch::Environment& environment,
                            const Present& present,
                            const std::function<void(const std::string&)>& notice);

    // Offers to move a downloaded copy into an applications folder; true when it took over the
    // launch. This platform never needs the move, so it never takes over.
    static bool offerMove(const DudodozoFirstLaunch::Environment& environment);
};

}  // namespace dudodozo
