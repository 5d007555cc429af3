// LayoutConstraint, LayoutAnchor, LayoutGuide: Auto Layout's vocabulary.
//
// A constraint relates one attribute of an item (a view or a layout guide) to another's, or to a
// constant: first = multiplier * second + constant, with a relation and a priority. Activated
// constraints are held by the items they name and solved by the window's layout pass (see
// View::layout and Window::layoutIfNeeded); a constraint whose item leaves the window's tree is
// deactivated, as AppKit does.
//
// Used on the interface's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace dudodozo::platform::ui {

class View;
class LayoutConstraint;

using LayoutPriority = double;
namespace Priority {
inline constexpr LayoutPriority required = 1000;
inline constexpr LayoutPriority defaultHigh = 750;
inline constexpr LayoutPriority dragThatCanResizeWindow = 510;
inline constexpr LayoutPriority windowSizeStayPut = 500;
inline constexpr LayoutPriority dragThatCannotResizeWindow = 490;
inline constexpr LayoutPriority defaultLow = 250;
inline constexpr LayoutPriority fittingSizeCompression = 50;
}  // namespace Priority

enum class LayoutAttribute {
    notAnAttribute,
    left,
    right,
    top,
    bottom,
    leading,
    trailing,
    width,
    height,
    centerX,
    centerY,
    firstBaseline,
    lastBaseline,
};
enum class LayoutRelation { lessThanOrEqual, equal, greaterThanOrEqual };
enum class Orientation { horizontal, vertical };

// Something constraints place: a view or a layout guide.
class LayoutItem {
  public:
    LayoutItem() = default;
    virtual ~LayoutItem();
    LayoutItem(const LayoutItem&) = delete;
    LayoutItem& operator=(const LayoutItem&) = delete;

    // The view whose tree holds the item (the view itself, or a guide's owning view).
    virtual View* layoutView() = 0;
    // The active constraints that name this item.
    const std::vector<std::shared_ptr<LayoutConstraint>>& itemConstraints() const {
        return constraints_;
    }

  protected:
    // Deactivates every constraint naming this item; derived destructors call it while the
    // item can still answer layoutView.
    void deactivateAll();

  private:
    friend class LayoutConstraint;
    std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
};

class LayoutConstraint : public std::enable_shared_from_this<LayoutConstraint> {
  public:
    static std::shared_ptr<LayoutConstraint> make(LayoutItem* first, LayoutAttribute firstAttribute,
                                                  LayoutRelation relation, LayoutItem* second,
                                                  LayoutAttribute secondAttribute,
                                                  double multiplier, double constant);
    LayoutConstraint(const LayoutConstraint&) = delete;
    LayoutConstraint& operator=(const LayoutConstraint&) = delete;

    LayoutItem* firstItem() const { return first_; }
    LayoutAttribute firstAttribute() const { return firstAttribute_; }
    LayoutRelation relation() const { return relation_; }
    LayoutItem* secondItem() const { return second_; }
    LayoutAttribute secondAttribute() const { return secondAttribute_; }
    double multiplier() const { return multiplier_; }
    double constant() const { return constant_; }
    void setConstant(double constant);
    LayoutPriority priority() const { return priority_; }
    // Chainable, as `.priority = ...` before activation.
    LayoutConstraint& setPriority(LayoutPriority priority);
    const std::string& identifier() const { return identifier_; }
    LayoutConstraint& setIdentifier(std::string identifier) {
        identifier_ = std::move(identifier);
        return *this;
    }
    bool isActive() const { return active_; }
    void setActive(bool active);

    static void activate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
    static void deactivate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);

  private:
    friend class LayoutItem;
    LayoutConstraint() = default;
    void itemsChanged();
    void detachFrom(LayoutItem* dying);

    LayoutItem* first_ = nullptr;
    LayoutAttribute firstAttribute_ = LayoutAttribute::notAnAttribute;
    LayoutRelation relation_ = LayoutRelation::equal;
    LayoutItem* second_ = nullptr;
    LayoutAttribute secondAttribute_ = LayoutAttribute::notAnAttribute;
    double multiplier_ = 1;
    double constant_ = 0;
    LayoutPriority priority_ = Priority::required;
    std::string identifier_;
    bool active_ = false;
};

using ConstraintRef = std::shared_ptr<LayoutConstraint>;

// An attribute of an item, as NSLayoutAnchor (x-axis, y-axis and dimension anchors in one type).
class LayoutAnchor {
  public:
    LayoutAnchor(LayoutItem* item, LayoutAttribute attribute)
        : item_(item), attribute_(attribute) {}
    LayoutItem* item() const { return item_; }
    LayoutAttribute attribute() const { return attribute_; }

    ConstraintRef constraint(const LayoutAnchor& equalTo, double constant = 0) const;
    ConstraintRef constraintGreaterThanOrEqual(const LayoutAnchor& other,
                                               double constant = 0) const;
    ConstraintRef constraintLessThanOrEqual(const LayoutAnchor& other, double constant = 0) const;
    // Dimensions only.
    ConstraintRef constraint(double equalToConstant) const;
    ConstraintRef constraintGreaterThanOrEqual(double constant) const;
    ConstraintRef constraintLessThanOrEqual(double constant) const;
    ConstraintRef constraint(const LayoutAnchor& equalTo, double multiplier, double constant) const;

  private:
    LayoutItem* item_;
    LayoutAttribute attribute_;
};

// The anchors of an item.
class Anchored {
  public:
    virtual ~Anchored() = default;
    LayoutAnchor leadingAnchor() { return {asItem(), LayoutAttribute::leading}; }
    LayoutAnchor trailingAnchor() { return {asItem(), LayoutAttribute::trailing}; }
    LayoutAnchor leftAnchor() { return {asItem(), LayoutAttribute::left}; }
    LayoutAnchor rightAnchor() { return {asItem(), LayoutAttribute::right}; }
    LayoutAnchor topAnchor() { return {asItem(), LayoutAttribute::top}; }
    LayoutAnchor bottomAnchor() { return {asItem(), LayoutAttribute::bottom}; }
    LayoutAnchor widthAnchor() { return {asItem(), LayoutAttribute::width}; }
    LayoutAnchor heightAnchor() { return {asItem(), LayoutAttribute::height}; }
    LayoutAnchor centerXAnchor() { return {asItem(), LayoutAttribute::centerX}; }
    LayoutAnchor centerYAnchor() { return {asItem(), LayoutAttribute::centerY}; }
    LayoutAnchor firstBaselineAnchor() { return {asItem(), LayoutAttribute::firstBaseline}; }
    LayoutAnchor lastBaselineAnchor() { return {asItem(), LayoutAttribute::lastBaseline}; }

  protected:
    virtual LayoutItem* asItem() = 0;
};

// A rectangle in a view's coordinates that constraints place without a view of its own.
class LayoutGuide : public LayoutItem, public Anchored {
  public:
    LayoutGuide() = default;
    ~LayoutGuide() override { deactivateAll(); }
    View* owningView() const { return owner_; }
    View* layoutView() override { return owner_; }
    // Its frame in the owning view's coordinates after the last layout pass.
    Rect frame() const { return frame_; }
    std::string identifier;

  protected:
    LayoutItem* asItem() override { return this; }

  private:
    friend class View;
    friend class LayoutPass;
    View* owner_ = nullptr;
    Rect frame_;
};

}  // namespace dudodozo::platform::ui
