#include "deckservice/server/StatusHealthDotView.h"

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/LayoutConstraint.h"

namespace dudodozo {

using namespace platform::ui;

StatusHealthDotView::StatusHealthDotView(Rect frame) : View(frame), color_(Color::systemRed()) {}

void StatusHealthDotView::setColor(Color color) {
    color_ = std::move(color);
    setNeedsDisplay(true);
}

void StatusHealthDotView::show(const ServerStatusIndicator& indicator) {
    setColor(indicator.checked ? Color::systemGreen() : Color::systemRed());
}

std::shared_ptr<StatusHealthDotView> StatusHealthDotView::addTo(View& button) {
    auto dot = std::make_shared<StatusHealthDotView>();
    dot->setTranslatesAutoresizingMaskIntoConstraints(false);
    button.addSubview(dot);
    LayoutConstraint::activate({
        dot->leadingAnchor().constraint(button.leadingAnchor(), 10),
        dot->centerYAnchor().constraint(button.centerYAnchor()),
        dot->widthAnchor().constraint(4.0),
        dot->heightAnchor().constraint(4.0),
    });
    return dot;
}

void StatusHealthDotView::draw(const Rect&) {
    BezierPath::ovalIn(bounds()).fill(color_);
}

View* StatusHealthDotView::hitTest(Point) {
    return nullptr;
}

}  // namespace dudodozo
