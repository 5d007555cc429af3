// StatusHealthDotView: the small coloured dot of the status item in the "combined" profile:
// green for a checked deck connection, red otherwise. It draws an oval inscribed in its bounds in
// its colour and nothing else; it is not opaque and takes no clicks, so that a click on it reaches
// the button beneath and opens the status menu.
//
// Main thread only, as every view.
#pragma once

#include <memory>

#include "deckservice/server/ServerConnection.h"
#include "platform/ui/Color.h"
#include "platform/ui/View.h"

namespace dudodozo {

class StatusHealthDotView : public platform::ui::View {
  public:
    // Red until told otherwise.
    explicit StatusHealthDotView(platform::ui::Rect frame = {});

    const platform::ui::Color& color() const { return color_; }
    // Marks the view as needing display.
    void setColor(platform::ui::Color color);
    // System green for a checked connection, system red for any other state.
    void show(const ServerStatusIndicator& indicator);

    // Adds a dot to the status item's button: 4 by 4 points, its leading edge 10 points from the
    // button's leading edge, centred vertically.
    static std::shared_ptr<StatusHealthDotView> addTo(platform::ui::View& button);

    void draw(const platform::ui::Rect& dirtyRect) override;
    bool isOpaque() const override { return false; }
    View* hitTest(platform::ui::Point point) override;

  private:
    platform::ui::Color color_;
};

}  // namespace dudodozo
