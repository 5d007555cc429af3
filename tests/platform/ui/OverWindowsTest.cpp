// Over windows: menu validation and key equivalents, alerts and their answers, sheets drawn in
// their parent with exclusive input, popovers, open and save panels, modal windows.
#include <gtest/gtest.h>

#include "UiFixture.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/Menu.h"
#include "platform/ui/OpenPanel.h"
#include "platform/ui/Popover.h"

namespace dudodozo::platform::ui {
namespace {

using M = ModifierFlags;

TEST_F(UiTest, MenuItemsValidateWhenTheMenuOpensAndBeforeAKeyEquivalent) {
    int acted = 0;
    bool allowed = true;
    Menu menu;
    auto& closure = menu.addItem(
        "Closure", [&](MenuItem&) { ++acted; }, "k");
    auto& validated = menu.addItem(
        "Validated", [&](MenuItem&) { ++acted; }, "v");
    validated.validator = [&](MenuItem&) { return allowed; };
    auto& handled = menu.addItem("Handled");
    handled.actionName = "handled:";
    auto& unhandled = menu.addItem("Unhandled");
    unhandled.actionName = "nobody:";
    auto& manual = menu.addItem("Manual");
    auto sub = std::make_shared<Menu>("Sub");
    sub->addItem(
           "Deep", [&](MenuItem&) { ++acted; }, "j")
        .setKeyEquivalentModifierMask(M::command | M::option);
    menu.addItem("Sub").setSubmenu(sub);
    content().setActionHandler("handled:", [&](Responder*) { ++acted; });
    window->makeFirstResponder(&content());
    int updates = 0;
    menu.menuNeedsUpdate = [&](Menu&) { ++updates; };

    menu.update();
    struct Case {
        MenuItem* item;
        bool enabled;
    };
    for (const Case& c : {Case{&closure, true}, Case{&validated, true}, Case{&handled, true},
                          Case{&unhandled, false}, Case{&manual, false}})
        EXPECT_EQ(c.item->isEnabled(), c.enabled) << c.item->title();
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(menu.item("Handled")->perform());
    EXPECT_EQ(acted, 1);

    // Key equivalents validate first: a disabled item does not act.
    allowed = false;
    EXPECT_FALSE(
        menu.performKeyEquivalent(Event::key(Event::Type::keyDown, "v", KeyCode::v, M::command)));
    allowed = true;
    EXPECT_TRUE(
        menu.performKeyEquivalent(Event::key(Event::Type::keyDown, "v", KeyCode::v, M::command)));
    EXPECT_TRUE(menu.performKeyEquivalent(
        Event::key(Event::Type::keyDown, "j", KeyCode::j, M::command | M::option)));
    EXPECT_FALSE(
        menu.performKeyEquivalent(Event::key(Event::Type::keyDown, "j", KeyCode::j, M::command)));
    EXPECT_FALSE(menu.performKeyEquivalent(
        Event::key(Event::Type::keyDown, "k", KeyCode::k, M::command | M::shift)));
    EXPECT_TRUE(menu.performKeyEquivalent(Event::key(Event::Type::keyDown, "k", KeyCode::k,
                                                     M::command | M::capsLock | M::numericPad)));
    EXPECT_EQ(acted, 4);
    EXPECT_EQ(menu.item("Sub > Deep")->title(), "Deep");
    menu.autoenablesItems = false;
    manual.setEnabled(true);
    menu.update();
    EXPECT_TRUE(manual.isEnabled());
}

TEST(UiKeyEquivalentDisplay, ShowsLinuxNames) {
    struct Case {
        std::string key;
        ModifierFlags flags;
        std::string shown;
    };
    const Case cases[] = {
        {"z", M::command | M::shift, "Ctrl+Shift+Z"},
        {"S", M::command, "Ctrl+Shift+S"},
        {"s", M::command | M::control, "Ctrl+Super+S"},
        {"q", M::command | M::option, "Ctrl+Alt+Q"},
        {"\r", M::none, "Return"},
        {",", M::command, "Ctrl+,"},
        {"", M::command, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyEquivalentDisplay(c.key, c.flags), c.shown);
}

TEST_F(UiTest, AlertsAnswerByTheirAnswererOrTheirDefault) {
    struct Case {
        std::vector<std::string> buttons;
        int unscripted;
    };
    const Case cases[] = {
        {{"Save", "Cancel"}, 1001}, {{}, 1000}, {{"Replace", "Keep Both", "Stop"}, 1000}};
    clearRecords();
    for (const auto& c : cases) {
        Alert alert(AlertStyle::warning, "Replace the deck?", "It was changed elsewhere.",
                    c.buttons);
        EXPECT_EQ(alert.runModal(), c.unscripted);
    }
    // An answerer that clicks the drawn alert's second button, as a user would.
    Application::shared().setModalAnswerer([](ModalRequest& r) -> std::optional<int> {
        EXPECT_EQ(r.kind, ModalRequest::Kind::alert);
        auto buttons = r.alert->buttonViews();
        EXPECT_EQ(buttons.size(), 3u);
        EXPECT_TRUE(buttons[0]->isDefaultButton());
        // The default button sits at the trailing end, the others before it in order.
        auto right = [](Button* b) { return b->convertTo(b->bounds(), nullptr).maxX(); };
        EXPECT_GT(right(buttons[0]), right(buttons[1]));
        EXPECT_GT(right(buttons[1]), right(buttons[2]));
        testing::Driver(*r.window).click(*buttons[1]);
        return std::nullopt;
    });
    Alert three(AlertStyle::critical, "Replace?", "", {"Replace", "Keep Both", "Stop"});
    EXPECT_EQ(three.runModal(), 1001);
    // The suppression check box's state is kept.
    Application::shared().setModalAnswerer([](ModalRequest& r) -> std::optional<int> {
        testing::Driver d(*r.window);
        r.window->layoutIfNeeded();
        std::function<Button*(View&)> find = [&](View& v) -> Button* {
            if (auto* b = dynamic_cast<Button*>(&v); b && b->buttonType() == Button::Type::checkBox)
                return b;
            for (auto& s : v.subviews())
                if (Button* b = find(*s)) return b;
            return nullptr;
        };
        d.click(*find(*r.window->contentView()));
        d.key("Return");
        return std::nullopt;
    });
    Alert quiet(AlertStyle::informational, "Saved.", "", {});
    quiet.showsSuppressionButton = true;
    EXPECT_EQ(quiet.runModal(), 1000);
    EXPECT_TRUE(quiet.suppressionState);
    auto shown = shownAlerts();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[3].alert.alertStyle, AlertStyle::critical);
    EXPECT_EQ(shown[3].response, 1001);
    EXPECT_FALSE(shown[3].asSheet);
    EXPECT_TRUE(Application::shared().windows().size() == 1u);  // the alert's window went away
}

TEST_F(UiTest, SheetsAreDrawnInTheirParentAndTakeItsInput) {
    int parentClicks = 0;
    auto behind = Button::withTitle("Behind", [&](Control&) { ++parentClicks; });
    behind->setFrame({0, 0, 200, 100});
    content().addSubview(behind);
    window->setContentSize({400, 300});
    std::optional<int> answer;
    Alert alert(AlertStyle::warning, "Discard changes?", "", {"Discard", "Cancel"});
    alert.beginSheetModal(*window, [&](int r) { answer = r; });
    Window* sheet = window->attachedSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isSheet());
    Rect sf = window->sheetFrame(*sheet);
    EXPECT_EQ(sf.maxY(), 300);  // attached at the top
    EXPECT_NEAR(sf.midX(), 200, 0.5);
    // Drawn inside the parent: the sheet's background shows at its centre.
    Bitmap image = window->renderToImage();
    Rgba sheetBackground = Color::windowBackgroundColor().resolved(Appearance::light());
    EXPECT_TRUE(image.colorAt({sf.midX(), 300 - sf.maxY() + 4}).nearlyEquals(sheetBackground));
    auto d = driver();
    d.click({50, 20});  // outside the sheet: refused
    EXPECT_EQ(parentClicks, 0);
    EXPECT_EQ(Application::shared().beepCount(), 1);
    d.key("Escape");  // the sheet's Cancel
    EXPECT_EQ(answer, 1001);
    EXPECT_EQ(window->attachedSheet(), nullptr);
    d.click({50, 20});
    EXPECT_EQ(parentClicks, 1);

    // A click on the sheet's button, in the parent's coordinates.
    alert.beginSheetModal(*window, [&](int r) { answer = r; });
    auto buttons = alert.buttonViews();
    window->layoutIfNeeded();
    Point inSheet = testing::Driver::centerOf(*buttons[0]);
    Rect frame = window->sheetFrame(*window->attachedSheet());
    d.click({inSheet.x + frame.minX(), inSheet.y + frame.minY()});
    EXPECT_EQ(answer, 1000);
    EXPECT_EQ(shownAlerts().back().response, 1000);
    EXPECT_TRUE(shownAlerts().back().asSheet);
}

TEST_F(UiTest, TheHeadlessAlertCallsAnswerWithOrWithoutAWindow) {
    clearRecords();
    Alert question(AlertStyle::critical, "Title", "Text", {"Show", "Cancel"});
    setResponder([](const Alert& a) -> std::optional<int> {
        return a.messageText == "Scripted" ? std::optional<int>(1000) : std::nullopt;
    });
    EXPECT_EQ(ui::runModal(question), 1001);
    EXPECT_EQ(ui::runModal(Alert(AlertStyle::warning, "Scripted", "", {"A", "Cancel"})), 1000);
    // With a key window the sheet waits for its user.
    std::optional<int> sheet;
    ASSERT_TRUE(beginSheet(question, [&](int r) { sheet = r; }));
    ASSERT_NE(window->attachedSheet(), nullptr);
    driver().key("Return");
    EXPECT_FALSE(sheet);  // posted to the main queue
    MainQueue::shared().runUntil([&] { return sheet.has_value(); }, std::chrono::seconds(2));
    EXPECT_EQ(sheet, 1000);
    // Without windows it is answered at once.
    window->orderOut();
    sheet.reset();
    ASSERT_TRUE(beginSheet(question, [&](int r) { sheet = r; }));
    MainQueue::shared().runUntil([&] { return sheet.has_value(); }, std::chrono::seconds(2));
    EXPECT_EQ(sheet, 1001);
    setSheetsAvailable(false);
    EXPECT_FALSE(beginSheet(question, [](int) {}));
    setSheetsAvailable(true);
    setResponder(nullptr);
    EXPECT_EQ(shownAlerts().size(), 4u);
}

TEST_F(UiTest, PopoversSitBesideTheirAnchorAndCloseByBehavior) {
    struct Case {
        bool flipped;
        RectEdge edge;
        bool above;  // on screen
    };
    const Case cases[] = {{false, RectEdge::maxY, true},
                          {true, RectEdge::maxY, false},
                          {false, RectEdge::minY, false}};
    for (const auto& c : cases) {
        struct Anchor : View {
            bool f;
            Anchor(bool flipped) : View(Rect{80, 40, 40, 20}), f(flipped) {}
            bool isFlipped() const override { return f; }
        };
        auto anchor = make<Anchor>(c.flipped);
        content().addSubview(anchor);
        auto popover = std::make_shared<Popover>();
        popover->contentView = make<View>(Rect{0, 0, 120, 60});
        popover->behavior = Popover::Behavior::transient;
        popover->show(anchor->bounds(), *anchor, c.edge);
        ASSERT_TRUE(popover->isShown());
        Rect a = window->convertRectToScreen(anchor->convertTo(anchor->bounds(), nullptr));
        Rect f = popover->frame();
        EXPECT_NEAR(f.midX(), a.midX(), 1e-9);
        if (c.above) {
            EXPECT_EQ(f.minY(), a.maxY() + 10);
        } else {
            EXPECT_EQ(f.maxY(), a.minY() - 10);
        }
        // What a backend needs to show it as a popover of the parent window.
        const auto& pointing = popover->window()->popoverAnchor();
        ASSERT_TRUE(pointing.has_value());
        EXPECT_EQ(pointing->parent, window.get());
        EXPECT_EQ(pointing->rect, anchor->convertTo(anchor->bounds(), nullptr));
        EXPECT_EQ(pointing->edge, c.above ? RectEdge::maxY : RectEdge::minY);
        // A press inside keeps it, one in the parent closes a transient popover.
        testing::Driver(*popover->window()).click({10, 10});
        EXPECT_TRUE(popover->isShown());
        driver().click({5, 5});
        EXPECT_FALSE(popover->isShown());
        EXPECT_FALSE(popover->window()->popoverAnchor().has_value());
        anchor->removeFromSuperview();
    }
    auto sticky = std::make_shared<Popover>();
    sticky->contentView = make<View>(Rect{0, 0, 50, 50});
    sticky->show(content().bounds(), content(), RectEdge::maxX);
    driver().click({5, 5});
    EXPECT_TRUE(sticky->isShown());
    sticky->close();
    EXPECT_FALSE(sticky->isShown());
}

TEST_F(UiTest, PanelsAndModalWindowsAnswerThroughTheAnswerer) {
    SavePanel save;
    save.allowedContentTypes = {"pdf"};
    EXPECT_EQ(save.runModal(), ModalResponse::cancel);
    OpenPanel open;
    open.allowsMultipleSelection = true;
    Application::shared().setModalAnswerer([](ModalRequest& r) -> std::optional<int> {
        if (r.kind == ModalRequest::Kind::openPanel)
            r.openPanel->setURLs({"/tmp/a.html", "/tmp/b.html"});
        if (r.kind == ModalRequest::Kind::savePanel) r.savePanel->setURL("/home/user/Decks/talk");
        if (r.kind == ModalRequest::Kind::window) {
            Application::shared().stopModal(7);
            return std::nullopt;
        }
        return ModalResponse::ok;
    });
    EXPECT_EQ(open.runModal(), ModalResponse::ok);
    EXPECT_EQ(open.urls().size(), 2u);
    EXPECT_EQ(save.runModal(), ModalResponse::ok);
    EXPECT_EQ(save.url(), "/home/user/Decks/talk.pdf");
    auto modal = std::make_shared<Window>(Rect{0, 0, 100, 100});
    EXPECT_EQ(Application::shared().runModal(*modal), 7);
    Application::shared().setModalAnswerer(nullptr);
    EXPECT_EQ(Application::shared().runModal(*modal), ModalResponse::abort);
}

}  // namespace
}  // namespace dudodozo::platform::ui
