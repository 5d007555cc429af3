// UpdateStartupServices: the neighbours the update start-up and the earlier-copy offer call,
// gathered so that a test can replace any of them. Each defaults to the live service.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "install/DudodozoEarlierCopies.h"
#include "install/DudodozoFirstLaunch.h"
#include "install/DudodozoUpdateInstallation.h"
#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/Json.h"

namespace dudodozo {

struct UpdateStartupServices {
    // What the background admission can end with.
    using Error = std::variant<DudodozoUpdateInstallation::AdmissionError,
                               DudodozoFirstRun::Failure, platform::Error>;
    using Admission = std::expected<DudodozoUpdateInstallation, Error>;

    std::function<std::expected<std::optional<DudodozoUpdaterConfiguration>, DudodozoUpdateFailure>(
        const platform::Json& info, const std::string& home)>
        readConfiguration = DudodozoUpdaterConfiguration::read;
    std::function<std::expected<DudodozoInstalledUpdateIdentity, platform::Error>(
        const std::string& app, const std::string& bundleID)>
        verifiedIdentity = DudodozoUpdateInstallation::verifiedIdentity;
    std::function<std::expected<DudodozoFirstRun::Outcome, DudodozoFirstRun::Failure>(
        const DudodozoFirstRun::Plan& plan)>
        prepareFirstRun = DudodozoFirstRun::prepare;
    std::function<std::expected<DudodozoUpdateInstallation, DudodozoUpdateInstallation::Error>(
        const DudodozoUpdaterConfiguration& config, const platform::Bundle& bundle)>
        admit = DudodozoUpdateInstallation::admit;
    std::function<bool(const DudodozoFirstLaunch::Environment&)> offerMove =
        DudodozoFirstLaunchFlow::offerMove;
    std::function<void(const DudodozoFirstLaunch::Environment&,
                       const DudodozoFirstLaunchFlow::Present&,
                       const std::function<void(const std::string&)>&)>
        offerFinish = DudodozoFirstLaunchFlow::offerFinish;
    // The stale earlier copies not asked about are taken from this, best first.
    std::function<std::vector<DudodozoEarlierCopies::Copy>(
        const DudodozoEarlierCopies::Copy& running, const std::string& appFileName,
        const std::string& home)>
        scanEarlierCopies = defaultScan;
    std::function<bool(const DudodozoEarlierCopies::Copy&)> moveToTrash = defaultMoveToTrash;

    std::chrono::milliseconds waitRetryDelay{1500};
    std::chrono::milliseconds finishOfferDelay{1000};
    std::chrono::milliseconds earlierCopyDelay{2000};

    static std::string describe(const Error& error);

  private:
    static std::vector<DudodozoEarlierCopies::Copy> defaultScan(
        const DudodozoEarlierCopies::Copy& running, const std::string& appFileName,
        const std::string& home);
    static bool defaultMoveToTrash(const DudodozoEarlierCopies::Copy& copy);
};

}  // namespace dudodozo
