// Event dispatch: mouse capture and first responder, key equivalents before the responder chain,
// the end of the key chain, local monitors, tracking areas, cursors and tooltips.
#include <gtest/gtest.h>

#include "UiFixture.h"
#include "platform/ui/Menu.h"
#include "platform/ui/TrackingArea.h"

namespace dudodozo::platform::ui {
namespace {

using M = ModifierFlags;

TEST_F(UiTest, APressCapturesTheMouseUntilItsRelease) {
    auto a = make<RecordingView>(Rect{0, 0, 50, 50});
    auto b = make<RecordingView>(Rect{100, 0, 50, 50});
    a->takesFocus = true;
    content().addSubview(a);
    content().addSubview(b);
    auto d = driver();
    d.drag({10, 10}, {120, 10}, 2);
    EXPECT_EQ(a->log, (std::vector<std::string>{"down", "dragged", "dragged", "up"}));
    EXPECT_TRUE(b->log.empty());
    EXPECT_EQ(window->firstResponder(), a.get());
    // A view that does not accept first responder leaves it where it is.
    d.click({120, 10});
    EXPECT_EQ(window->firstResponder(), a.get());
    EXPECT_EQ(b->log, (std::vector<std::string>{"down", "up"}));
}

TEST_F(UiTest, RightClickShowsTheViewsMenuAndAChoiceActs) {
    auto v = make<View>(Rect{0, 0, 50, 50});
    auto menu = std::make_shared<Menu>();
    std::string chosen;
    menu->addItem("Rename", [&](MenuItem& i) { chosen = i.title(); });
    menu->addItem("Delete", [&](MenuItem& i) { chosen = i.title(); }).validator = [](MenuItem&) {
        return false;
    };
    v->setMenu(menu);
    content().addSubview(v);
    auto d = driver();
    d.rightClick(*v);
    ASSERT_TRUE(window->presentedMenu());
    EXPECT_EQ(window->presentedMenu()->view, v.get());
    EXPECT_FALSE(menu->item("Delete")->isEnabled());  // validated as it opened
    EXPECT_FALSE(window->choosePresentedMenuItem("Delete"));
    EXPECT_TRUE(window->choosePresentedMenuItem("Rename"));
    EXPECT_EQ(chosen, "Rename");
    EXPECT_FALSE(window->presentedMenu());
    // Super-click is the secondary click too.
    d.click(*v, M::control);
    EXPECT_TRUE(window->presentedMenu());
}

// Handles a key equivalent of its own, as a button with one does.
class EquivalentView : public View {
  public:
    EquivalentView(std::string key, ModifierFlags mask, std::vector<std::string>* log,
                   std::string name)
        : View(Rect{0, 0, 1, 1}),
          key_(std::move(key)),
          mask_(mask),
          log_(log),
          name_(std::move(name)) {}
    bool performKeyEquivalent(const Event& e) override {
        if (!matchesKeyEquivalent(e, key_, mask_)) return false;
        log_->push_back(name_);
        return true;
    }

  private:
    std::string key_;
    ModifierFlags mask_;
    std::vector<std::string>* log_;
    std::string name_;
};

TEST_F(UiTest, KeysGoToMonitorsThenEquivalentsThenTheChainThenItsEnd) {
    std::vector<std::string> log;
    auto field = make<RecordingView>(Rect{0, 60, 50, 20});
    field->takesFocus = true;
    auto second = make<RecordingView>(Rect{60, 60, 50, 20});
    second->takesFocus = true;
    content().addSubview(field);
    content().addSubview(second);
    content().addSubview(make<EquivalentView>("d", M::command, &log, "view Ctrl+D"));
    content().addSubview(make<EquivalentView>("\r", M::none, &log, "default button"));
    auto mainMenu = std::make_shared<Menu>();
    auto file = std::make_shared<Menu>("File");
    file->addItem(
        "Duplicate", [&](MenuItem&) { log.push_back("menu Ctrl+D"); }, "d");
    file->addItem(
        "Save", [&](MenuItem&) { log.push_back("menu Ctrl+S"); }, "s");
    file->addItem(
        "Redo", [&](MenuItem&) { log.push_back("menu Ctrl+Shift+Z"); }, "Z");
    mainMenu->addItem("File").setSubmenu(file);
    Application::shared().setMainMenu(mainMenu);
    window->makeFirstResponder(field.get());
    auto d = driver();

    d.key("d", M::command);  // the window's views come before the main menu
    d.key("s", M::command);
    d.key("z", M::command | M::shift);
    d.key("z", M::command);  // no item without Shift: the chain, then a beep
    EXPECT_EQ(log, (std::vector<std::string>{"view Ctrl+D", "menu Ctrl+S", "menu Ctrl+Shift+Z"}));
    EXPECT_EQ(Application::shared().beepCount(), 1);
    EXPECT_EQ(file->item("Redo")->keyEquivalentDisplay(), "Ctrl+Shift+Z");

    d.type("hi");
    EXPECT_EQ(field->log, (std::vector<std::string>{"key h", "key i"}));
    // Return is not the field's: at the end of the chain the default button's equivalent acts.
    d.key("Return");
    EXPECT_EQ(log.back(), "default button");
    // Tab moves along the key-view loop, Shift-Tab back.
    d.key("Tab");
    EXPECT_EQ(window->firstResponder(), second.get());
    d.key("Tab");
    EXPECT_EQ(window->firstResponder(), field.get());
    d.key("Tab", M::shift);
    EXPECT_EQ(window->firstResponder(), second.get());
    // Nothing takes Escape: a beep.
    d.key("Escape");
    EXPECT_EQ(Application::shared().beepCount(), 2);

    // A local monitor sees keys first and may swallow them.
    int seen = 0;
    auto id = Application::shared().addLocalMonitorForEvents(
        eventMask(Event::Type::keyDown), [&](const Event& e) -> std::optional<Event> {
            ++seen;
            if (e.charactersIgnoringModifiers == "d") return std::nullopt;
            return e;
        });
    log.clear();
    d.key("d", M::command);
    d.key("s", M::command);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"menu Ctrl+S"}));
    Application::shared().removeMonitor(id);
}

TEST_F(UiTest, ExplicitKeyViewLoopAndHiddenViewsAreSkipped) {
    std::vector<std::shared_ptr<RecordingView>> v;
    for (int i = 0; i < 3; ++i) {
        v.push_back(make<RecordingView>(Rect{10.0 + 60 * i, 10, 50, 20}));
        v.back()->takesFocus = true;
        content().addSubview(v.back());
    }
    v[0]->setNextKeyView(v[2].get());
    v[2]->setNextKeyView(v[1].get());
    v[1]->setNextKeyView(v[0].get());
    window->makeFirstResponder(v[0].get());
    window->selectNextKeyView();
    EXPECT_EQ(window->firstResponder(), v[2].get());
    v[1]->setHidden(true);
    window->selectNextKeyView();
    EXPECT_EQ(window->firstResponder(), v[0].get());
    // Hiding the first responder hands it back to the window.
    v[0]->setHidden(true);
    EXPECT_EQ(window->firstResponder(), window.get());
}

class CursorView : public RecordingView {
  public:
    using RecordingView::RecordingView;
    void cursorUpdate(const Event&) override { Cursor::pointingHand().set(); }
};

TEST_F(UiTest, TrackingAreasCursorsAndTooltipsFollowThePointer) {
    auto v = make<CursorView>(Rect{20, 20, 60, 40});
    v->addTrackingArea(std::make_shared<TrackingArea>(
        Rect{0, 0, 30, 40},
        TrackingArea::mouseEnteredAndExited | TrackingArea::mouseMoved |
            TrackingArea::cursorUpdate | TrackingArea::activeInKeyWindow,
        v.get(), 7));
    v->setToolTip("Slide thumbnail");
    auto text = make<View>(Rect{120, 20, 40, 40});
    text->addCursorRect(Rect{0, 0, 40, 40}, Cursor::iBeam());
    content().addSubview(v);
    content().addSubview(text);
    window->layoutIfNeeded();
    text->addCursorRect(Rect{0, 0, 40, 40}, Cursor::iBeam());  // layout resets cursor rectangles
    auto d = driver();
    d.hover({25, 30});
    d.hover({30, 30});
    d.hover({70, 30});  // inside the view, outside the area
    EXPECT_EQ(v->log, (std::vector<std::string>{"entered 7", "moved", "moved", "exited 7"}));
    EXPECT_EQ(window->currentToolTip(), "Slide thumbnail");
    EXPECT_EQ(Cursor::current(), Cursor::arrow());
    d.hover({25, 30});
    EXPECT_EQ(Cursor::current(), Cursor::pointingHand());
    d.hover({130, 30});
    EXPECT_EQ(Cursor::current(), Cursor::iBeam());
    EXPECT_EQ(window->currentToolTip(), "");
}

TEST_F(UiTest, ActionsTravelTheResponderChain) {
    auto outer = make<View>(Rect{0, 0, 100, 100});
    auto inner = make<RecordingView>(Rect{0, 0, 10, 10});
    inner->takesFocus = true;
    outer->addSubview(inner);
    content().addSubview(outer);
    int copies = 0;
    outer->setActionHandler("copy:", [&](Responder*) { ++copies; });
    window->makeFirstResponder(inner.get());
    EXPECT_TRUE(Application::shared().sendAction("copy:", nullptr, nullptr));
    EXPECT_EQ(copies, 1);
    EXPECT_FALSE(Application::shared().sendAction("paste:", nullptr, nullptr));
    // A menu item by action name is enabled only while a responder handles it.
    Menu edit;
    auto& copy = edit.addItem("Copy");
    copy.actionName = "copy:";
    auto& paste = edit.addItem("Paste");
    paste.actionName = "paste:";
    edit.update();
    EXPECT_TRUE(copy.isEnabled());
    EXPECT_FALSE(paste.isEnabled());
}

}  // namespace
}  // namespace dudodozo::platform::ui
