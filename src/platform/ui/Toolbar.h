// Toolbar: a window's toolbar, as NSToolbar: an identifier, display and size modes, and items
// made by its delegate for the identifiers it lists. It shows as a drawn strip (ToolbarView) that
// the window's owner places above the window's content; the strip lays its items' views out
// from the leading edge, in order, and draws the chrome behind them.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

class ToolbarItem {
  public:
    explicit ToolbarItem(std::string identifier) : identifier_(std::move(identifier)) {}
    const std::string& itemIdentifier() const { return identifier_; }
    std::string label;
    std::shared_ptr<View> view;
    int visibilityPriority = 0;

  private:
    std::string identifier_;
};

class ToolbarView;

class Toolbar {
  public:
    enum class DisplayMode { iconAndLabel, iconOnly, labelOnly };
    enum class SizeMode { regular, small };
    static constexpr double height = 52;

    explicit Toolbar(std::string identifier);
    const std::string& identifier() const { return identifier_; }

    DisplayMode displayMode = DisplayMode::iconOnly;
    SizeMode sizeMode = SizeMode::regular;
    bool allowsUserCustomization = true;
    bool autosavesConfiguration = false;

    // The delegate: the identifiers the toolbar shows, in order, and the item for one of them
    // (nullptr to leave it out).
    std::function<std::vector<std::string>()> defaultItemIdentifiers;
    std::function<std::shared_ptr<ToolbarItem>(const std::string&)> itemForIdentifier;

    // Asks the delegate for the items again and lays them out in the strip.
    void reloadItems();
    const std::vector<std::shared_ptr<ToolbarItem>>& items() const { return items_; }
    // The strip that shows the toolbar.
    const std::shared_ptr<ToolbarView>& view() const { return view_; }

  private:
    std::string identifier_;
    std::vector<std::shared_ptr<ToolbarItem>> items_;
    std::shared_ptr<ToolbarView> view_;
};

class ToolbarView : public View {
  public:
    ToolbarView();
    bool isFlipped() const override { return true; }
    void draw(const Rect& dirtyRect) override;
    // The chrome behind the items.
    Color background = Color::windowBackgroundColor();
};

}  // namespace dudodozo::platform::ui
