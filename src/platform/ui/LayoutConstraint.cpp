#include "platform/ui/LayoutConstraint.h"

#include <algorithm>

#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {
namespace {

void markChanged(LayoutItem* item) {
    if (!item) return;
    View* v = item->layoutView();
    if (!v) return;
    v->setNeedsLayout(true);
    if (Window* w = v->window()) w->constraintsChanged();
}

}  // namespace

LayoutItem::~LayoutItem() {
    // The derived part is gone: detach from the other items without asking this one anything.
    auto mine = constraints_;
    for (auto& c : mine)
        c->detachFrom(this);
}

void LayoutItem::deactivateAll() {
    auto mine = constraints_;
    for (auto& c : mine)
        c->setActive(false);
}

void LayoutConstraint::detachFrom(LayoutItem* dying) {
    auto self = shared_from_this();
    active_ = false;
    for (LayoutItem* item : {first_, second_}) {
        if (!item) continue;
        std::erase(item->constraints_, self);
        if (item != dying) markChanged(item);
    }
    if (first_ == dying) first_ = nullptr;
    if (second_ == dying) second_ = nullptr;
}

std::shared_ptr<LayoutConstraint> LayoutConstraint::make(
    LayoutItem* first, LayoutAttribute firstAttribute, LayoutRelation relation, LayoutItem* second,
    LayoutAttribute secondAttribute, double multiplier, double constant) {
    std::shared_ptr<LayoutConstraint> c(new LayoutConstraint());
    c->first_ = first;
    c->firstAttribute_ = firstAttribute;
    c->relation_ = relation;
    c->second_ = second;
    c->secondAttribute_ = second ? secondAttribute : LayoutAttribute::notAnAttribute;
    c->multiplier_ = multiplier;
    c->constant_ = constant;
    return c;
}

void LayoutConstraint::itemsChanged() {
    markChanged(first_);
    if (second_ != first_) markChanged(second_);
}

void LayoutConstraint::setConstant(double constant) {
    if (constant_ == constant) return;
    constant_ = constant;
    if (active_) itemsChanged();
}

LayoutConstraint& LayoutConstraint::setPriority(LayoutPriority priority) {
    priority_ = std::clamp(priority, 1.0, Priority::required);
    if (active_) itemsChanged();
    return *this;
}

void LayoutConstraint::setActive(bool active) {
    if (active_ == active) return;
    auto self = shared_from_this();
    active_ = active;
    for (LayoutItem* item : {first_, second_}) {
        if (!item) continue;
        auto& list = item->constraints_;
        if (active) {
            if (std::find(list.begin(), list.end(), self) == list.end()) list.push_back(self);
        } else {
            std::erase(list, self);
        }
    }
    itemsChanged();
}

void LayoutConstraint::activate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints)
        if (c) c->setActive(true);
}

void LayoutConstraint::deactivate(
    const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    auto copy = constraints;  // the list may be an item's own
    for (const auto& c : copy)
        if (c) c->setActive(false);
}

ConstraintRef LayoutAnchor::constraint(const LayoutAnchor& other, double constant) const {
    return LayoutConstraint::make(item_, attribute_, LayoutRelation::equal, other.item_,
                                  other.attribute_, 1, constant);
}

ConstraintRef LayoutAnchor::constraintGreaterThanOrEqual(const LayoutAnchor& other,
                                                         double constant) const {
    return LayoutConstraint::make(item_, attribute_, LayoutRelation::greaterThanOrEqual,
                                  other.item_, other.attribute_, 1, constant);
}

ConstraintRef LayoutAnchor::constraintLessThanOrEqual(const LayoutAnchor& other,
                                                      double constant) const {
    return LayoutConstraint::make(item_, attribute_, LayoutRelation::lessThanOrEqual, other.item_,
                                  other.attribute_, 1, constant);
}

ConstraintRef LayoutAnchor::constraint(double equalToConstant) const {
    return LayoutConstraint::make(item_, attribute_, LayoutRelation::equal, nullptr,
                                  LayoutAttribute::notAnAttribute, 0, equalToConstant);
}

ConstraintRef LayoutAnchor::constraintGreaterThanOrEqual(double constant) const {
    return LayoutConstraint::make(item_, attribute_, LayoutRelation::greaterThanOrEqual, nullptr,
                                  LayoutAttribute::notAnAttribute, 0, constant);
}

ConstraintRef LayoutAnchor::constraintLessThanOrEqual(double constant) const {
    return LayoutConstraint::make(item_, attribute_, LayoutRelation::lessThanOrEqual, nullptr,
                                  LayoutAttribute::notAnAttribute, 0, constant);
}

ConstraintRef LayoutAnchor::constraint(const LayoutAnchor& other, double multiplier,
                                       double constant) const {
    return LayoutConstraint::make(item_, attribute_, LayoutRelation::equal, other.item_,
                                  other.attribute_, multiplier, constant);
}

}  // namespace dudodozo::platform::ui
