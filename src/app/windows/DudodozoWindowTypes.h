// What the application delegate keeps of its presenter, audience and private windows, the
// welcome page's pictures and the quit flow.
//
// Not built yet: the presenter and audience windows, their placement over the screens, the
// welcome page's pictures and the quit checks with their recovery copies. These values only hold
// their initial state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace dudodozo {

// The audience ("Presentation") window's view.
class DudodozoAudienceView : public platform::ui::View {};

// Whether the audience window waits to be reloaded after the deck changed.
struct DudodozoAudienceReloadNotice {
    bool pending = false;
    std::string reason;
};

// Keeps the display awake while the audience window shows, through its begin and end actions.
struct DudodozoAudienceDisplayActivity {
    std::function<void()> begin = [] {};
    std::function<void()> end = [] {};
    bool active = false;
};

// Deck pictures of the welcome page, by slug.
struct DudodozoWelcomePictures {
    std::map<std::string, std::string> pictures;
};

}  // namespace dudodozo
