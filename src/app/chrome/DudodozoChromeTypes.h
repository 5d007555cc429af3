// What the application delegate keeps of the main window chrome and the slide clipboard: the
// chapters heads button, the filmstrip's page-drawn controller and resize handle, slide metadata
// and slide drag tickets.
//
// Not built yet: the toolbar's items, the filmstrip and its thumbnails, chapters, notes
// languages, slide copy, paste and drag. The button exists, hidden, as the window places it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace dudodozo {

// The button that stacks or expands all chapters of the filmstrip.
class DudodozoChapterHeadsButton : public platform::ui::Button {};

// The controller of the page-drawn (compact) filmstrip.
struct DudodozoFilmstripDOMController {
    bool open = false;
};

// The filmstrip's resize handle.
class DudodozoFilmstripResizeHandle : public platform::ui::View {};

// One slide as the filmstrip lists it.
struct DudodozoSlideMetadata {
    std::string id;
    std::string title;
    bool hidden = false;
    bool operator==(const DudodozoSlideMetadata&) const = default;
};

namespace DudodozoSlideDrag {
// A slide drag between windows or copies of the application.
struct Ticket {
    std::string id;
    std::vector<std::string> slideIDs;
    bool operator==(const Ticket&) const = default;
};
}  // namespace DudodozoSlideDrag

}  // namespace dudodozo
