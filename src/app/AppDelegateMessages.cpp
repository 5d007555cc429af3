// Brief messages of the application delegate. There is no window to carry a status line yet: the
// message goes to the interface's notices.
#include "app/AppDelegate.h"
#include "platform/Ui.h"

namespace dudodozo {

void AppDelegate::showMessageBriefly(const std::string& text) {
    platform::ui::showNotice(text);
}

}  // namespace dudodozo
