// The native text engine and menu models against GTK itself, without a window or input.
#include <gtk/gtk.h>

#include "GtkFixture.h"
#include "platform/ui/Menu.h"
#include "platform/ui/gtk/MenuModel.h"
#include "platform/ui/gtk/NativeText.h"

namespace dudodozo::platform::ui::gtk {
namespace {

TEST_F(GtkTest, NativeFieldEditsAskTheModelAndCountUtf16Units) {
    NativeTextEngine engine;
    std::vector<std::pair<Range, std::string>> asked;
    bool refuse = false;
    engine.shouldChangeText = [&](Range r, const std::string& text) {
        asked.emplace_back(r, text);
        return !refuse;
    };
    engine.setStorage(AttributedString("a\U0001F600b"));  // a surrogate pair in the middle
    GtkWidget* widget = engine.widget(NativeTextEngine::Kind::singleLine);
    GtkEditable* editable = GTK_EDITABLE(widget);
    EXPECT_STREQ(gtk_editable_get_text(editable), "a\U0001F600b");

    // What an input method commits after the emoji (character offset 2) is UTF-16 offset 3.
    int position = 2;
    gtk_editable_insert_text(editable, "\u00e9", -1, &position);
    EXPECT_EQ(engine.string(), "a\U0001F600\u00e9b");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, (Range{3, 0}));
    EXPECT_EQ(asked[0].second, "\u00e9");

    // A refused edit leaves the widget as it was.
    refuse = true;
    gtk_editable_delete_text(editable, 0, 2);
    EXPECT_EQ(asked.back().first, (Range{0, 3}));
    EXPECT_EQ(engine.string(), "a\U0001F600\u00e9b");
    EXPECT_STREQ(gtk_editable_get_text(editable), "a\U0001F600\u00e9b");
    refuse = false;

    // Selections go both ways in their own units.
    gtk_editable_select_region(editable, 1, 3);
    EXPECT_EQ(engine.selectedRange(), (Range{1, 3}));
    engine.setSelectedRange({3, 1});
    int start = 0, end = 0;
    gtk_editable_get_selection_bounds(editable, &start, &end);
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 3);

    // Model edits reach the widget without asking twice.
    const std::size_t before = asked.size();
    engine.insertText("!", Range{5, 0});
    EXPECT_EQ(asked.size(), before + 1);
    EXPECT_STREQ(gtk_editable_get_text(editable), "a\U0001F600\u00e9b!");
    engine.setStorage(AttributedString("new"));
    EXPECT_STREQ(gtk_editable_get_text(editable), "new");
    EXPECT_EQ(asked.size(), before + 1);
}

TEST_F(GtkTest, MenuModelsKeepSectionsSubmenusStatesAndShortcutText) {
    auto menu = std::make_shared<Menu>();
    int undone = 0;
    menu->addItem(
        "Undo_Last", [&](MenuItem&) { ++undone; }, "z");
    auto& redo = menu->addItem("Redo", {}, "Z");
    redo.setEnabled(false);
    menu->addSeparator();
    auto& hidden = menu->addItem("Hidden");
    hidden.setHidden(true);
    auto& checked = menu->addItem("Show Notes", [](MenuItem&) {});
    checked.setState(ControlState::on);
    auto& more = menu->addItem("More");
    more.setSubmenu(std::make_shared<Menu>());
    auto& special = more.submenu()->addItem(
        "Next", [](MenuItem&) {}, "\r");
    special.setKeyEquivalentModifierMask(ModifierFlags::option | ModifierFlags::control);
    menu->autoenablesItems = false;
    more.submenu()->autoenablesItems = false;

    MenuModel model(menu, "m");
    GMenuModel* root = model.model();
    // Two sections: before and after the separator.
    ASSERT_EQ(g_menu_model_get_n_items(root), 2);
    GMenuModel* first = g_menu_model_get_item_link(root, 0, G_MENU_LINK_SECTION);
    GMenuModel* second = g_menu_model_get_item_link(root, 1, G_MENU_LINK_SECTION);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_menu_model_get_n_items(first), 2);
    EXPECT_EQ(g_menu_model_get_n_items(second), 2);  // the hidden item is left out
    auto attribute = [](GMenuModel* m, int i, const char* name) {
        char* value = nullptr;
        std::string out;
        if (g_menu_model_get_item_attribute(m, i, name, "s", &value)) out = value;
        g_free(value);
        return out;
    };
    EXPECT_EQ(attribute(first, 0, "label"), "Undo__Last");  // not a mnemonic
    EXPECT_EQ(attribute(first, 0, "accel"), "<Control>z");
    EXPECT_EQ(attribute(first, 1, "accel"), "<Shift><Control>z");
    GMenuModel* sub = g_menu_model_get_item_link(second, 1, G_MENU_LINK_SUBMENU);
    ASSERT_NE(sub, nullptr);
    GMenuModel* subSection = g_menu_model_get_item_link(sub, 0, G_MENU_LINK_SECTION);
    EXPECT_EQ(attribute(subSection, 0, "accel"), "<Alt><Super>Return");

    GActionGroup* actions = model.actions();
    const std::string undo = attribute(first, 0, "action").substr(2);
    const std::string redoName = attribute(first, 1, "action").substr(2);
    const std::string check = attribute(second, 0, "action").substr(2);
    EXPECT_TRUE(g_action_group_get_action_enabled(actions, undo.c_str()));
    EXPECT_FALSE(g_action_group_get_action_enabled(actions, redoName.c_str()));
    GVariant* state = g_action_group_get_action_state(actions, check.c_str());
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(g_variant_get_boolean(state));
    g_variant_unref(state);
    g_action_group_activate_action(actions, undo.c_str(), nullptr);
    EXPECT_EQ(undone, 1);

    // Validation carries later changes to the actions.
    redo.setEnabled(true);
    checked.setState(ControlState::off);
    model.validate();
    EXPECT_TRUE(g_action_group_get_action_enabled(actions, redoName.c_str()));
    state = g_action_group_get_action_state(actions, check.c_str());
    EXPECT_FALSE(g_variant_get_boolean(state));
    g_variant_unref(state);
    for (GMenuModel* m : {first, second, sub, subSection})
        g_object_unref(m);
}

}  // namespace
}  // namespace dudodozo::platform::ui::gtk
