// MenuModel: one of our menus as a GMenu with an action group of its own (internal to the
// backend). Each item becomes an action "<prefix>.i<n>" that performs the item; separators split
// sections; submenus nest; a key equivalent only shows (the "accel" attribute), since key
// equivalents go through the model's own order. validate() runs the menu's update (validation)
// and carries each item's enabled state and check mark to its action.
//
// Main thread only.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

namespace dudodozo::platform::ui {
class Menu;
class MenuItem;
}  // namespace dudodozo::platform::ui

namespace dudodozo::platform::ui::gtk {

class MenuModel {
  public:
    MenuModel(std::shared_ptr<Menu> menu, std::string prefix);
    ~MenuModel();
    MenuModel(const MenuModel&) = delete;
    MenuModel& operator=(const MenuModel&) = delete;

    GMenuModel* model() const { return G_MENU_MODEL(root_); }
    GActionGroup* actions() const { return G_ACTION_GROUP(actions_); }
    const std::string& prefix() const { return prefix_; }
    const std::shared_ptr<Menu>& menu() const { return menu_; }
    // Validates the menu and its submenus and refreshes the actions.
    void validate();

  private:
    void build(Menu& menu, GMenu* into);

    std::shared_ptr<Menu> menu_;
    std::string prefix_;
    GMenu* root_ = nullptr;
    GSimpleActionGroup* actions_ = nullptr;
    struct Entry {
        std::weak_ptr<MenuItem> item;
        GSimpleAction* action;
        bool stateful;
    };
    std::vector<std::unique_ptr<Entry>> entries_;
};

// The label GTK shows for a title (underscores are not mnemonics) and the "accel" text of a key
// equivalent ("<Control><Shift>z"); empty when GTK has no name for the key.
std::string menuLabel(const std::string& title);
std::string acceleratorFor(const MenuItem& item);

}  // namespace dudodozo::platform::ui::gtk
