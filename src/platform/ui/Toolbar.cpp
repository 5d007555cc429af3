#include "platform/ui/Toolbar.h"

#include "platform/ui/GraphicsContext.h"

namespace dudodozo::platform::ui {

namespace {
constexpr double kInset = 12;
constexpr double kSpacing = 8;
}  // namespace

Toolbar::Toolbar(std::string identifier)
    : identifier_(std::move(identifier)), view_(std::make_shared<ToolbarView>()) {}

void Toolbar::reloadItems() {
    for (auto& item : items_) {
        if (item->view) item->view->removeFromSuperview();
    }
    items_.clear();
    if (!defaultItemIdentifiers || !itemForIdentifier) return;
    for (const auto& id : defaultItemIdentifiers()) {
        if (auto item = itemForIdentifier(id)) items_.push_back(std::move(item));
    }
    View* previous = nullptr;
    for (auto& item : items_) {
        if (!item->view) continue;
        item->view->setTranslatesAutoresizingMaskIntoConstraints(false);
        view_->addSubview(item->view);
        LayoutConstraint::activate(
            {previous ? item->view->leadingAnchor().constraint(previous->trailingAnchor(), kSpacing)
                      : item->view->leadingAnchor().constraint(view_->leadingAnchor(), kInset),
             item->view->centerYAnchor().constraint(view_->centerYAnchor())});
        previous = item->view.get();
    }
}

ToolbarView::ToolbarView() {
    setAccessibilityRole(AccessibilityRole::toolbar);
}

void ToolbarView::draw(const Rect& dirtyRect) {
    (void)dirtyRect;
    auto& g = *GraphicsContext::current();
    Rect b = bounds();
    g.fill(b, background);
    g.fill({b.minX(), b.maxY() - 1, b.width(), 1}, Color::separatorColor());
}

}  // namespace dudodozo::platform::ui
