// DudodozoAILoopColumnView: the AI column beside a deck, with the resize and split callbacks the
// main window wires to its width and feedback share.
//
// Not built yet: the column's rail, hosted chats and web-chat doors. The column is a real, empty
// view that the main window keeps hidden at width 0.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/View.h"

namespace dudodozo {

class DudodozoAILoopColumnView : public platform::ui::View {
  public:
    explicit DudodozoAILoopColumnView(std::string name) : name_(std::move(name)) {
        setHidden(true);
    }
    const std::string& name() const { return name_; }

    std::function<void()> onResizeBegan;
    std::function<void(double widthDelta)> onResize;
    std::function<void()> onResizeEnded;
    std::function<void()> onResetWidth;
    std::function<void()> onSplitBegan;
    std::function<void(double share)> onSplit;
    std::function<void()> onSplitEnded;
    std::function<void()> onSplitReset;
    std::function<void()> onAddAI;
    // The part of the column's height the feedback takes.
    double feedbackShare = 0.5;

  private:
    std::string name_;
};

}  // namespace dudodozo
