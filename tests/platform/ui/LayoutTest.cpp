// The layout engine against hand-solved systems, and layouts of views: anchors, intrinsic sizes
// with hugging and compression resistance, guides, fitting sizes and stack views.
#include <gtest/gtest.h>

#include "UiFixture.h"
#include "platform/Log.h"
#include "platform/ui/LayoutEngine.h"
#include "platform/ui/StackView.h"

namespace dudodozo::platform::ui {
namespace {

using E = LayoutEngine::Expression;
using R = LayoutEngine::Relation;

TEST(UiLayoutEngine, SolvesRequiredSystemsAndRefusesContradictions) {
    LayoutEngine e;
    auto x = e.addVariable("x"), y = e.addVariable("y");
    e.addConstraint(E{}.add(x).add(y).addConstant(-10), R::equal, 1000);     // x + y = 10
    e.addConstraint(E{}.add(x).add(y, -1).addConstant(-2), R::equal, 1000);  // x - y = 2
    std::size_t bad = e.addConstraint(E{}.add(x).addConstant(-7), R::equal, 1000);
    auto refused = e.solve();
    EXPECT_NEAR(e.value(x), 6, 1e-9);
    EXPECT_NEAR(e.value(y), 4, 1e-9);
    EXPECT_EQ(refused, (std::vector<std::size_t>{bad}));
}

TEST(UiLayoutEngine, PrioritiesOrderStrictlyWhateverTheNumberOfWeakerErrors) {
    struct Pull {
        double target;
        double priority;
        int copies;
    };
    struct Case {
        std::vector<Pull> pulls;
        double expected;
    };
    const Case cases[] = {
        // Ten constraints at 250 lose to one at 265: no sum of weaker errors outweighs it.
        {{{0, 250, 10}, {100, 265, 1}}, 100},
        {{{10, 488, 1}, {20, 489, 1}, {30, 490, 1}}, 30},
        {{{10, 488, 20}, {20, 489, 1}}, 20},
        {{{5, 740, 50}, {6, 750, 1}}, 6},
        {{{1, 999, 1}, {2, 1000, 1}}, 2},
        // Within one priority, errors add up: two pulls beat one.
        {{{0, 500, 2}, {30, 500, 1}}, 0},
    };
    for (const auto& c : cases) {
        LayoutEngine e;
        auto w = e.addVariable("w");
        for (const auto& p : c.pulls)
            for (int i = 0; i < p.copies; ++i)
                e.addConstraint(E{}.add(w).addConstant(-p.target), R::equal, p.priority);
        EXPECT_TRUE(e.solve().empty());
        EXPECT_NEAR(e.value(w), c.expected, 1e-9);
    }
}

TEST(UiLayoutEngine, InequalitiesBoundOptionalWishes) {
    LayoutEngine e;
    auto x = e.addVariable(), y = e.addVariable();
    e.addConstraint(E{}.add(x).addConstant(-50), R::greaterThanOrEqual, 1000);
    e.addConstraint(E{}.add(x).addConstant(-100), R::lessThanOrEqual, 1000);
    e.addConstraint(E{}.add(x), R::equal, 1);  // as small as allowed
    // y sits 8 after x and wishes to be 300, but at most 120.
    e.addConstraint(E{}.add(y).add(x, -1).addConstant(-8), R::greaterThanOrEqual, 1000);
    e.addConstraint(E{}.add(y).addConstant(-120), R::lessThanOrEqual, 1000);
    e.addConstraint(E{}.add(y).addConstant(-300), R::equal, 750);
    EXPECT_TRUE(e.solve().empty());
    EXPECT_NEAR(e.value(x), 50, 1e-9);
    EXPECT_NEAR(e.value(y), 120, 1e-9);
}

class SizedView : public View {
  public:
    explicit SizedView(Size size) : View(Rect{0, 0, 0, 0}), size_(size) {
        setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    Size intrinsicContentSize() const override { return size_; }
    void setSize(Size s) {
        size_ = s;
        invalidateIntrinsicContentSize();
    }
    double baseline = 0;
    double firstBaselineOffsetFromTop() const override { return baseline; }

  private:
    Size size_;
};

TEST_F(UiTest, HuggingAndCompressionResistanceDecideWhichViewGives) {
    // label | button in a row of width W, pinned to both edges with 8 between.
    struct Case {
        double width;
        LayoutPriority labelHugging;
        LayoutPriority buttonHugging;
        LayoutPriority labelCompression;
        LayoutPriority buttonCompression;
        double labelWidth;
        double buttonWidth;
    };
    const Case cases[] = {
        {200, 250, 750, 750, 750, 200 - 8 - 80, 80},  // the label stretches
        {200, 751, 250, 750, 750, 50, 200 - 8 - 50},  // the button stretches
        {100, 250, 250, 740, 750, 100 - 8 - 80, 80},  // too narrow: the label compresses
        {100, 250, 250, 750, 740, 50, 100 - 8 - 50},
    };
    for (const auto& c : cases) {
        auto label = make<SizedView>(Size{50, 17});
        auto button = make<SizedView>(Size{80, 22});
        label->setContentHuggingPriority(c.labelHugging, Orientation::horizontal);
        button->setContentHuggingPriority(c.buttonHugging, Orientation::horizontal);
        label->setContentCompressionResistancePriority(c.labelCompression, Orientation::horizontal);
        button->setContentCompressionResistancePriority(c.buttonCompression,
                                                        Orientation::horizontal);
        auto row = make<View>(Rect{0, 0, c.width, 40});
        row->addSubview(label);
        row->addSubview(button);
        content().addSubview(row);
        LayoutConstraint::activate({
            label->leadingAnchor().constraint(row->leadingAnchor()),
            button->leadingAnchor().constraint(label->trailingAnchor(), 8),
            button->trailingAnchor().constraint(row->trailingAnchor()),
            label->centerYAnchor().constraint(row->centerYAnchor()),
            button->topAnchor().constraint(row->topAnchor(), 4),
        });
        window->layoutIfNeeded();
        EXPECT_NEAR(label->frame().width(), c.labelWidth, 1e-6);
        EXPECT_NEAR(button->frame().width(), c.buttonWidth, 1e-6);
        EXPECT_NEAR(button->frame().minX(), c.labelWidth + 8, 1e-6);
        // Unflipped row: "top 4" is 4 below the top edge, so y = 40 - 4 - 22.
        EXPECT_NEAR(button->frame().minY(), 14, 1e-6);
        EXPECT_NEAR(label->frame().minY(), (40 - 17) / 2.0, 1e-6);
        row->removeFromSuperview();
        EXPECT_EQ(label->constraints().size(), 3u);  // all three lie inside the row
    }
}

TEST_F(UiTest, ACapsuleAndAGuideSolveAcrossFlippedAndUnflippedParents) {
    for (bool flipped : {false, true}) {
        struct Parent : View {
            bool f;
            Parent(bool flipped) : View(Rect{0, 0, 200, 100}), f(flipped) {}
            bool isFlipped() const override { return f; }
        };
        auto parent = make<Parent>(flipped);
        auto capsule = make<SizedView>(Size{kNoIntrinsicMetric, kNoIntrinsicMetric});
        auto guide = std::make_shared<LayoutGuide>();
        parent->addSubview(capsule);
        parent->addLayoutGuide(guide);
        content().addSubview(parent);
        LayoutConstraint::activate({
            guide->leadingAnchor().constraint(parent->leadingAnchor(), 10),
            guide->topAnchor().constraint(parent->topAnchor(), 10),
            guide->widthAnchor().constraint(parent->widthAnchor(), 0.5, 0),
            guide->heightAnchor().constraint(30),
            capsule->heightAnchor().constraint(22),
            capsule->widthAnchor().constraintGreaterThanOrEqual(30),
            capsule->widthAnchor().constraint(capsule->heightAnchor(), 2, 0),
            capsule->centerYAnchor().constraint(guide->centerYAnchor()),
            capsule->trailingAnchor().constraint(guide->trailingAnchor()),
        });
        window->layoutIfNeeded();
        EXPECT_EQ(guide->frame().width(), 100);
        // The guide's top is 10 from the parent's top edge on screen.
        EXPECT_EQ(guide->frame().minY(), flipped ? 10 : 100 - 10 - 30);
        Rect c = capsule->frame();
        EXPECT_NEAR(c.width(), 44, 1e-9);
        EXPECT_NEAR(c.maxX(), 110, 1e-9);
        EXPECT_NEAR(flipped ? c.minY() : 100 - c.maxY(), 10 + (30 - 22) / 2.0, 1e-9);
        parent->removeFromSuperview();
    }
}

TEST_F(UiTest, AutoresizingViewsJoinConstraintsAndIntrinsicChangesRelayout) {
    auto box = make<View>(Rect{20, 10, 100, 50});  // translates its autoresizing mask
    box->setAutoresizingMask(AutoresizingMask::width);
    auto badge = make<SizedView>(Size{30, 16});
    content().addSubview(box);
    content().addSubview(badge);
    LayoutConstraint::activate({
        badge->leadingAnchor().constraint(box->trailingAnchor(), 4),
        badge->bottomAnchor().constraint(box->bottomAnchor()),
    });
    window->layoutIfNeeded();
    EXPECT_EQ(badge->frame(), (Rect{124, 10, 30, 16}));
    window->setContentSize({300, 100});  // the box grows with the window
    window->layoutIfNeeded();
    EXPECT_EQ(box->frame().width(), 200);
    EXPECT_EQ(badge->frame().minX(), 224);
    badge->setSize({40, 16});
    window->layoutIfNeeded();
    EXPECT_EQ(badge->frame().width(), 40);
}

TEST_F(UiTest, AContradictionBreaksOneRequiredConstraintAndSaysSo) {
    auto v = make<SizedView>(Size{kNoIntrinsicMetric, kNoIntrinsicMetric});
    content().addSubview(v);
    auto wide = v->widthAnchor().constraint(120);
    wide->setIdentifier("badge.wide");
    log::setCapture(true);
    LayoutConstraint::activate({v->leadingAnchor().constraint(content().leadingAnchor()),
                                v->topAnchor().constraint(content().topAnchor()),
                                v->heightAnchor().constraint(10), v->widthAnchor().constraint(80),
                                wide});
    window->layoutIfNeeded();
    auto lines = log::captured();
    log::setCapture(false);
    EXPECT_EQ(v->frame().width(), 80);  // the first one added holds
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"badge.wide\""), std::string::npos);
}

TEST_F(UiTest, FittingSizeIsTheSmallestTheConstraintsAllow) {
    auto panel = make<View>();
    auto title = make<SizedView>(Size{120, 17});
    auto body = make<SizedView>(Size{90, 40});
    panel->addSubview(title);
    panel->addSubview(body);
    LayoutConstraint::activate({
        title->topAnchor().constraint(panel->topAnchor(), 12),
        title->leadingAnchor().constraint(panel->leadingAnchor(), 16),
        title->trailingAnchor().constraintLessThanOrEqual(panel->trailingAnchor(), -16),
        body->topAnchor().constraint(title->bottomAnchor(), 6),
        body->leadingAnchor().constraint(title->leadingAnchor()),
        body->trailingAnchor().constraintLessThanOrEqual(panel->trailingAnchor(), -16),
        body->bottomAnchor().constraint(panel->bottomAnchor(), -12),
    });
    EXPECT_EQ(panel->fittingSize(), (Size{16 + 120 + 16, 12 + 17 + 6 + 40 + 12}));
}

std::shared_ptr<SizedView> sized(double w, double h) {
    return make<SizedView>(Size{w, h});
}

TEST_F(UiTest, StackViewsPlaceTheirViewsByDistributionAndAlignment) {
    struct Case {
        StackView::Distribution distribution;
        LayoutAttribute alignment;
        double width;  // of the stack; 0 leaves it to its fitting size
        std::vector<double> xs;
        std::vector<double> widths;
        std::vector<double> ys;  // in the flipped stack: from its top
    };
    using D = StackView::Distribution;
    // Views 40 x 20, 60 x 30, 20 x 10; spacing 8, custom 2 after the first; insets 5 all round.
    const Case cases[] = {
        {D::gravityAreas, LayoutAttribute::centerY, 0, {5, 47, 115}, {40, 60, 20}, {10, 5, 15}},
        {D::gravityAreas, LayoutAttribute::top, 300, {5, 47, 115}, {40, 60, 20}, {5, 5, 5}},
        {D::fillEqually, LayoutAttribute::bottom, 310, {5, 107, 215}, {100, 100, 90}, {15, 5, 25}},
        {D::equalSpacing,
         LayoutAttribute::centerY,
         300,
         {5, 45 + 107.5, 275},
         {40, 60, 20},
         {10, 5, 15}},
    };
    for (const auto& c : cases) {
        auto stack = StackView::withViews({sized(40, 20), sized(60, 30), sized(20, 10)});
        stack->setDistribution(c.distribution);
        stack->setAlignment(c.alignment);
        stack->setEdgeInsets({5, 5, 5, 5});
        stack->setCustomSpacing(2, stack->arrangedSubviews()[0].get());
        stack->setTranslatesAutoresizingMaskIntoConstraints(false);
        for (auto& v : stack->arrangedSubviews())
            v->setContentHuggingPriority(750, Orientation::horizontal);
        if (c.distribution == D::fillEqually) {
            // Fill equally stretches the views: let them.
            for (auto& v : stack->arrangedSubviews())
                v->setContentHuggingPriority(250, Orientation::horizontal);
        }
        content().addSubview(stack);
        std::vector<ConstraintRef> pins = {
            stack->leadingAnchor().constraint(content().leadingAnchor()),
            stack->topAnchor().constraint(content().topAnchor())};
        if (c.width > 0) pins.push_back(stack->widthAnchor().constraint(c.width));
        LayoutConstraint::activate(pins);
        window->layoutIfNeeded();
        if (c.distribution == D::fillEqually) {
            // The last view's custom-spacing-free gap: 5 + w + 2 + w + 8 + w + 5 = 310 -> w
            // = 96.67.
            double w = (310 - 5 - 2 - 8 - 5) / 3.0;
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_NEAR(stack->arrangedSubviews()[i]->frame().width(), w, 1e-6);
            EXPECT_NEAR(stack->arrangedSubviews()[1]->frame().minX(), 5 + w + 2, 1e-6);
        } else if (c.distribution == D::equalSpacing) {
            // Gaps equal: (300 - 10 - 120) / 2 = 85 each.
            EXPECT_NEAR(stack->arrangedSubviews()[1]->frame().minX(), 5 + 40 + 85, 1e-6);
            EXPECT_NEAR(stack->arrangedSubviews()[2]->frame().minX(), 300 - 5 - 20, 1e-6);
        } else {
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_NEAR(stack->arrangedSubviews()[i]->frame().minX(), c.xs[i], 1e-6) << i;
                EXPECT_NEAR(stack->arrangedSubviews()[i]->frame().width(), c.widths[i], 1e-6) << i;
            }
        }
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(stack->arrangedSubviews()[i]->frame().minY(), c.ys[i], 1e-6)
                << static_cast<int>(c.alignment) << " " << i;
        if (c.width == 0) {
            EXPECT_EQ(stack->frame().size, (Size{5 + 40 + 2 + 60 + 8 + 20 + 5, 5 + 30 + 5}));
        }
        stack->removeFromSuperview();
    }
}

TEST_F(UiTest, StackViewsDetachHiddenViewsAndStackColumns) {
    auto a = sized(40, 20), b = sized(60, 30), c = sized(20, 10);
    auto stack = StackView::withViews({a, b, c});
    stack->setOrientation(Orientation::vertical);
    stack->setAlignment(LayoutAttribute::leading);
    stack->setSpacing(6);
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    content().addSubview(stack);
    LayoutConstraint::activate({stack->leadingAnchor().constraint(content().leadingAnchor(), 10),
                                stack->topAnchor().constraint(content().topAnchor(), 10)});
    window->layoutIfNeeded();
    EXPECT_EQ(stack->frame().size, (Size{60, 20 + 6 + 30 + 6 + 10}));
    EXPECT_EQ(c->frame().minY(), 20 + 6 + 30 + 6);
    EXPECT_EQ(a->frame().minX(), 0);
    b->setHidden(true);
    window->layoutIfNeeded();
    EXPECT_EQ(stack->frame().size, (Size{40, 20 + 6 + 10}));
    EXPECT_EQ(c->frame().minY(), 26);
    // Top-left of the stack in the content view (unflipped, 100 high).
    EXPECT_EQ(stack->frame().origin, (Point{10, 100 - 10 - 36}));
    EXPECT_EQ(stack->fittingSize(), (Size{40, 36}));
    stack->setDetachesHiddenViews(false);
    window->layoutIfNeeded();
    EXPECT_EQ(stack->frame().height(), 72);
}

}  // namespace
}  // namespace dudodozo::platform::ui
