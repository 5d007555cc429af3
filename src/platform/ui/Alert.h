// Alert: a modal question with buttons, as NSAlert, drawn by us.
//
// Responses are AppKit's: the first button answers 1000, the second 1001, and so on; an alert
// without buttons shows one "OK". The first button is the default (Return); a button titled
// "Cancel" takes Escape; "Don't Save" takes Ctrl+D.
//
// runModal asks the application (Application::runModalRequest): on screen a backend runs it,
// headless the modal answerer answers, else the default: the "Cancel" button when there is one,
// else the first. beginSheetModal attaches the drawn alert to a window as a sheet; it ends when
// a button is clicked (or the answerer answers at once) and then calls the completion.
//
// Every alert answered is recorded for the headless log (platform/Ui.h). An Alert is a value: a
// copy shares the drawn window of the original until it is shown again. Used on the
// interface's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Image.h"

namespace dudodozo::platform::ui {

class Button;
class Panel;
class View;
class Window;

inline constexpr int kFirstButtonResponse = 1000;

enum class AlertStyle { warning, informational, critical };

class Alert {
  public:
    Alert() = default;
    Alert(AlertStyle style, std::string messageText, std::string informativeText = "",
          std::vector<std::string> buttons = {})
        : alertStyle(style),
          messageText(std::move(messageText)),
          informativeText(std::move(informativeText)),
          buttons(std::move(buttons)) {}

    AlertStyle alertStyle = AlertStyle::warning;
    std::string messageText;
    std::string informativeText;
    // Button titles in order.
    std::vector<std::string> buttons;
    std::shared_ptr<Image> icon;
    std::shared_ptr<View> accessoryView;
    bool showsSuppressionButton = false;
    // The suppression check box's state after the alert was answered.
    bool suppressionState = false;

    void addButton(std::string title) { buttons.push_back(std::move(title)); }
    // The titles shown: the buttons, or "OK".
    std::vector<std::string> buttonTitles() const;
    // The answer when nobody chooses: "Cancel" when present, else the first button.
    int defaultResponse() const;

    int runModal();
    void beginSheetModal(Window& window, std::function<void(int)> completion);

    // The drawn alert (built by runModal and beginSheetModal), and its buttons in order.
    const std::shared_ptr<Panel>& window() const { return window_; }
    std::vector<Button*> buttonViews() const;
    // Builds the drawn window for the current fields.
    void layout();

    bool operator==(const Alert& other) const {
        return alertStyle == other.alertStyle && messageText == other.messageText &&
               informativeText == other.informativeText && buttons == other.buttons;
    }

  private:
    std::shared_ptr<Panel> window_;
    std::shared_ptr<Button> suppression_;
    std::shared_ptr<void> session_;
};

}  // namespace dudodozo::platform::ui
