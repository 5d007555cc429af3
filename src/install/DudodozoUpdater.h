// DudodozoUpdater: the running updater of an installed build, made from its installation and the
// interface hooks it shows itself through.
//
// Not built yet: the update driver over the updater framework. start() fails with "the updater
// is not available in this build", which the launch reports while it goes on without updates.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "install/DudodozoUpdateInstallation.h"
#include "platform/Error.h"
#include "platform/ui/Alert.h"

namespace dudodozo {

struct DudodozoUpdateUIHooks {
    // Shows an alert and calls back with its response; false when it could not be shown.
    std::function<bool(const platform::ui::Alert&, std::function<void(int)>)> present;
    std::function<bool()> presenting;
    std::function<void(const std::optional<std::string>&)> indicator;
};

class DudodozoUpdater {
  public:
    DudodozoUpdater(DudodozoUpdateInstallation installation, DudodozoUpdateUIHooks hooks)
        : installation_(std::move(installation)), hooks_(std::move(hooks)) {}

    platform::Result<void> start() {
        return std::unexpected(platform::Error{0, "the updater is not available in this build"});
    }
    bool automaticallyChecks() const { return false; }

  private:
    DudodozoUpdateInstallation installation_;
    DudodozoUpdateUIHooks hooks_;
};

}  // namespace dudodozo
