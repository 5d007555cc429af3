#include "platform/ui/StackView.h"

#include <algorithm>

namespace dudodozo::platform::ui {

StackView::StackView(Rect frame) : View(frame) {}

std::shared_ptr<StackView> StackView::withViews(std::vector<std::shared_ptr<View>> views) {
    auto stack = std::make_shared<StackView>();
    for (auto& v : views)
        stack->addArrangedSubview(std::move(v));
    return stack;
}

void StackView::changed() {
    setNeedsUpdateConstraints(true);
    setNeedsLayout(true);
}

void StackView::setOrientation(Orientation o) {
    orientation_ = o;
    if (o == Orientation::vertical && alignment_ == LayoutAttribute::centerY)
        alignment_ = LayoutAttribute::centerX;
    if (o == Orientation::horizontal && alignment_ == LayoutAttribute::centerX)
        alignment_ = LayoutAttribute::centerY;
    changed();
}

void StackView::setAlignment(LayoutAttribute a) {
    alignment_ = a;
    changed();
}

void StackView::setDistribution(Distribution d) {
    distribution_ = d;
    changed();
}

void StackView::setSpacing(double s) {
    spacing_ = s;
    changed();
}

void StackView::setEdgeInsets(EdgeInsets e) {
    insets_ = e;
    changed();
}

void StackView::setDetachesHiddenViews(bool value) {
    detachesHidden_ = value;
    changed();
}

void StackView::setCustomSpacing(double spacing, const View* after) {
    customSpacing_[after] = spacing;
    changed();
}

double StackView::customSpacing(const View* after) const {
    auto it = customSpacing_.find(after);
    return it == customSpacing_.end() ? spacing_ : it->second;
}

void StackView::setHuggingPriority(LayoutPriority p, Orientation o) {
    stackHugging_[o == Orientation::horizontal ? 0 : 1] = p;
    changed();
}

void StackView::addArrangedSubview(std::shared_ptr<View> view) {
    insertArrangedSubview(std::move(view), arranged_.size());
}

void StackView::insertArrangedSubview(std::shared_ptr<View> view, std::size_t index) {
    if (!view) return;
    std::erase(arranged_, view);
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    if (view->superview() != this) addSubview(view);
    arranged_.insert(
        arranged_.begin() + static_cast<std::ptrdiff_t>(std::min(index, arranged_.size())), view);
    if (!gravity_.contains(view.get())) gravity_[view.get()] = Gravity::leading;
    changed();
}

void StackView::removeArrangedSubview(const View* view) {
    std::erase_if(arranged_, [&](const auto& v) { return v.get() == view; });
    changed();
}

void StackView::addView(std::shared_ptr<View> view, Gravity gravity) {
    gravity_[view.get()] = gravity;
    addArrangedSubview(std::move(view));
}

std::vector<View*> StackView::views(Gravity gravity) const {
    std::vector<View*> out;
    for (const auto& v : arranged_) {
        auto it = gravity_.find(v.get());
        if ((it == gravity_.end() ? Gravity::leading : it->second) == gravity)
            out.push_back(v.get());
    }
    return out;
}

void StackView::willRemoveSubview(View* view) {
    std::erase_if(arranged_, [&](const auto& v) { return v.get() == view; });
    gravity_.erase(view);
    customSpacing_.erase(view);
    changed();
}

void StackView::subviewVisibilityDidChange(View*) {
    if (detachesHidden_) changed();
}

std::vector<View*> StackView::visibleArranged() const {
    std::vector<View*> out;
    for (const auto& v : arranged_)
        if (!detachesHidden_ || !v->isHidden()) out.push_back(v.get());
    return out;
}

void StackView::updateConstraints() {
    LayoutConstraint::deactivate(made_);
    made_.clear();
    for (auto& g : spacers_)
        removeLayoutGuide(g.get());
    spacers_.clear();

    bool h = orientation_ == Orientation::horizontal;
    auto lead = [h](Anchored& a) { return h ? a.leadingAnchor() : a.topAnchor(); };
    auto trail = [h](Anchored& a) { return h ? a.trailingAnchor() : a.bottomAnchor(); };
    auto center = [h](Anchored& a) { return h ? a.centerXAnchor() : a.centerYAnchor(); };
    auto size = [h](Anchored& a) { return h ? a.widthAnchor() : a.heightAnchor(); };
    auto crossLead = [h](Anchored& a) { return h ? a.topAnchor() : a.leadingAnchor(); };
    auto crossTrail = [h](Anchored& a) { return h ? a.bottomAnchor() : a.trailingAnchor(); };
    auto crossCenter = [h](Anchored& a) { return h ? a.centerYAnchor() : a.centerXAnchor(); };
    auto crossSize = [h](Anchored& a) { return h ? a.heightAnchor() : a.widthAnchor(); };
    double inLead = h ? insets_.left : insets_.top, inTrail = h ? insets_.right : insets_.bottom;
    double crossInLead = h ? insets_.top : insets_.left,
           crossInTrail = h ? insets_.bottom : insets_.right;
    // The stack gives way a little before its views stretch at the same priority.
    LayoutPriority hug = std::max(1.0, huggingPriority(orientation_) - 0.5);
    LayoutPriority crossHug =
        std::max(1.0, huggingPriority(h ? Orientation::vertical : Orientation::horizontal) - 0.5);
    auto add = [this](ConstraintRef c, LayoutPriority p = Priority::required) {
        c->setPriority(p);
        made_.push_back(std::move(c));
    };
    StackView& self = *this;
    auto views = visibleArranged();
    if (views.empty()) {
        add(size(self).constraint(inLead + inTrail), hug);
        add(crossSize(self).constraint(crossInLead + crossInTrail), crossHug);
        LayoutConstraint::activate(made_);
        View::updateConstraints();
        return;
    }
    auto spacer = [this]() {
        auto g = std::make_shared<LayoutGuide>();
        addLayoutGuide(g);
        spacers_.push_back(g);
        return g;
    };

    // Along the orientation.
    if (distribution_ == Distribution::gravityAreas) {
        std::vector<std::vector<View*>> groups;
        for (Gravity g : {Gravity::leading, Gravity::center, Gravity::trailing}) {
            std::vector<View*> group;
            for (View* v : views) {
                auto it = gravity_.find(v);
                if ((it == gravity_.end() ? Gravity::leading : it->second) == g) group.push_back(v);
            }
            groups.push_back(group);
        }
        View* previousLast = nullptr;
        for (int gi = 0; gi < 3; ++gi) {
            auto& group = groups[static_cast<std::size_t>(gi)];
            if (group.empty()) continue;
            for (std::size_t i = 1; i < group.size(); ++i)
                add(lead(*group[i]).constraint(trail(*group[i - 1]), customSpacing(group[i - 1])));
            if (gi == 0) add(lead(*group.front()).constraint(lead(self), inLead));
            if (gi == 2) add(trail(*group.back()).constraint(trail(self), -inTrail));
            if (gi == 1) {
                auto g = spacer();
                add(lead(*g).constraint(lead(*group.front())));
                add(trail(*g).constraint(trail(*group.back())));
                add(center(*g).constraint(center(self), (inLead - inTrail) / 2), 999);
            }
            if (previousLast) {
                add(lead(*group.front())
                        .constraintGreaterThanOrEqual(trail(*previousLast),
                                                      customSpacing(previousLast)));
                add(lead(*group.front())
                        .constraint(trail(*previousLast), customSpacing(previousLast)),
                    hug);
            }
            previousLast = group.back();
        }
        View* first = views.front();
        View* last = nullptr;
        for (int gi = 2; gi >= 0 && !last; --gi)
            if (!groups[static_cast<std::size_t>(gi)].empty())
                last = groups[static_cast<std::size_t>(gi)].back();
        for (auto& group : groups)
            if (!group.empty()) {
                first = group.front();
                break;
            }
        add(lead(*first).constraintGreaterThanOrEqual(lead(self), inLead));
        add(trail(*last).constraintLessThanOrEqual(trail(self), -inTrail));
        add(lead(*first).constraint(lead(self), inLead), hug);
        add(trail(*last).constraint(trail(self), -inTrail), hug);
    } else {
        add(lead(*views.front()).constraint(lead(self), inLead));
        add(trail(*views.back()).constraint(trail(self), -inTrail));
        std::shared_ptr<LayoutGuide> firstGap;
        for (std::size_t i = 1; i < views.size(); ++i) {
            View* a = views[i - 1];
            View* b = views[i];
            double gap = customSpacing(a);
            switch (distribution_) {
                case Distribution::equalSpacing: {
                    auto g = spacer();
                    add(lead(*g).constraint(trail(*a)));
                    add(trail(*g).constraint(lead(*b)));
                    add(size(*g).constraintGreaterThanOrEqual(gap));
                    if (firstGap)
                        add(size(*g).constraint(size(*firstGap)));
                    else
                        firstGap = g;
                    break;
                }
                case Distribution::equalCentering: {
                    auto g = spacer();
                    add(lead(*g).constraint(center(*a)));
                    add(trail(*g).constraint(center(*b)));
                    add(lead(*b).constraintGreaterThanOrEqual(trail(*a), gap));
                    if (firstGap)
                        add(size(*g).constraint(size(*firstGap)));
                    else
                        firstGap = g;
                    break;
                }
                default:
                    add(lead(*b).constraint(trail(*a), gap));
                    break;
            }
        }
        if (distribution_ == Distribution::fillEqually)
            for (std::size_t i = 1; i < views.size(); ++i)
                add(size(*views[i]).constraint(size(*views[0])));
        if (distribution_ == Distribution::fillProportionally) {
            auto intrinsicAlong = [h](View* v) {
                Size s = v->intrinsicContentSize();
                return h ? s.width : s.height;
            };
            double base = intrinsicAlong(views[0]);
            for (std::size_t i = 1; i < views.size() && base > 0; ++i) {
                double own = intrinsicAlong(views[i]);
                if (own > 0) add(size(*views[i]).constraint(size(*views[0]), own / base, 0));
            }
        }
    }

    // Across the orientation.
    LayoutAttribute a = alignment_;
    bool start =
        a == LayoutAttribute::top || a == LayoutAttribute::leading || a == LayoutAttribute::left;
    bool end = a == LayoutAttribute::bottom || a == LayoutAttribute::trailing ||
               a == LayoutAttribute::right;
    bool middle = a == LayoutAttribute::centerX || a == LayoutAttribute::centerY;
    bool fill = a == LayoutAttribute::width || a == LayoutAttribute::height;
    bool baseline = a == LayoutAttribute::firstBaseline || a == LayoutAttribute::lastBaseline;
    for (View* v : views) {
        if (fill) {
            add(crossLead(*v).constraint(crossLead(self), crossInLead));
            add(crossTrail(*v).constraint(crossTrail(self), -crossInTrail));
            continue;
        }
        add(crossLead(*v).constraintGreaterThanOrEqual(crossLead(self), crossInLead));
        add(crossTrail(*v).constraintLessThanOrEqual(crossTrail(self), -crossInTrail));
        if (start) add(crossLead(*v).constraint(crossLead(self), crossInLead));
        if (end) add(crossTrail(*v).constraint(crossTrail(self), -crossInTrail));
        if (middle)
            add(crossCenter(*v).constraint(crossCenter(self), (crossInLead - crossInTrail) / 2));
        if (baseline && h && v != views.front()) {
            LayoutAnchor mine(v, a), theirs(views.front(), a);
            add(mine.constraint(theirs));
        }
        if (!start) add(crossLead(*v).constraint(crossLead(self), crossInLead), crossHug);
        if (!end) add(crossTrail(*v).constraint(crossTrail(self), -crossInTrail), crossHug);
    }
    LayoutConstraint::activate(made_);
    View::updateConstraints();
}

}  // namespace dudodozo::platform::ui
