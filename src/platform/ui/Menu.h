// Menu and MenuItem: the main menu, context menus and pop-up menus, as NSMenu and NSMenuItem.
//
// An item acts through its action closure, or by name through the responder chain ("copy:"),
// sent to its target or, without one, along the key window's chain. Validation runs when a menu
// opens (update) and before a key equivalent acts: with autoenablesItems, an item is enabled when
// its validator says so, or else when some responder handles its action and validates it.
// Key equivalents show in the Linux form ("Ctrl+Shift+Z").
//
// Used on the interface's thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Event.h"

namespace dudodozo::platform::ui {

class Menu;
class Image;
class Responder;

// AppKit's control state values.
enum class ControlState : int { mixed = -1, off = 0, on = 1 };

class MenuItem : public std::enable_shared_from_this<MenuItem> {
  public:
    explicit MenuItem(std::string title = "", std::function<void(MenuItem&)> action = {},
                      std::string keyEquivalent = "");
    static std::shared_ptr<MenuItem> separator();

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    std::function<void(MenuItem&)> action;
    // An action sent by name through the responder chain when `action` is unset.
    std::string actionName;
    Responder* target = nullptr;
    std::function<bool(MenuItem&)> validator;

    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
    ModifierFlags keyEquivalentModifierMask() const { return keyMask_; }
    void setKeyEquivalentModifierMask(ModifierFlags mask) { keyMask_ = mask; }
    // "Ctrl+Shift+Z"; empty without a key equivalent.
    std::string keyEquivalentDisplay() const;

    ControlState state() const { return state_; }
    void setState(ControlState state) { state_ = state; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    bool isSeparatorItem() const { return separator_; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    std::any representedObject;
    std::shared_ptr<Image> image;
    std::string toolTip;
    int indentationLevel = 0;

    const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    void setSubmenu(std::shared_ptr<Menu> menu);
    bool hasSubmenu() const { return submenu_ != nullptr; }
    Menu* menu() const { return menu_; }

    // Whether the item may act now (validator, or a responder for its action).
    bool validate();
    // Acts as a click on the item: answers false when it has nothing to do.
    bool perform();

  private:
    friend class Menu;
    std::string title_;
    std::string keyEquivalent_;
    ModifierFlags keyMask_ = ModifierFlags::command;
    ControlState state_ = ControlState::off;
    bool enabled_ = true;
    bool hidden_ = false;
    bool separator_ = false;
    int tag_ = 0;
    std::shared_ptr<Menu> submenu_;
    Menu* menu_ = nullptr;
};

class Menu : public std::enable_shared_from_this<Menu> {
  public:
    explicit Menu(std::string title = "");

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    std::size_t numberOfItems() const { return items_.size(); }
    MenuItem& addItem(std::shared_ptr<MenuItem> item);
    MenuItem& addItem(std::string title, std::function<void(MenuItem&)> action = {},
                      std::string keyEquivalent = "");
    void addSeparator() { addItem(MenuItem::separator()); }
    void insertItem(std::shared_ptr<MenuItem> item, std::size_t index);
    void removeItem(const MenuItem* item);
    void removeItem(std::size_t index);
    void removeAllItems();
    // By title (" > " separates the titles of nested submenus: "Edit > Copy"), or by tag.
    MenuItem* item(const std::string& title) const;
    MenuItem* itemWithTag(int tag) const;
    int indexOfItem(const MenuItem* item) const;
    Menu* supermenu() const { return supermenu_; }

    bool autoenablesItems = true;
    std::function<void(Menu&)> menuNeedsUpdate;
    std::function<void(Menu&)> menuWillOpen;
    std::function<void(Menu&)> menuDidClose;

    // Runs menuNeedsUpdate and validates every item (what opening the menu does).
    void update();
    // Finds an item (in submenus too) whose key equivalent matches, validates it and performs
    // it; true when one acted.
    bool performKeyEquivalent(const Event& event);
    void performActionForItem(std::size_t index);

  private:
    friend class MenuItem;
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    Menu* supermenu_ = nullptr;
};

}  // namespace dudodozo::platform::ui
