// DudodozoWelcomeView: the welcome page of the main window when no deck is open, with the
// callbacks the window gives it: a chosen action, a recent deck to open, files dropped for
// import, and the change of its hidden state (the window swaps its constraint sets on it).
//
// Not built yet: the page's contents (actions, recent decks, pictures, update reminder). The view
// draws nothing of its own and starts hidden.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/View.h"

namespace dudodozo {

class DudodozoWelcomeView : public platform::ui::View {
  public:
    DudodozoWelcomeView() { setHidden(true); }

    std::function<void(const std::string& action)> action;
    std::function<void(const std::string& deck)> openRecent;
    std::function<void(bool opening)> continueWithClaudeApp;
    std::function<bool(const std::string& file)> importAcceptsHTML;
    std::function<void(const std::string& file)> importDropped;
    std::function<void(bool hidden)> hiddenChanged;

    // Shows or hides the page and tells hiddenChanged.
    void setWelcomeHidden(bool hidden) {
        setHidden(hidden);
        if (hiddenChanged) hiddenChanged(hidden);
    }
};

}  // namespace dudodozo
