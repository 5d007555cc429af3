#include "platform/ui/Appearance.h"

#include <atomic>
#include <optional>

namespace dudodozo::platform::ui {
namespace {

std::atomic<Appearance::Name> gDefault{Appearance::Name::aqua};
thread_local std::optional<Appearance> tCurrent;

}  // namespace

std::string Appearance::nameString() const {
    return isDark() ? "NSAppearanceNameDarkAqua" : "NSAppearanceNameAqua";
}

Appearance Appearance::current() {
    return tCurrent ? *tCurrent : defaultAppearance();
}

void Appearance::setDefault(Appearance appearance) {
    gDefault.store(appearance.name());
}

Appearance Appearance::defaultAppearance() {
    return Appearance(gDefault.load());
}

AppearanceScope::AppearanceScope(Appearance appearance)
    : hadOuter_(tCurrent.has_value()), outer_(tCurrent.value_or(Appearance())) {
    tCurrent = appearance;
}

AppearanceScope::~AppearanceScope() {
    if (hadOuter_)
        tCurrent = outer_;
    else
        tCurrent.reset();
}

}  // namespace dudodozo::platform::ui
