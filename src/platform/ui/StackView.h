// StackView: lays out a row or a column of views with constraints, as NSStackView.
//
// The stack makes its own constraints (rebuilt in updateConstraints whenever its arranged views
// or settings change): along its orientation it places the arranged views by the distribution
// with the spacing (or a custom spacing after a view) between them and the edge insets around;
// across, it aligns them. Hidden arranged views are detached (they take no room) unless
// detachesHiddenViews is false. The stack hugs its content at its hugging priority, so its
// fitting size is that of its views plus spacing and insets.
#pragma once

#include <map>
#include <vector>

#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

class StackView : public View {
  public:
    enum class Distribution {
        gravityAreas,
        fill,
        fillEqually,
        fillProportionally,
        equalSpacing,
        equalCentering
    };
    enum class Gravity { leading = 1, center = 2, trailing = 3 };

    explicit StackView(Rect frame = {});
    static std::shared_ptr<StackView> withViews(std::vector<std::shared_ptr<View>> views);

    Orientation orientation() const { return orientation_; }
    void setOrientation(Orientation o);
    // Across the orientation: top, centerY, bottom, firstBaseline, lastBaseline or height for a
    // row; leading, centerX, trailing or width for a column (height and width fill).
    LayoutAttribute alignment() const { return alignment_; }
    void setAlignment(LayoutAttribute a);
    Distribution distribution() const { return distribution_; }
    void setDistribution(Distribution d);
    double spacing() const { return spacing_; }
    void setSpacing(double s);
    EdgeInsets edgeInsets() const { return insets_; }
    void setEdgeInsets(EdgeInsets e);
    bool detachesHiddenViews() const { return detachesHidden_; }
    void setDetachesHiddenViews(bool value);
    void setCustomSpacing(double spacing, const View* after);
    double customSpacing(const View* after) const;
    LayoutPriority huggingPriority(Orientation o) const {
        return stackHugging_[o == Orientation::horizontal ? 0 : 1];
    }
    void setHuggingPriority(LayoutPriority p, Orientation o);

    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return arranged_; }
    void addArrangedSubview(std::shared_ptr<View> view);
    void insertArrangedSubview(std::shared_ptr<View> view, std::size_t index);
    // Leaves the view a subview, as AppKit does; removeFromSuperview removes both.
    void removeArrangedSubview(const View* view);
    // Gravity areas: adds a view to one area (arranged views default to leading).
    void addView(std::shared_ptr<View> view, Gravity gravity);
    std::vector<View*> views(Gravity gravity) const;

    void updateConstraints() override;
    void willRemoveSubview(View* view) override;
    void subviewVisibilityDidChange(View* view) override;
    bool isFlipped() const override { return true; }

  private:
    void changed();
    std::vector<View*> visibleArranged() const;

    Orientation orientation_ = Orientation::horizontal;
    LayoutAttribute alignment_ = LayoutAttribute::centerY;
    Distribution distribution_ = Distribution::gravityAreas;
    double spacing_ = 8;
    EdgeInsets insets_;
    bool detachesHidden_ = true;
    LayoutPriority stackHugging_[2] = {Priority::defaultLow, Priority::defaultLow};
    std::vector<std::shared_ptr<View>> arranged_;
    std::map<const View*, Gravity> gravity_;
    std::map<const View*, double> customSpacing_;
    std::vector<ConstraintRef> made_;
    std::vector<std::shared_ptr<LayoutGuide>> spacers_;
};

}  // namespace dudodozo::platform::ui
