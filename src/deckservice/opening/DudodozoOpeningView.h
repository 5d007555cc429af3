// DudodozoOpeningView: the view shown over the slide area while a deck opens.
//
// Not built yet: deck opening and adoption; the view draws nothing of its own.
#pragma once

#include "platform/ui/View.h"

namespace dudodozo {

class DudodozoOpeningView : public platform::ui::View {};

}  // namespace dudodozo
