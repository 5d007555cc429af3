// Native widgets hosted in the tree, driven by real input: typing into a hosted field, a key
// equivalent while it has focus, a drawn view over it, and a context menu chosen natively.
#include "GtkFixture.h"
#include "platform/ui/Menu.h"
#include "platform/ui/TextField.h"

namespace dudodozo::platform::ui::gtk {
namespace {

// A drawn view that counts the presses reaching it.
class Pad : public View {
  public:
    using View::View;
    int presses = 0;
    void mouseDown(const Event&) override { ++presses; }
};

std::string at(Point p) {
    return std::to_string(static_cast<int>(p.x));
}
std::string down(Point p) {
    return std::to_string(static_cast<int>(p.y));
}

TEST_F(GtkTest, TypingReachesTheModelKeyEquivalentsStillFireAndDrawnViewsCoverTheField) {
    int menuActions = 0;
    auto menu = std::make_shared<Menu>("Main");
    auto& edit = menu->addItem("Edit");
    edit.setSubmenu(std::make_shared<Menu>("Edit"));
    edit.submenu()->addItem(
        "Mark", [&](MenuItem&) { ++menuActions; }, "k");
    Application::shared().setMainMenu(menu);

    auto window = show({300, 120}, StyleMask::titled | StyleMask::closable);
    View& content = *window->contentView();
    auto field = TextField::textFieldWithString("");
    field->setFrame({20, 60, 200, 24});
    int changes = 0;
    field->textDidChange = [&](TextField&) { ++changes; };
    content.addSubview(field);
    // A drawn view painted after the field, over its right part.
    auto cover = make<Pad>(Rect{160, 50, 80, 44});
    cover->setWantsLayer(true);
    cover->layer().backgroundColor = Rgba{0.9, 0.1, 0.1, 1};
    content.addSubview(cover);
    waitForPaint(*window);
    ASSERT_TRUE(field->isHostedNativeView());

    // A click on the visible part of the field gives it the keyboard, natively and in the model.
    const Point fieldPoint = rootPoint(*window, {60, 72});
    ASSERT_EQ(xdotool({"mousemove", "--sync", at(fieldPoint), down(fieldPoint), "click", "1"}), 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return window->firstResponder() == field.get(); }, 5s));
    ASSERT_EQ(xdotool({"type", "--delay", "30", "hello"}), 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return field->stringValue() == "hello"; }, 5s))
        << field->stringValue();
    EXPECT_GE(changes, 5);
    EXPECT_EQ(field->selectedRange(), (Range{5, 0}));

    // Ctrl+K is the menu's, not the field's.
    ASSERT_EQ(xdotool({"key", "ctrl+k"}), 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return menuActions == 1; }, 5s));
    settle();
    EXPECT_EQ(menuActions, 1);  // once: the menubar's display of the shortcut does not act
    EXPECT_EQ(field->stringValue(), "hello");

    // The drawn view covers the field on screen and takes the presses there.
    waitForPaint(*window);
    Bitmap screen = screenshot(*window);
    EXPECT_TRUE(screen.colorAt({200, 48}).nearlyEquals({0.9, 0.1, 0.1, 1}, 2.0 / 255));
    // A press there would put the field's caret at the end: it stays where the model put it,
    // and the field keeps the keyboard (the drawn view does not take first responder).
    field->engine().setSelectedRange({0, 0});
    const Point coverPoint = rootPoint(*window, {200, 72});
    ASSERT_EQ(xdotool({"mousemove", "--sync", at(coverPoint), down(coverPoint), "click", "1"}), 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return cover->presses == 1; }, 5s));
    ASSERT_EQ(xdotool({"type", "--delay", "30", "x"}), 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return field->stringValue() == "xhello"; }, 5s))
        << field->stringValue();
}

TEST_F(GtkTest, AContextMenuOpensNativelyAndChoosingAnItemRunsItsAction) {
    auto window = show({240, 160});
    std::vector<std::string> chosen;
    auto menu = std::make_shared<Menu>();
    menu->addItem("Rename", [&](MenuItem&) { chosen.push_back("Rename"); });
    menu->addItem("Duplicate", [&](MenuItem&) { chosen.push_back("Duplicate"); });
    auto target = make<View>(Rect{20, 20, 120, 100});
    target->setMenu(menu);
    window->contentView()->addSubview(target);
    waitForPaint(*window);

    const Point p = rootPoint(*window, {60, 80});
    ASSERT_EQ(xdotool({"mousemove", "--sync", at(p), down(p), "click", "3"}), 0);
    GtkWidget* popover = nullptr;
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            popover = contextMenuPopover(*window);
            return popover && gtk_widget_get_mapped(popover);
        },
        5s));
    settle(300ms);
    // The second item, chosen with the pointer.
    GtkWidget* label = findLabel(popover, "Duplicate");
    ASSERT_NE(label, nullptr);
    const Point item = rootPointOf(label);
    ASSERT_EQ(xdotool({"mousemove", "--sync", at(item), down(item), "click", "1"}), 0);
    EXPECT_TRUE(MainLoop::runUntil([&] { return !chosen.empty(); }, 5s));
    EXPECT_EQ(chosen, (std::vector<std::string>{"Duplicate"}));
}

}  // namespace
}  // namespace dudodozo::platform::ui::gtk
