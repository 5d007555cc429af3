#include "platform/ui/LayoutPass.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "platform/Log.h"
#include "platform/ui/LayoutEngine.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {
namespace {

using Expr = LayoutEngine::Expression;
using Rel = LayoutEngine::Relation;

struct Vars {
    LayoutEngine::Variable left, top, width, height;
};

class Builder {
  public:
    explicit Builder(View& root) : root_(root) {}

    // Collects the constraints whose items both lie in the root's subtree.
    void collect() {
        std::unordered_set<const LayoutConstraint*> seen;
        std::vector<View*> stack{&root_};
        while (!stack.empty()) {
            View* v = stack.back();
            stack.pop_back();
            auto take = [&](const LayoutItem& item) {
                for (const auto& c : item.itemConstraints()) {
                    if (!seen.insert(c.get()).second) continue;
                    if (inTree(c->firstItem()) && (!c->secondItem() || inTree(c->secondItem())))
                        constraints_.push_back(c.get());
                }
            };
            take(*v);
            for (const auto& g : v->layoutGuides())
                take(*g);
            for (const auto& s : v->subviews())
                stack.push_back(s.get());
        }
        for (const LayoutConstraint* c : constraints_) {
            include(c->firstItem());
            if (c->secondItem()) include(c->secondItem());
        }
        include(&root_);
    }

    // Adds the items' structural constraints and the collected ones; `fixRoot` pins the root's
    // size.
    void build(bool fixRoot) {
        Vars& r = vars_.at(&root_);
        engine_.addConstraint(Expr{}.add(r.left), Rel::equal, 1000);
        engine_.addConstraint(Expr{}.add(r.top), Rel::equal, 1000);
        if (fixRoot) {
            engine_.addConstraint(Expr{}.add(r.width).addConstant(-root_.frame().width()),
                                  Rel::equal, 1000);
            engine_.addConstraint(Expr{}.add(r.height).addConstant(-root_.frame().height()),
                                  Rel::equal, 1000);
        } else {
            engine_.addConstraint(Expr{}.add(r.width), Rel::equal,
                                  Priority::fittingSizeCompression);
            engine_.addConstraint(Expr{}.add(r.height), Rel::equal,
                                  Priority::fittingSizeCompression);
            engine_.addConstraint(Expr{}.add(r.width), Rel::greaterThanOrEqual, 1000);
            engine_.addConstraint(Expr{}.add(r.height), Rel::greaterThanOrEqual, 1000);
            intrinsic(root_, r);
        }
        for (View* v : views_) {
            if (v == &root_) continue;
            Vars& vv = vars_.at(v);
            if (v->translatesAutoresizingMaskIntoConstraints())
                autoresizing(*v, vv);
            else
                intrinsic(*v, vv);
        }
        for (const LayoutConstraint* c : constraints_) {
            LayoutItem* base = commonBase(c->firstItem(), c->secondItem());
            Expr e = anchor(c->firstItem(), c->firstAttribute(), base);
            if (c->secondItem())
                e.add(anchor(c->secondItem(), c->secondAttribute(), base), -c->multiplier());
            e.addConstant(-c->constant());
            Rel rel = c->relation() == LayoutRelation::equal             ? Rel::equal
                      : c->relation() == LayoutRelation::lessThanOrEqual ? Rel::lessThanOrEqual
                                                                         : Rel::greaterThanOrEqual;
            engine_.addConstraint(std::move(e), rel, c->priority());
            sources_.push_back(c);
        }
        // As AppKit, a required constraint that cannot hold is broken and said so.
        std::size_t structural = engine_.constraintCount() - sources_.size();
        for (std::size_t index : engine_.solve()) {
            if (index < structural) {
                log::write("layout: a view's own size or autoresizing constraint could not hold");
                continue;
            }
            const LayoutConstraint* c = sources_[index - structural];
            log::write("layout: unable to satisfy a required constraint" +
                       (c->identifier().empty() ? std::string() : " \"" + c->identifier() + "\"") +
                       "; it was broken");
        }
    }

    Rect solved(const LayoutItem* item) const {
        const Vars& v = vars_.at(item);
        return {engine_.value(v.left), engine_.value(v.top), std::max(0.0, engine_.value(v.width)),
                std::max(0.0, engine_.value(v.height))};
    }
    const std::unordered_map<const LayoutItem*, Vars>& vars() const { return vars_; }

  private:
    bool inTree(LayoutItem* item) const {
        View* v = item ? item->layoutView() : nullptr;
        return v && v->isDescendant(&root_);
    }

    void include(LayoutItem* item) {
        if (vars_.contains(item)) return;
        vars_[item] = {engine_.addVariable(), engine_.addVariable(), engine_.addVariable(),
                       engine_.addVariable()};
        View* asView = dynamic_cast<View*>(item);
        if (asView) {
            views_.push_back(asView);
            if (asView != &root_ && asView->superview()) include(asView->superview());
        } else if (View* owner = item->layoutView()) {
            guides_.push_back(item);
            include(owner);
        }
    }

    // The item that places `item`: a view's superview, a guide's owning view.
    static LayoutItem* parentOf(LayoutItem* item) {
        if (auto* v = dynamic_cast<View*>(item)) return v->superview();
        return item->layoutView();
    }

    // An anchor of `item` measured from the top left of `base` (an ancestor of the item, or the
    // item itself): the sum of the relative offsets on the way up.
    Expr anchor(LayoutItem* item, LayoutAttribute a, LayoutItem* base) {
        const Vars& v = vars_.at(item);
        View* asView = dynamic_cast<View*>(item);
        bool horizontal = a == LayoutAttribute::left || a == LayoutAttribute::leading ||
                          a == LayoutAttribute::right || a == LayoutAttribute::trailing ||
                          a == LayoutAttribute::centerX;
        Expr e;
        if (a != LayoutAttribute::width && a != LayoutAttribute::height &&
            a != LayoutAttribute::notAnAttribute) {
            for (LayoutItem* cur = item; cur && cur != base; cur = parentOf(cur)) {
                const Vars& cv = vars_.at(cur);
                e.add(horizontal ? cv.left : cv.top);
            }
        }
        switch (a) {
            case LayoutAttribute::right:
            case LayoutAttribute::trailing:
                e.add(v.width);
                break;
            case LayoutAttribute::bottom:
                e.add(v.height);
                break;
            case LayoutAttribute::width:
                e.add(v.width);
                break;
            case LayoutAttribute::height:
                e.add(v.height);
                break;
            case LayoutAttribute::centerX:
                e.add(v.width, 0.5);
                break;
            case LayoutAttribute::centerY:
                e.add(v.height, 0.5);
                break;
            case LayoutAttribute::firstBaseline:
                e.addConstant(asView ? asView->firstBaselineOffsetFromTop() : 0);
                break;
            case LayoutAttribute::lastBaseline:
                e.add(v.height).addConstant(asView ? -asView->lastBaselineOffsetFromBottom() : 0);
                break;
            default:
                break;
        }
        return e;
    }

    // The view both items are measured from.
    static LayoutItem* commonBase(LayoutItem* a, LayoutItem* b) {
        if (!b) return a;
        View* c = View::commonAncestor(a->layoutView(), b->layoutView());
        return c;
    }

    void intrinsic(View& view, const Vars& v) {
        Size s = view.intrinsicContentSize();
        if (s.width != kNoIntrinsicMetric) {
            engine_.addConstraint(
                Expr{}.add(v.width).addConstant(-s.width), Rel::greaterThanOrEqual,
                view.contentCompressionResistancePriority(Orientation::horizontal));
            engine_.addConstraint(Expr{}.add(v.width).addConstant(-s.width), Rel::lessThanOrEqual,
                                  view.contentHuggingPriority(Orientation::horizontal));
        }
        if (s.height != kNoIntrinsicMetric) {
            engine_.addConstraint(Expr{}.add(v.height).addConstant(-s.height),
                                  Rel::greaterThanOrEqual,
                                  view.contentCompressionResistancePriority(Orientation::vertical));
            engine_.addConstraint(Expr{}.add(v.height).addConstant(-s.height), Rel::lessThanOrEqual,
                                  view.contentHuggingPriority(Orientation::vertical));
        }
    }

    // The autoresizing mask as constraints against the superview, as AppKit translates it.
    void autoresizing(View& view, const Vars& v) {
        View* s = view.superview();
        const Vars& p = vars_.at(s);
        Rect f = view.frame(), sb = s->bounds();
        AutoresizingMask m = view.autoresizingMask();
        using M = AutoresizingMask;
        // Horizontal: margin to min x, width, margin to max x.
        Expr minX = Expr{}.add(v.left);
        Expr width = Expr{}.add(v.width);
        Expr maxX = Expr{}.add(p.width).add(v.left, -1).add(v.width, -1);
        axis({minX, width, maxX},
             {f.minX() - sb.minX(), f.width(), sb.width() - (f.minX() - sb.minX()) - f.width()},
             {has(m, M::minXMargin), has(m, M::width), has(m, M::maxXMargin)}, p.width, sb.width());
        // Vertical, in the superview's coordinates: minY is the top of a flipped superview.
        Expr fromTop = Expr{}.add(v.top);
        Expr fromBottom = Expr{}.add(p.height).add(v.top, -1).add(v.height, -1);
        Expr height = Expr{}.add(v.height);
        double minYValue = f.minY() - sb.minY();
        double maxYValue = sb.height() - minYValue - f.height();
        Expr minY = s->isFlipped() ? fromTop : fromBottom;
        Expr maxY = s->isFlipped() ? fromBottom : fromTop;
        axis({minY, height, maxY}, {minYValue, f.height(), maxYValue},
             {has(m, M::minYMargin), has(m, M::height), has(m, M::maxYMargin)}, p.height,
             sb.height());
    }

    void axis(const std::vector<Expr>& parts, const std::vector<double>& values,
              const std::vector<bool>& flexible, LayoutEngine::Variable superSize,
              double currentSuperSize) {
        int flexCount = int(flexible[0]) + int(flexible[1]) + int(flexible[2]);
        auto fix = [&](int i) {
            engine_.addConstraint(Expr(parts[i]).addConstant(-values[i]), Rel::equal, 1000);
        };
        if (flexCount == 0) {
            fix(0);
            fix(1);
            return;
        }
        for (int i = 0; i < 3; ++i)
            if (!flexible[i]) fix(i);
        // Two or three flexible parts keep their share of the superview's size.
        int proportional = flexCount - 1;
        for (int i = 0; i < 3 && proportional > 0; ++i) {
            if (!flexible[i]) continue;
            double share = currentSuperSize > 0 ? values[i] / currentSuperSize : 0;
            engine_.addConstraint(Expr(parts[i]).add(superSize, -share), Rel::equal, 1000);
            --proportional;
        }
    }

    View& root_;
    LayoutEngine engine_;
    std::vector<const LayoutConstraint*> constraints_;
    std::vector<const LayoutConstraint*> sources_;
    std::unordered_map<const LayoutItem*, Vars> vars_;
    std::vector<View*> views_;
    std::vector<LayoutItem*> guides_;
};

}  // namespace

std::unordered_map<const LayoutItem*, Rect> LayoutPass::solveWindow(Window& window) {
    std::unordered_map<const LayoutItem*, Rect> out;
    View* root = window.contentView().get();
    if (!root) return out;
    Builder b(*root);
    b.collect();
    if (b.vars().size() <= 1) return out;  // nothing but the root: no constraints to solve
    b.build(true);
    for (const auto& [item, vars] : b.vars())
        out[item] = b.solved(item);
    return out;
}

Size LayoutPass::fittingSize(View& view) {
    // Views that make their own constraints (stack views) make them first, bottom up.
    std::vector<View*> order, stack{&view};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        order.push_back(v);
        for (const auto& s : v->subviews())
            stack.push_back(s.get());
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if ((*it)->needsUpdateConstraints_) {
            (*it)->updateConstraints();
            (*it)->needsUpdateConstraints_ = false;
        }
    Builder b(view);
    b.collect();
    b.build(false);
    Rect r = b.solved(&view);
    return r.size;
}

void LayoutPass::applyToSubviews(View& view) {
    Window* w = view.window();
    if (!w) return;
    if (!w->solved_.contains(&view)) return;
    Rect b = view.bounds();
    // Solved rectangles are relative to this view's top left in layout space (y down).
    auto place = [&](const Rect& rel) {
        double y = view.isFlipped() ? b.minY() + rel.minY() : b.maxY() - rel.minY() - rel.height();
        return Rect{b.minX() + rel.minX(), y, rel.width(), rel.height()};
    };
    // Frames the engine gives do not ask for another solve.
    bool outer = w->applyingSolution_;
    w->applyingSolution_ = true;
    for (const auto& sub : view.subviews()) {
        auto it = w->solved_.find(sub.get());
        if (it == w->solved_.end()) continue;
        sub->setFrame(place(it->second));
    }
    w->applyingSolution_ = outer;
    for (const auto& g : view.layoutGuides()) {
        auto it = w->solved_.find(g.get());
        if (it != w->solved_.end()) g->frame_ = place(it->second);
    }
}

}  // namespace dudodozo::platform::ui
