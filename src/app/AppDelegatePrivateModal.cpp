// Private modals of the application delegate.
#include "app/AppDelegate.h"
#include "platform/Ui.h"

namespace dudodozo {

std::optional<int> AppDelegate::runPrivateModalShown(const platform::ui::Alert& alert) {
    return platform::ui::runModal(alert);
}

}  // namespace dudodozo
