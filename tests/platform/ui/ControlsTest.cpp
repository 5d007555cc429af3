// Controls: button tracking and states, key equivalents, drawn bezels, pop-up buttons, text
// fields and text views over the headless engine, scroll, split, image, box and effect views.
#include <gtest/gtest.h>

#include <cmath>

#include "UiFixture.h"
#include "platform/Text.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/SplitView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"

namespace dudodozo::platform::ui {
namespace {

using M = ModifierFlags;

TEST_F(UiTest, AButtonClicksOnlyOnAReleaseInside) {
    struct Case {
        std::vector<Point> path;  // press, drags..., release
        bool enabled;
        int clicks;
        std::vector<bool> highlighted;  // after each drag
    };
    // The button sits at (20, 20, 80, 22).
    const Case cases[] = {
        {{{40, 30}, {40, 30}}, true, 1, {}},
        {{{40, 30}, {150, 30}, {150, 30}}, true, 0, {false}},
        {{{40, 30}, {150, 30}, {50, 25}, {50, 25}}, true, 1, {false, true}},
        {{{40, 30}, {40, 30}}, false, 0, {}},
    };
    for (const auto& c : cases) {
        int clicks = 0;
        auto b = Button::withTitle("Publish", [&](Control&) { ++clicks; });
        b->setFrame({20, 20, 80, 22});
        b->setEnabled(c.enabled);
        content().addSubview(b);
        auto d = driver();
        d.mouseDown(c.path.front());
        EXPECT_EQ(b->isHighlighted(), c.enabled);
        for (std::size_t i = 1; i + 1 < c.path.size(); ++i) {
            d.mouseDragged(c.path[i]);
            EXPECT_EQ(b->isHighlighted(), c.highlighted[i - 1]);
        }
        d.mouseUp(c.path.back());
        EXPECT_FALSE(b->isHighlighted());
        EXPECT_EQ(clicks, c.clicks);
        b->removeFromSuperview();
    }
}

TEST_F(UiTest, ButtonStatesAdvanceByType) {
    struct Case {
        Button::Type type;
        bool mixed;
        std::vector<ControlState> states;  // after each click
    };
    using S = ControlState;
    const Case cases[] = {
        {Button::Type::momentaryPushIn, false, {S::off, S::off}},
        {Button::Type::pushOnPushOff, false, {S::on, S::off}},
        {Button::Type::checkBox, false, {S::on, S::off, S::on}},
        {Button::Type::checkBox, true, {S::mixed, S::on, S::off}},
        {Button::Type::radio, false, {S::on, S::on}},
    };
    for (const auto& c : cases) {
        auto b = make<Button>(Rect{0, 0, 60, 20});
        b->setButtonType(c.type);
        b->allowsMixedState = c.mixed;
        content().addSubview(b);
        for (auto expected : c.states) {
            driver().click(*b);
            EXPECT_EQ(b->state(), expected);
        }
        b->removeFromSuperview();
    }
    // Radio buttons beside each other are exclusive.
    auto group = make<View>(Rect{0, 0, 200, 100});
    auto one = Button::radio("One"), two = Button::radio("Two");
    one->setFrame({0, 0, 80, 16});
    two->setFrame({0, 20, 80, 16});
    group->addSubview(one);
    group->addSubview(two);
    content().addSubview(group);
    driver().click(*one);
    driver().click(*two);
    EXPECT_EQ(one->state(), ControlState::off);
    EXPECT_EQ(two->state(), ControlState::on);
    EXPECT_EQ(toString(two->accessibilityRole()), "AXRadioButton");
    EXPECT_EQ(two->accessibilityValue(), "1");

    auto sw = make<Switch>(Rect{100, 0, 38, 22});
    int flips = 0;
    sw->action = [&](Control&) { ++flips; };
    content().addSubview(sw);
    driver().click(*sw);
    EXPECT_EQ(sw->state(), ControlState::on);
    EXPECT_EQ(flips, 1);
    EXPECT_TRUE(sw->accessibilityPerformPress());
    EXPECT_EQ(sw->state(), ControlState::off);
}

TEST_F(UiTest, DefaultAndCancelButtonsTakeReturnAndEscape) {
    std::vector<std::string> log;
    auto ok = Button::withTitle("Save", [&](Control&) { log.push_back("save"); });
    ok->setKeyEquivalent("\r");
    auto cancel = Button::withTitle("Cancel", [&](Control&) { log.push_back("cancel"); });
    cancel->setKeyEquivalent("\x1b");
    auto dup = Button::withTitle("Duplicate", [&](Control&) { log.push_back("duplicate"); });
    dup->setKeyEquivalent("d");
    dup->setKeyEquivalentModifierMask(M::command);
    for (auto& b : {ok, cancel, dup})
        content().addSubview(b);
    auto field = TextField::textFieldWithString("");
    field->setFrame({0, 60, 100, 22});
    content().addSubview(field);
    window->makeFirstResponder(field.get());
    auto d = driver();
    d.key("Return");
    d.key("Escape");
    d.key("d", M::command);
    d.key("d", M::command | M::option);  // other modifiers: no match, a beep
    EXPECT_EQ(log, (std::vector<std::string>{"save", "cancel", "duplicate"}));
    EXPECT_EQ(Application::shared().beepCount(), 1);
    ok->setEnabled(false);
    d.key("Return");
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(Application::shared().beepCount(), 2);
}

TEST_F(UiTest, IntrinsicSizesFollowTheMeasuredTitle) {
    auto push = Button::withTitle("Export PDF\u2026");
    double title =
        AttributedString("Export PDF\u2026", {.font = Font::systemFont(13)}).size().width;
    EXPECT_EQ(push->intrinsicContentSize(), (Size{std::ceil(title) + 24, 22}));
    auto check = Button::checkbox("Notes");
    double notes = AttributedString("Notes", {.font = Font::systemFont(13)}).size().width;
    EXPECT_EQ(check->intrinsicContentSize().width, 14 + 6 + std::ceil(notes));
    auto label = TextField::labelWithString("Slides");
    double slides = AttributedString("Slides", {.font = Font::systemFont(13)}).size().width;
    EXPECT_EQ(label->intrinsicContentSize().width, std::ceil(slides) + 4);
    auto wrapping = TextField::wrappingLabelWithString("one two three four five six seven eight");
    wrapping->setPreferredMaxLayoutWidth(80);
    Size wrapped = wrapping->intrinsicContentSize();
    EXPECT_LE(wrapped.width, 80);
    EXPECT_GT(wrapped.height, 2 * label->intrinsicContentSize().height);
}

TEST_F(UiTest, BezelsDrawAndDisabledControlsDim) {
    window->setBackgroundColor(Color::whiteColor());
    auto on = Button::checkbox("");
    on->setFrame({10, 10, 14, 16});
    on->setState(ControlState::on);
    auto off = Button::checkbox("");
    off->setFrame({40, 10, 14, 16});
    off->setState(ControlState::on);
    off->setEnabled(false);
    auto def = Button::withTitle("OK");
    def->setKeyEquivalent("\r");
    def->setFrame({80, 10, 60, 22});
    for (auto& b : {on, off, def})
        content().addSubview(b);
    Bitmap image = window->renderToImage();
    Rgba accent = Color::controlAccentColor().resolved(Appearance::light());
    // The check box's corner, clear of the tick; image rows count from the top (content is 100
    // high).
    Point corner{13, 78};
    EXPECT_TRUE(image.colorAt(corner).nearlyEquals(accent));
    Rgba dimmed{(accent.red + 1) / 2, (accent.green + 1) / 2, (accent.blue + 1) / 2, 1};
    EXPECT_TRUE(image.colorAt({corner.x + 30, corner.y}).nearlyEquals(dimmed, 1.5 / 255));
    // The default button is filled with the accent colour, off its title.
    EXPECT_TRUE(image.colorAt({83, 100 - 10 - 11}).nearlyEquals(accent));
}

TEST_F(UiTest, APopUpButtonShowsItsMenuAndSelectsTheChoice) {
    auto popup = make<PopUpButton>(Rect{10, 10, 120, 22});
    popup->addItems({"Light", "Dark", "Automatic"});
    std::string chosen;
    popup->action = [&](Control& c) { chosen = c.stringValue(); };
    content().addSubview(popup);
    EXPECT_EQ(popup->indexOfSelectedItem(), 0);
    driver().click(*popup);
    ASSERT_TRUE(window->presentedMenu());
    EXPECT_EQ(window->presentedMenu()->menu, popup->menu());
    EXPECT_TRUE(window->choosePresentedMenuItem("Automatic"));
    EXPECT_EQ(popup->titleOfSelectedItem(), "Automatic");
    EXPECT_EQ(chosen, "Automatic");
    EXPECT_EQ(popup->itemAt(2)->state(), ControlState::on);
    EXPECT_EQ(popup->itemAt(0)->state(), ControlState::off);
    double widest = 0;
    for (const char* t : {"Light", "Dark", "Automatic"})
        widest = std::max(
            widest, std::ceil(AttributedString(t, {.font = Font::systemFont(13)}).size().width));
    EXPECT_EQ(popup->intrinsicContentSize().width, widest + 40);
}

TEST_F(UiTest, TextFieldsEditInUtf16AndHandOnTheKeysTheyDoNotUse) {
    auto name = TextField::textFieldWithString("");
    name->setFrame({10, 60, 150, 22});
    auto other = TextField::textFieldWithString("x");
    other->setFrame({10, 20, 150, 22});
    content().addSubview(name);
    content().addSubview(other);
    std::vector<std::string> events;
    name->textDidEndEditing = [&](TextField&) { events.push_back("end"); };
    name->shouldChangeText = [](TextField&, Range, const std::string& t) { return t != "#"; };
    auto d = driver();
    d.click(*name);
    EXPECT_EQ(window->firstResponder(), name.get());
    d.type("h\u00e9#llo\U0001F600");
    EXPECT_EQ(name->stringValue(), "h\u00e9llo\U0001F600");
    EXPECT_EQ(name->selectedRange(), (Range{7, 0}));  // the emoji takes two units
    d.key("Delete");
    EXPECT_EQ(name->stringValue(), "h\u00e9llo");
    d.key("Left", M::shift);
    d.key("Left", M::shift);
    EXPECT_EQ(name->selectedRange(), (Range{3, 2}));
    d.type("LL");
    EXPECT_EQ(name->stringValue(), "h\u00e9lLL");
    d.key("a", M::command);  // select all, through the key equivalents and the chain
    EXPECT_EQ(name->selectedRange(), (Range{0, 5}));
    // No action: Return goes on (nothing takes it, a beep); Tab moves to the next field.
    d.key("Return");
    EXPECT_EQ(Application::shared().beepCount(), 1);
    d.key("Tab");
    EXPECT_EQ(window->firstResponder(), other.get());
    EXPECT_EQ(events, (std::vector<std::string>{"end"}));
    // With an action and a command hook.
    int sent = 0;
    other->action = [&](Control&) { ++sent; };
    std::vector<std::string> commands;
    other->doCommandBy = [&](TextField&, const std::string& s) {
        commands.push_back(s);
        return s == "moveUp:";
    };
    d.key("Up");
    d.key("Return");
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(commands, (std::vector<std::string>{"moveUp:", "insertNewline:"}));
    other->setSecure(true);
    other->setStringValue("secret");
    EXPECT_EQ(other->stringValue(), "secret");
    EXPECT_EQ(other->accessibilityValue(), "");
}

TEST_F(UiTest, TextViewsFitTheirTextAndLetTheDelegateTakeCommands) {
    auto scroll = make<ScrollView>(Rect{0, 0, 200, 100});
    auto text = make<TextView>(Rect{0, 0, 200, 10});
    text->setTextContainerInset({4, 6});
    text->setVerticallyResizable(true);
    scroll->setDocumentView(text);
    content().addSubview(scroll);
    double line = std::ceil(AttributedString(" ", {.font = Font::systemFont(12)}).size().height);
    EXPECT_EQ(text->fittingHeight(), line + 12);
    EXPECT_EQ(text->frame().height(), 100);  // at least the clip's height
    std::vector<std::string> sent;
    text->doCommandBy = [&](TextView& v, const std::string& s) {
        if (s != "insertNewline:") return false;
        sent.push_back(v.string());
        return true;
    };
    window->makeFirstResponder(text.get());
    auto d = driver();
    d.type("Hi\U0001F44B");
    d.key("Return");
    EXPECT_EQ(sent, (std::vector<std::string>{"Hi\U0001F44B"}));
    EXPECT_EQ(text->selectedRange(), (Range{4, 0}));
    text->doCommandBy = nullptr;
    for (int i = 0; i < 12; ++i)
        d.key("Return");
    EXPECT_EQ(text->string(), "Hi\U0001F44B" + std::string(12, '\n'));
    EXPECT_EQ(text->frame().height(), text->fittingHeight());
    EXPECT_GT(text->frame().height(), 100);
    // The caret stays in view: the clip scrolled to the bottom.
    EXPECT_NEAR(scroll->documentVisibleRect().maxY(), text->frame().height(), 6.5);
    // The width available to lines.
    EXPECT_EQ(text->containerWidth(200), 200 - 8 - 10);
    // Up and down move by lines at the caret's x.
    // The same glyphs precede the caret on each line, so its x lands at the same offset.
    text->setString("line one\nline two\nline");
    text->setSelectedRange({14, 0});  // "line |two"
    d.key("Up");
    EXPECT_EQ(text->selectedRange(), (Range{5, 0}));
    d.key("Down");
    EXPECT_EQ(text->selectedRange(), (Range{14, 0}));
    d.key("Down");  // past the end of the short last line
    EXPECT_EQ(text->selectedRange().location, 22u);
    d.key("Down");
    EXPECT_EQ(text->selectedRange().location, 22u);
    d.key("Up");
    d.key("Up");
    d.key("Up");
    EXPECT_EQ(text->selectedRange().location, 0u);
}

TEST_F(UiTest, ScrollViewsKeepThePositionInsideTheDocument) {
    struct Doc : View {
        bool f;
        Doc(bool flipped) : View(Rect{0, 0, 200, 1000}), f(flipped) {}
        bool isFlipped() const override { return f; }
    };
    for (bool flipped : {true, false}) {
        auto scroll = make<ScrollView>(Rect{0, 0, 200, 100});
        scroll->setHasVerticalScroller(true);
        scroll->setDocumentView(make<Doc>(flipped));
        content().addSubview(scroll);
        double top = flipped ? 0 : 900;
        EXPECT_EQ(scroll->documentVisibleRect(), (Rect{0, top, 200, 100}));
        EXPECT_NEAR(scroll->verticalScroller()->knobProportion(), 0.1, 1e-9);
        driver().scroll(*scroll, 0, -30);  // the content moves up: further down the document
        EXPECT_EQ(scroll->documentVisibleRect().minY(), flipped ? 30 : 870);
        EXPECT_NEAR(scroll->verticalScroller()->value(), 30.0 / 900, 1e-9);
        driver().scroll(*scroll, 0, -10, false);  // lines of 10 points
        EXPECT_EQ(scroll->documentVisibleRect().minY(), flipped ? 130 : 770);
        driver().scroll(*scroll, 0, -5000);
        EXPECT_EQ(scroll->documentVisibleRect().minY(), flipped ? 900 : 0);
        scroll->scrollToTop();
        EXPECT_EQ(scroll->documentVisibleRect().minY(), top);
        scroll->removeFromSuperview();
    }
}

TEST_F(UiTest, SplitViewsResizeByHoldingPriorityAndDragDividers) {
    auto split = make<SplitView>(Rect{0, 0, 200, 100});
    split->setVertical(true);
    split->setDividerStyle(SplitView::DividerStyle::thin);
    auto a = make<View>(Rect{0, 0, 50, 100}), b = make<View>(Rect{0, 0, 99, 100}),
         c = make<View>(Rect{0, 0, 49, 100});
    for (auto& v : {a, b, c})
        split->addArrangedSubview(v);
    content().addSubview(split);
    window->layoutIfNeeded();
    EXPECT_EQ(b->frame().minX(), 51);
    split->setHoldingPriority(260, 0);
    split->setHoldingPriority(260, 2);
    split->setFrameSize({300, 100});  // only the middle pane grows
    EXPECT_EQ(a->frame().width(), 50);
    EXPECT_EQ(b->frame().width(), 199);
    EXPECT_EQ(c->frame().minX(), 50 + 1 + 199 + 1);
    split->constrainMinCoordinate = [](SplitView&, double, std::size_t) { return 40.0; };
    auto d = driver();
    // The first divider is at x 50; drag it to 20: held at 40.
    Point grip = split->convertTo(Point{50.5, 50}, nullptr);
    d.drag(grip, {grip.x - 30, grip.y});
    EXPECT_EQ(a->frame().width(), 40);
    EXPECT_EQ(b->frame().minX(), 41);
    EXPECT_EQ(split->position(0), 40);
    split->canCollapseSubview = [&](SplitView&, View* v) { return v == a.get(); };
    split->setPosition(5, 0);
    EXPECT_TRUE(split->isSubviewCollapsed(a.get()));
    EXPECT_TRUE(a->isHidden());
    EXPECT_EQ(b->frame().minX(), 1);
}

TEST_F(UiTest, ImageViewsBoxesAndEffectViewsPlaceAndFill) {
    auto symbol = Image::systemSymbol("checkmark");
    auto iv = ImageView::withImage(symbol);
    iv->setFrame({0, 0, 64, 32});
    struct Case {
        ImageView::Scaling scaling;
        ImageView::Alignment alignment;
        Rect expected;
    };
    const Case cases[] = {
        {ImageView::Scaling::proportionallyDown, ImageView::Alignment::center, {24, 8, 16, 16}},
        {ImageView::Scaling::proportionallyUpOrDown, ImageView::Alignment::center, {16, 0, 32, 32}},
        {ImageView::Scaling::axesIndependently, ImageView::Alignment::center, {0, 0, 64, 32}},
        {ImageView::Scaling::none, ImageView::Alignment::bottomRight, {48, 16, 16, 16}},
    };
    for (const auto& c : cases) {
        iv->setImageScaling(c.scaling);
        iv->setImageAlignment(c.alignment);
        EXPECT_EQ(iv->imageRect(), c.expected);
    }
    EXPECT_EQ(iv->intrinsicContentSize(), (Size{16, 16}));

    auto box = make<Box>(Rect{0, 0, 100, 60});
    box->setBoxType(Box::BoxType::custom);
    box->contentViewMargins = {8, 4};
    box->resizeSubviews(box->bounds().size);
    EXPECT_EQ(box->contentRect(), (Rect{8, 4, 84, 52}));
    auto separator = make<Box>();
    separator->setBoxType(Box::BoxType::separator);
    EXPECT_EQ(separator->intrinsicContentSize().height, 1);

    auto effect = make<VisualEffectView>(Rect{0, 0, 50, 50});
    effect->setMaterial(VisualEffectView::Material::sidebar);
    content().addSubview(effect);
    Rgba light = VisualEffectView::colorFor(VisualEffectView::Material::sidebar)
                     .resolved(Appearance::light());
    Rgba dark = VisualEffectView::colorFor(VisualEffectView::Material::sidebar)
                    .resolved(Appearance::dark());
    EXPECT_TRUE(window->renderToImage().colorAt({25, 75}).nearlyEquals(light));
    Application::shared().setAppearance(Appearance::dark());
    EXPECT_TRUE(window->renderToImage().colorAt({25, 75}).nearlyEquals(dark));
}

}  // namespace
}  // namespace dudodozo::platform::ui
