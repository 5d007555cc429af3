#include "platform/ui/Menu.h"

#include <algorithm>

#include "platform/ui/Application.h"

namespace dudodozo::platform::ui {

MenuItem::MenuItem(std::string title, std::function<void(MenuItem&)> act, std::string keyEquivalent)
    : action(std::move(act)), title_(std::move(title)), keyEquivalent_(std::move(keyEquivalent)) {}

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>();
    item->separator_ = true;
    item->enabled_ = false;
    return item;
}

std::string MenuItem::keyEquivalentDisplay() const {
    return ui::keyEquivalentDisplay(keyEquivalent_, keyMask_);
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> menu) {
    if (submenu_) submenu_->supermenu_ = nullptr;
    submenu_ = std::move(menu);
    if (submenu_) submenu_->supermenu_ = menu_;
}

bool MenuItem::validate() {
    if (separator_) return false;
    if (submenu_) return true;
    if (validator) return validator(*this);
    if (action) return true;
    if (actionName.empty()) return false;
    Responder* t = target ? target : Application::shared().targetForAction(actionName);
    return t && t->validateMenuItem(*this);
}

bool MenuItem::perform() {
    if (separator_ || submenu_) return false;
    auto keep = shared_from_this();
    if (action) {
        action(*this);
        return true;
    }
    if (actionName.empty()) return false;
    return Application::shared().sendAction(actionName, target, nullptr);
}

Menu::Menu(std::string title) : title_(std::move(title)) {}

MenuItem& Menu::addItem(std::shared_ptr<MenuItem> item) {
    insertItem(item, items_.size());
    return *item;
}

MenuItem& Menu::addItem(std::string title, std::function<void(MenuItem&)> action,
                        std::string keyEquivalent) {
    return addItem(
        std::make_shared<MenuItem>(std::move(title), std::move(action), std::move(keyEquivalent)));
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, std::size_t index) {
    if (item->menu_) item->menu_->removeItem(item.get());
    item->menu_ = this;
    if (item->submenu_) item->submenu_->supermenu_ = this;
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())),
                  std::move(item));
}

void Menu::removeItem(const MenuItem* item) {
    auto it =
        std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i.get() == item; });
    if (it == items_.end()) return;
    (*it)->menu_ = nullptr;
    items_.erase(it);
}

void Menu::removeItem(std::size_t index) {
    if (index < items_.size()) removeItem(items_[index].get());
}

void Menu::removeAllItems() {
    for (auto& i : items_)
        i->menu_ = nullptr;
    items_.clear();
}

MenuItem* Menu::item(const std::string& title) const {
    auto sep = title.find(" > ");
    if (sep != std::string::npos) {
        MenuItem* parent = item(title.substr(0, sep));
        return parent && parent->submenu() ? parent->submenu()->item(title.substr(sep + 3))
                                           : nullptr;
    }
    for (const auto& i : items_)
        if (!i->isSeparatorItem() && i->title() == title) return i.get();
    return nullptr;
}

MenuItem* Menu::itemWithTag(int tag) const {
    for (const auto& i : items_)
        if (i->tag() == tag) return i.get();
    return nullptr;
}

int Menu::indexOfItem(const MenuItem* item) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == item) return static_cast<int>(i);
    return -1;
}

void Menu::update() {
    if (menuNeedsUpdate) menuNeedsUpdate(*this);
    if (!autoenablesItems) return;
    for (auto& i : items_)
        if (!i->isSeparatorItem()) i->setEnabled(i->validate());
}

bool Menu::performKeyEquivalent(const Event& event) {
    auto items = items_;
    for (auto& i : items) {
        if (i->isHidden() || i->isSeparatorItem()) continue;
        if (i->submenu()) {
            if (i->submenu()->performKeyEquivalent(event)) return true;
            continue;
        }
        if (!matchesKeyEquivalent(event, i->keyEquivalent(), i->keyEquivalentModifierMask()))
            continue;
        if (menuNeedsUpdate) menuNeedsUpdate(*this);
        bool enabled = autoenablesItems ? i->validate() : i->isEnabled();
        i->setEnabled(enabled);
        if (!enabled) return false;
        return i->perform();
    }
    return false;
}

void Menu::performActionForItem(std::size_t index) {
    if (index < items_.size() && items_[index]->isEnabled()) items_[index]->perform();
}

}  // namespace dudodozo::platform::ui
