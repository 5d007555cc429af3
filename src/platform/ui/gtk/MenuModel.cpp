#include "platform/ui/gtk/MenuModel.h"

#include <gtk/gtk.h>

#include <cctype>

#include "platform/ui/Menu.h"

namespace dudodozo::platform::ui::gtk {

std::string menuLabel(const std::string& title) {
    std::string out;
    for (char c : title) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

namespace {

guint keyvalFor(char32_t c) {
    switch (c) {
        case '\r':
        case '\n':
            return GDK_KEY_Return;
        case '\t':
            return GDK_KEY_Tab;
        case 0x1B:
            return GDK_KEY_Escape;
        case 0x08:
        case 0x7F:
            return GDK_KEY_BackSpace;
        case ' ':
            return GDK_KEY_space;
        case FunctionKey::upArrow:
            return GDK_KEY_Up;
        case FunctionKey::downArrow:
            return GDK_KEY_Down;
        case FunctionKey::leftArrow:
            return GDK_KEY_Left;
        case FunctionKey::rightArrow:
            return GDK_KEY_Right;
        case FunctionKey::deleteForward:
            return GDK_KEY_Delete;
        case FunctionKey::home:
            return GDK_KEY_Home;
        case FunctionKey::end:
            return GDK_KEY_End;
        case FunctionKey::pageUp:
            return GDK_KEY_Page_Up;
        case FunctionKey::pageDown:
            return GDK_KEY_Page_Down;
        default:
            return gdk_unicode_to_keyval(c);
    }
}

}  // namespace

std::string acceleratorFor(const MenuItem& item) {
    const std::string& key = item.keyEquivalent();
    if (key.empty()) return "";
    if (g_utf8_strlen(key.c_str(), -1) != 1) return "";
    char32_t c = g_utf8_get_char(key.c_str());
    ModifierFlags mask = item.keyEquivalentModifierMask();
    // An upper-case key equivalent implies Shift.
    if (c < 0x80 && std::isupper(static_cast<int>(c))) {
        mask = mask | ModifierFlags::shift;
        c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
    }
    const guint keyval = keyvalFor(c);
    if (keyval == 0) return "";
    int mods = 0;
    if (has(mask, ModifierFlags::command)) mods |= GDK_CONTROL_MASK;
    if (has(mask, ModifierFlags::option)) mods |= GDK_ALT_MASK;
    if (has(mask, ModifierFlags::control)) mods |= GDK_SUPER_MASK;
    if (has(mask, ModifierFlags::shift)) mods |= GDK_SHIFT_MASK;
    char* name = gtk_accelerator_name(keyval, static_cast<GdkModifierType>(mods));
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

MenuModel::MenuModel(std::shared_ptr<Menu> menu, std::string prefix)
    : menu_(std::move(menu)), prefix_(std::move(prefix)) {
    root_ = g_menu_new();
    actions_ = g_simple_action_group_new();
    if (menu_) build(*menu_, root_);
}

MenuModel::~MenuModel() {
    for (auto& e : entries_)
        g_signal_handlers_disconnect_by_data(e->action, e.get());
    g_object_unref(actions_);
    g_object_unref(root_);
}

void MenuModel::build(Menu& menu, GMenu* into) {
    GMenu* section = g_menu_new();
    auto flush = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
            g_menu_append_section(into, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
    };
    for (const auto& item : menu.items()) {
        if (item->isHidden()) continue;
        if (item->isSeparatorItem()) {
            flush();
            continue;
        }
        const std::string label = menuLabel(item->title());
        if (item->hasSubmenu()) {
            GMenu* sub = g_menu_new();
            build(*item->submenu(), sub);
            g_menu_append_submenu(section, label.c_str(), G_MENU_MODEL(sub));
            g_object_unref(sub);
            continue;
        }
        const std::string name = "i" + std::to_string(entries_.size());
        const bool stateful = item->state() != ControlState::off;
        GSimpleAction* action = stateful ? g_simple_action_new_stateful(name.c_str(), nullptr,
                                                                        g_variant_new_boolean(TRUE))
                                         : g_simple_action_new(name.c_str(), nullptr);
        auto entry = std::make_unique<Entry>(Entry{item, action, stateful});
        g_signal_connect(action, "activate",
                         G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                             auto* e = static_cast<Entry*>(data);
                             if (auto it = e->item.lock()) it->perform();
                         }),
                         entry.get());
        g_simple_action_set_enabled(action, item->isEnabled());
        g_action_map_add_action(G_ACTION_MAP(actions_), G_ACTION(action));
        g_object_unref(action);
        GMenuItem* gitem = g_menu_item_new(label.c_str(), (prefix_ + "." + name).c_str());
        const std::string accel = acceleratorFor(*item);
        if (!accel.empty()) g_menu_item_set_attribute(gitem, "accel", "s", accel.c_str());
        g_menu_append_item(section, gitem);
        g_object_unref(gitem);
        entries_.push_back(std::move(entry));
    }
    flush();
    g_object_unref(section);
}

void MenuModel::validate() {
    if (!menu_) return;
    std::vector<Menu*> stack{menu_.get()};
    while (!stack.empty()) {
        Menu* m = stack.back();
        stack.pop_back();
        m->update();
        for (const auto& item : m->items())
            if (item->hasSubmenu()) stack.push_back(item->submenu().get());
    }
    for (auto& e : entries_) {
        auto item = e->item.lock();
        g_simple_action_set_enabled(e->action, item && item->isEnabled());
        if (item && e->stateful)
            g_simple_action_set_state(e->action,
                                      g_variant_new_boolean(item->state() == ControlState::on));
    }
}

}  // namespace dudodozo::platform::ui::gtk
