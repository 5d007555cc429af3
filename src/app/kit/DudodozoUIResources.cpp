#include "app/kit/DudodozoUIResources.h"

namespace dudodozo::DudodozoUIResources {

using platform::ui::Color;

Color chrome() {
    static const Color color = Color::dynamic(Color::hex(0xECECEE), Color::hex(0x1F1F22));
    return color;
}

Color muted() {
    static const Color color = Color::dynamic(Color::hex(0x6E6E73), Color::hex(0x98989D));
    return color;
}

Color brand() {
    static const Color color = Color::hex(0x2F6FEB);
    return color;
}

}  // namespace dudodozo::DudodozoUIResources
