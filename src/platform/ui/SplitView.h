// SplitView: panes side by side (vertical dividers) or stacked, with dividers a user drags, as
// NSSplitView.
//
// Every subview is a pane, in order. When the split view changes size, the change goes to the
// panes of the lowest holding priority (shared equally); the others keep their size. A divider
// moves by setPosition or a drag, within what the constrain hooks allow; a pane its hook lets
// collapse collapses when dragged below half its minimum.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

class SplitView : public View {
  public:
    enum class DividerStyle { thick, thin, paneSplitter };

    explicit SplitView(Rect frame = {});

    bool isVertical() const { return vertical_; }
    void setVertical(bool value);
    DividerStyle dividerStyle() const { return style_; }
    void setDividerStyle(DividerStyle style);
    double dividerThickness() const;
    Color dividerColor = Color::separatorColor();

    std::vector<View*> arrangedSubviews() const;
    void addArrangedSubview(std::shared_ptr<View> view);
    void insertArrangedSubview(std::shared_ptr<View> view, std::size_t index);
    void removeArrangedSubview(View* view) { view->removeFromSuperview(); }

    LayoutPriority holdingPriority(std::size_t index) const;
    void setHoldingPriority(LayoutPriority priority, std::size_t index);
    // Moves divider `index` (its leading edge, in this view's coordinates).
    void setPosition(double position, std::size_t dividerIndex);
    double position(std::size_t dividerIndex) const;
    Rect dividerRect(std::size_t index) const;
    bool isSubviewCollapsed(const View* view) const;
    // Lays the panes out along the split view, keeping their proportions.
    void adjustSubviews();

    std::function<double(SplitView&, double proposed, std::size_t index)> constrainMinCoordinate;
    std::function<double(SplitView&, double proposed, std::size_t index)> constrainMaxCoordinate;
    std::function<bool(SplitView&, View*)> canCollapseSubview;
    std::function<void(SplitView&)> didResizeSubviews;

    View* hitTest(Point point) override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    void resizeSubviews(Size oldSize) override;
    void layout() override;
    void resetCursorRects() override;
    void draw(const Rect& dirtyRect) override;
    bool isFlipped() const override { return true; }

  private:
    double length(const View* v) const;
    void setLength(View* v, double length);
    void place();
    std::optional<std::size_t> dividerAt(Point local) const;

    bool vertical_ = false;
    DividerStyle style_ = DividerStyle::thick;
    std::map<const View*, LayoutPriority> holding_;
    std::map<const View*, bool> collapsed_;
    std::optional<std::size_t> dragging_;
    double grab_ = 0;
};

}  // namespace dudodozo::platform::ui
