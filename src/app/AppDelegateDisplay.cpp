#include "app/AppDelegateDisplay.h"

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"

namespace dudodozo::AppDelegateDisplay {

using namespace platform::ui;

std::optional<std::uint32_t> displayID(const Screen& screen) {
    return screen.screenNumber();
}

void styleTransientNotice(TextField& label) {
    label.setStringValue("");
    label.setAlignment(TextAlignment::center);
    label.setFont(Font::systemFont(13, FontWeight::semibold));
    label.setTextColor(Color::whiteColor());
    label.setWantsLayer(true);
    label.layer().backgroundColor = Color::white(0.08, 0.92).cgColor();
    label.layer().cornerRadius = 9;
    label.layerDidChange();
    label.setHidden(true);
}

}  // namespace dudodozo::AppDelegateDisplay
