// ScrollView, ClipView and Scroller: a document larger than its frame, shown through a clip, as
// NSScrollView, NSClipView and NSScroller.
//
// The clip view's bounds origin is the scroll position in the document's coordinates, kept
// inside the document (a document smaller than the clip stays at its top). A scroll wheel moves
// the content with the wheel (precise deltas in points, line deltas times 10 points). Scrollers
// are overlay scrollers by default (they take no room); legacy scrollers take 15 points.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Control.h"
#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

class ScrollView;

class ClipView : public View {
  public:
    explicit ClipView(Rect frame = {});
    View* documentView() const { return document_.get(); }
    void setDocumentView(std::shared_ptr<View> view);
    // Scrolls to `point` (document coordinates), kept inside the document.
    void scrollToPoint(Point point);
    Rect constrainBoundsRect(Rect proposed) const;
    Rect documentRect() const;
    // The part of the document that shows, in the document's coordinates.
    Rect documentVisibleRect() const;
    bool isFlipped() const override;
    bool drawsBackground = false;
    Color backgroundColor = Color::controlBackgroundColor();
    void draw(const Rect& dirtyRect) override;
    void resizeSubviews(Size oldSize) override;

  private:
    friend class ScrollView;
    std::shared_ptr<View> document_;
    ScrollView* scrollView_ = nullptr;
};

class Scroller : public Control {
  public:
    enum class Style { legacy, overlay };
    explicit Scroller(bool vertical);
    bool isVertical() const { return vertical_; }
    double knobProportion() const { return proportion_; }
    void setKnobProportion(double value);
    double value() const { return value_; }
    void setValue(double value);
    static double scrollerWidth(Style style) { return style == Style::legacy ? 15 : 0; }
    // The knob in the scroller's bounds.
    Rect knobRect() const;
    std::function<void(double)> onScroll;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    void draw(const Rect& dirtyRect) override;
    bool isFlipped() const override { return true; }

  private:
    bool vertical_;
    double proportion_ = 1;
    double value_ = 0;
    std::optional<double> grab_;
};

class ScrollView : public View {
  public:
    enum class BorderType { noBorder, lineBorder, bezelBorder, grooveBorder };

    explicit ScrollView(Rect frame = {});

    ClipView& contentView() const { return *clip_; }
    View* documentView() const { return clip_->documentView(); }
    void setDocumentView(std::shared_ptr<View> view);
    Size contentSize() const { return clip_->frame().size; }
    Rect documentVisibleRect() const { return clip_->documentVisibleRect(); }

    bool hasVerticalScroller() const { return hasVertical_; }
    void setHasVerticalScroller(bool value);
    bool hasHorizontalScroller() const { return hasHorizontal_; }
    void setHasHorizontalScroller(bool value);
    bool autohidesScrollers = true;
    Scroller::Style scrollerStyle() const { return style_; }
    void setScrollerStyle(Scroller::Style style);
    BorderType borderType() const { return border_; }
    void setBorderType(BorderType type);
    bool drawsBackground() const { return clip_->drawsBackground; }
    void setDrawsBackground(bool value);
    void setBackgroundColor(Color color);
    EdgeInsets contentInsets() const { return insets_; }
    void setContentInsets(EdgeInsets insets);
    Scroller* verticalScroller() const { return vertical_.get(); }
    Scroller* horizontalScroller() const { return horizontal_.get(); }
    double lineScroll = 10;

    // Scrolls the document so that `point` (document coordinates) is the visible origin.
    void scrollTo(Point point);
    void scrollToTop();
    // Lays out the clip and the scrollers.
    void tile();
    // Updates the scrollers from the clip's position.
    void reflectScrolledClipView();
    std::function<void(ScrollView&)> didLiveScroll;

    void scrollWheel(const Event& event) override;
    void resizeSubviews(Size oldSize) override;
    void layout() override;
    void draw(const Rect& dirtyRect) override;

  private:
    std::shared_ptr<ClipView> clip_;
    std::shared_ptr<Scroller> vertical_;
    std::shared_ptr<Scroller> horizontal_;
    bool hasVertical_ = false;
    bool hasHorizontal_ = false;
    Scroller::Style style_ = Scroller::Style::overlay;
    BorderType border_ = BorderType::noBorder;
    EdgeInsets insets_;
};

}  // namespace dudodozo::platform::ui
