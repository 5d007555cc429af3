// View: the rectangle of the interface that draws, lays out and receives events, as NSView.
//
// Geometry: frame is in the superview's coordinates, bounds in the view's own. A flipped view's
// y grows downward; conversions and drawing follow each view's isFlipped, so an unflipped view
// inside a flipped one (or the reverse) stays correct. The window's own coordinates have their
// origin at the bottom left (y up).
//
// Tree: a superview holds its subviews (std::shared_ptr); later subviews draw above earlier ones
// and are hit first. Removing a view deactivates the constraints that tie it to the rest.
//
// Drawing: the window's renderer paints in pre-order: the layer (shadow, background, clip), then
// draw(), then the subviews, then the layer's border on top. Hosted native views (text editing,
// web views) are views whose isHostedNativeView() is true: a backend paints its native widget at
// that point of the order (RenderHooks); headless, the view's own draw() stands in.
//
// Layer colours are resolved when they are set (Color::cgColor under the current appearance), as
// in AppKit: a view that shows appearance-dependent layer colours sets them again in
// viewDidChangeEffectiveAppearance.
//
// Views live on the interface's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Appearance.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/Responder.h"

namespace dudodozo::platform::ui {

class Window;
class Menu;
class ViewController;
class TrackingArea;
class Cursor;
struct DraggingInfo;
enum class DragOperation : unsigned;

// Autoresizing mask bits (AppKit's values).
enum class AutoresizingMask : unsigned {
    none = 0,
    minXMargin = 1,
    width = 2,
    maxXMargin = 4,
    minYMargin = 8,
    height = 16,
    maxYMargin = 32,
};
constexpr AutoresizingMask operator|(AutoresizingMask a, AutoresizingMask b) {
    return static_cast<AutoresizingMask>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(AutoresizingMask set, AutoresizingMask bit) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(bit)) != 0;
}

// A view's layer style. Colours are resolved components (see the header comment).
struct Layer {
    std::optional<Rgba> backgroundColor;
    double cornerRadius = 0;
    double borderWidth = 0;
    std::optional<Rgba> borderColor;
    bool masksToBounds = false;
    double opacity = 1;
    // Shadow: colour, opacity, visual offset (positive height is up) and blur radius.
    std::optional<Rgba> shadowColor;
    double shadowOpacity = 0;
    Size shadowOffset{0, -3};
    double shadowRadius = 3;
    // Corners that the radius rounds: bit 1 min-x min-y, 2 max-x min-y, 4 min-x max-y,
    // 8 max-x max-y (in the view's own coordinates).
    unsigned maskedCorners = 15;
    // A clip in the view's bounds coordinates, like a mask layer.
    std::optional<BezierPath> mask;
};

enum class AccessibilityRole {
    none,
    unknown,
    group,
    button,
    checkBox,
    radioButton,
    popUpButton,
    menuButton,
    staticText,
    textField,
    textArea,
    image,
    scrollArea,
    scrollBar,
    splitGroup,
    splitter,
    window,
    sheet,
    menu,
    menuItem,
    toolbar,
    list,
    row,
    cell,
    link,
    slider,
    progressIndicator,
    tabGroup,
    popover,
};
// AppKit's role text ("AXButton").
std::string toString(AccessibilityRole role);

class View : public Responder,
             public LayoutItem,
             public Anchored,
             public std::enable_shared_from_this<View> {
  public:
    explicit View(Rect frame = {});
    ~View() override;

    // ---- Geometry ----
    Rect frame() const { return frame_; }
    virtual void setFrame(const Rect& frame);
    void setFrameOrigin(Point origin) { setFrame(Rect{origin, frame_.size}); }
    void setFrameSize(Size size) { setFrame(Rect{frame_.origin, size}); }
    Rect bounds() const { return bounds_; }
    void setBounds(const Rect& bounds);
    void setBoundsOrigin(Point origin);
    virtual bool isFlipped() const { return false; }
    // The part of the bounds not clipped by an ancestor that clips (a scroll view's clip view).
    Rect visibleRect() const;

    // Conversions; nullptr means the window's coordinates.
    Point convert(Point point, const View* from) const;
    Point convertTo(Point point, const View* to) const;
    Rect convert(const Rect& rect, const View* from) const;
    Rect convertTo(const Rect& rect, const View* to) const;
    // A point of the superview's coordinates in this view's bounds coordinates.
    Point convertFromSuperview(Point point) const;
    AffineTransform transformToWindow() const;

    // ---- Tree ----
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    void addSubview(std::shared_ptr<View> view);
    enum class Ordering { above, below };
    void addSubview(std::shared_ptr<View> view, Ordering ordering, const View* relativeTo);
    void removeFromSuperview();
    void replaceSubview(const View* old, std::shared_ptr<View> with);
    void setSubviews(std::vector<std::shared_ptr<View>> views);
    bool isDescendant(const View* of) const;
    // The deepest common ancestor of two views, or nullptr.
    static View* commonAncestor(const View* a, const View* b);
    Window* window() const { return window_; }
    std::shared_ptr<View> shared() { return shared_from_this(); }
    // Finds a view of the subtree by tag or by accessibility identifier.
    View* viewWithTag(int tag);
    View* viewWithIdentifier(const std::string& identifier);

    // ---- Hooks of the tree ----
    virtual void viewWillMoveToWindow(Window* window) { (void)window; }
    virtual void viewDidMoveToWindow() {}
    virtual void viewWillMoveToSuperview(View* superview) { (void)superview; }
    virtual void viewDidMoveToSuperview() {}
    virtual void didAddSubview(View* view) { (void)view; }
    // A subview was hidden or shown (a stack view detaches hidden views).
    virtual void subviewVisibilityDidChange(View* view) { (void)view; }
    virtual void willRemoveSubview(View* view) { (void)view; }

    // ---- Autoresizing ----
    AutoresizingMask autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(AutoresizingMask mask) { autoresizingMask_ = mask; }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool value) { autoresizesSubviews_ = value; }
    virtual void resizeSubviews(Size oldSize);
    virtual void resize(Size oldSuperviewSize);

    // ---- Display ----
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    // Hidden itself or through an ancestor.
    bool isHiddenOrHasHiddenAncestor() const;
    double alphaValue() const { return alpha_; }
    void setAlphaValue(double alpha);
    bool wantsLayer() const { return wantsLayer_; }
    void setWantsLayer(bool value) { wantsLayer_ = value; }
    Layer& layer() { return layer_; }
    const Layer& layerStyle() const { return layer_; }
    // Call after changing layer() so the window repaints.
    void layerDidChange() { setNeedsDisplay(true); }
    // Clips the subviews to the bounds (also when the layer masks to bounds).
    bool clipsToBounds() const { return clips_; }
    void setClipsToBounds(bool value) { clips_ = value; }
    bool needsDisplay() const { return needsDisplay_; }
    void setNeedsDisplay(bool value = true);
    virtual void draw(const Rect& dirtyRect) { (void)dirtyRect; }
    virtual bool isOpaque() const { return false; }
    // Hosted native views: a backend paints its widget here in the paint order.
    virtual bool isHostedNativeView() const { return false; }

    // ---- Appearance ----
    std::optional<Appearance> appearance() const { return appearance_; }
    void setAppearance(std::optional<Appearance> appearance);
    Appearance effectiveAppearance() const;
    // Runs with the view's effective appearance as the current drawing appearance.
    virtual void viewDidChangeEffectiveAppearance() {}
    // Runs viewDidChangeEffectiveAppearance over this subtree, each view under its appearance.
    void propagateAppearanceChange();

    // ---- Layout ----
    bool translatesAutoresizingMaskIntoConstraints() const { return tamic_; }
    void setTranslatesAutoresizingMaskIntoConstraints(bool value);
    virtual Size intrinsicContentSize() const { return {kNoIntrinsicMetric, kNoIntrinsicMetric}; }
    void invalidateIntrinsicContentSize();
    LayoutPriority contentHuggingPriority(Orientation orientation) const;
    void setContentHuggingPriority(LayoutPriority priority, Orientation orientation);
    LayoutPriority contentCompressionResistancePriority(Orientation orientation) const;
    void setContentCompressionResistancePriority(LayoutPriority priority, Orientation orientation);
    // Offsets of the first and last baselines (from the top and from the bottom).
    virtual double firstBaselineOffsetFromTop() const { return 0; }
    virtual double lastBaselineOffsetFromBottom() const { return 0; }
    // The smallest size that satisfies the constraints inside this view.
    Size fittingSize();
    bool needsLayout() const { return needsLayout_; }
    void setNeedsLayout(bool value = true);
    bool needsUpdateConstraints() const { return needsUpdateConstraints_; }
    void setNeedsUpdateConstraints(bool value = true);
    // Overrides call the base to let the engine place the subviews.
    virtual void layout();
    virtual void updateConstraints() { needsUpdateConstraints_ = false; }
    void layoutSubtreeIfNeeded();
    // Activated constraints that name this view.
    std::vector<ConstraintRef> constraints() const;
    // Constraints that this view holds as their common ancestor, as addConstraint.
    void addConstraint(ConstraintRef constraint) { constraint->setActive(true); }
    void addConstraints(const std::vector<ConstraintRef>& constraints) {
        LayoutConstraint::activate(constraints);
    }
    void removeConstraint(const ConstraintRef& constraint) { constraint->setActive(false); }
    void addLayoutGuide(std::shared_ptr<LayoutGuide> guide);
    void removeLayoutGuide(const LayoutGuide* guide);
    const std::vector<std::shared_ptr<LayoutGuide>>& layoutGuides() const { return guides_; }
    View* layoutView() override { return this; }

    // ---- Events ----
    // The deepest visible view under `point` (in the superview's coordinates), or nullptr.
    virtual View* hitTest(Point point);
    // Whether a press in an inactive window both activates it and reaches the view.
    virtual bool acceptsFirstMouse(const Event& event) {
        (void)event;
        return false;
    }
    Responder* nextResponder() const override;
    bool performKeyEquivalent(const Event& event) override;
    void rightMouseDown(const Event& event) override;
    // The context menu for a right click; the view's menu unless overridden.
    virtual std::shared_ptr<Menu> menuForEvent(const Event& event);
    std::shared_ptr<Menu> menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
    // Whether `point` (in this view's coordinates) is inside `rect`, honouring flipping.
    bool mouseInRect(Point point, const Rect& rect) const;

    // ---- Key view loop ----
    View* nextKeyView() const { return nextKeyView_; }
    void setNextKeyView(View* view);
    View* previousKeyView() const { return previousKeyView_; }
    virtual bool canBecomeKeyView() const;
    virtual bool needsPanelToBecomeKey() const { return false; }
    View* nextValidKeyView() const;
    View* previousValidKeyView() const;

    // ---- Tracking areas, cursors, tooltips ----
    void addTrackingArea(std::shared_ptr<TrackingArea> area);
    void removeTrackingArea(const TrackingArea* area);
    const std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() const {
        return trackingAreas_;
    }
    // Asked after each layout pass and on joining a window.
    virtual void updateTrackingAreas() {}
    void addCursorRect(const Rect& rect, const Cursor& cursor);
    void discardCursorRects();
    virtual void resetCursorRects() {}
    struct CursorRect {
        Rect rect;
        int cursor;
    };
    const std::vector<CursorRect>& cursorRects() const { return cursorRects_; }
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string text) { toolTip_ = std::move(text); }

    // ---- Drag destinations ----
    void registerForDraggedTypes(std::vector<std::string> types) {
        draggedTypes_ = std::move(types);
    }
    void unregisterDraggedTypes() { draggedTypes_.clear(); }
    const std::vector<std::string>& registeredDraggedTypes() const { return draggedTypes_; }
    virtual DragOperation draggingEntered(const DraggingInfo& info);
    virtual DragOperation draggingUpdated(const DraggingInfo& info);
    virtual void draggingExited(const DraggingInfo* info) { (void)info; }
    virtual bool prepareForDragOperation(const DraggingInfo& info) {
        (void)info;
        return true;
    }
    virtual bool performDragOperation(const DraggingInfo& info) {
        (void)info;
        return false;
    }
    virtual void concludeDragOperation(const DraggingInfo* info) { (void)info; }

    // ---- Identity and accessibility ----
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
    AccessibilityRole accessibilityRole() const { return role_; }
    void setAccessibilityRole(AccessibilityRole role) { role_ = role; }
    // The label: set, or the view's own (a button's title) when unset.
    virtual std::string accessibilityLabel() const { return accessibilityLabel_; }
    void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
    const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
    void setAccessibilityIdentifier(std::string id) { accessibilityIdentifier_ = std::move(id); }
    virtual std::string accessibilityHelp() const {
        return accessibilityHelp_.empty() ? toolTip_ : accessibilityHelp_;
    }
    void setAccessibilityHelp(std::string help) { accessibilityHelp_ = std::move(help); }
    virtual std::string accessibilityValue() const { return accessibilityValue_; }
    void setAccessibilityValue(std::string value) { accessibilityValue_ = std::move(value); }
    // An element a proxy exposes: it has a role and is not hidden.
    virtual bool isAccessibilityElement() const;
    void setAccessibilityElement(std::optional<bool> value) { accessibilityElement_ = value; }
    virtual bool isAccessibilityEnabled() const { return true; }
    // Performs the element's press (a button clicks).
    virtual bool accessibilityPerformPress() { return false; }

    ViewController* viewController() const { return controller_; }

  protected:
    LayoutItem* asItem() override { return this; }
    void setHostedByController(ViewController* controller) { controller_ = controller; }

  private:
    friend class Window;
    friend class ViewController;
    friend class LayoutPass;
    void setWindowRecursively(Window* window);
    void detachConstraintsLeaving();
    void noteGeometryChange();

    Rect frame_;
    Rect bounds_;
    View* superview_ = nullptr;
    Window* window_ = nullptr;
    ViewController* controller_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    AutoresizingMask autoresizingMask_ = AutoresizingMask::none;
    bool autoresizesSubviews_ = true;
    bool hidden_ = false;
    double alpha_ = 1;
    bool wantsLayer_ = false;
    bool clips_ = false;
    Layer layer_;
    bool needsDisplay_ = true;
    bool needsLayout_ = true;
    bool needsUpdateConstraints_ = true;
    bool tamic_ = true;
    std::optional<Appearance> appearance_;
    LayoutPriority hugging_[2] = {Priority::defaultLow, Priority::defaultLow};
    LayoutPriority compression_[2] = {Priority::defaultHigh, Priority::defaultHigh};
    std::vector<std::shared_ptr<LayoutGuide>> guides_;
    std::shared_ptr<Menu> menu_;
    View* nextKeyView_ = nullptr;
    View* previousKeyView_ = nullptr;
    std::vector<std::shared_ptr<TrackingArea>> trackingAreas_;
    std::vector<CursorRect> cursorRects_;
    std::string toolTip_;
    std::vector<std::string> draggedTypes_;
    int tag_ = 0;
    std::string identifier_;
    AccessibilityRole role_ = AccessibilityRole::none;
    std::string accessibilityLabel_;
    std::string accessibilityIdentifier_;
    std::string accessibilityHelp_;
    std::string accessibilityValue_;
    std::optional<bool> accessibilityElement_;
};

// Makes a view of type T and returns it shared: auto b = make<Button>(...).
template <class T, class... Args>
std::shared_ptr<T> make(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace dudodozo::platform::ui
