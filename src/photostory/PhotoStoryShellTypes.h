// The photo-story types the application delegate keeps: the key frame strips, the timeline
// host, progress and key frame drafts.
//
// Not built yet: the photo-story model, rendering, key frames, timeline, workspace, export and AI
// drafts. These types only hold their initial state.
#pragma once

#include <string>

#include "platform/ui/View.h"

namespace dudodozo {

class DudodozoPhotoCropStrip : public platform::ui::View {};
struct PhotoTimelineHost {};
struct CorvantProgress {};
struct CVNKeyCropDraftSession {
    std::string path;
};
struct CVNPathSketchPreviewTarget {
    std::string slideID;
};

}  // namespace dudodozo
