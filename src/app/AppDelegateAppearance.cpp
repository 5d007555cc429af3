// Appearance: the user's choice applied to the application and its windows, and the chrome
// refreshed when the effective appearance changes.
#include "app/AppDelegate.h"
#include "app/kit/DudodozoUIResources.h"
#include "platform/Dispatch.h"
#include "platform/ui/Application.h"

namespace dudodozo {

namespace ui = platform::ui;

void AppDelegate::applyAppearance(DudodozoAppearanceChoice choice, bool refreshWindows) {
    auto& app = ui::Application::shared();
    app.setAppearance(AppearanceChoice::appearance(choice));
    for (auto& w : app.windows())
        w->setAppearance(AppearanceChoice::appearance(choice));
    if (window && !window->isVisible()) window->setAppearance(AppearanceChoice::appearance(choice));
    if (refreshWindows) refreshAppearanceChrome();
}

void AppDelegate::observeAppearance() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto& app = ui::Application::shared();
    auto id = app.addAppearanceObserver([weak] {
        platform::MainQueue::shared().post([weak] {
            if (auto self = weak.lock()) self->refreshAppearanceChrome();
        });
    });
    appAppearanceObservation = std::make_shared<ObservationToken>();
    appAppearanceObservation->cancel = [id] {
        ui::Application::shared().removeAppearanceObserver(id);
    };
}

void AppDelegate::refreshAppearanceChrome() {
    // The welcome page has nothing of its own to configure yet.
    const bool dark = ui::Application::shared().effectiveAppearance() == ui::Appearance::dark();
    if (webView) {
        webView->page().callAsyncJavaScript(
            "if (window.__deckSetUIAppearance) window.__deckSetUIAppearance(dark);",
            platform::Json{{"dark", dark}}, platform::web::ContentWorld::page(), [](auto) {});
    }
    const ui::Color chrome = DudodozoUIResources::chrome();
    for (const auto& w : {window, presenterWindow, feedbackDetachedWindow}) {
        if (!w) continue;
        w->setBackgroundColor(chrome);
        if (w->contentView()) w->contentView()->setNeedsDisplay(true);
    }
    if (toolbar) toolbar->view()->setNeedsDisplay(true);
    if (filmstripCollection) filmstripCollection->setNeedsDisplay(true);
    refreshStatusAppearance();

    const auto currentChoice = AppearanceChoice::current(platform::UserDefaults::standard());
    for (auto* buttons : {&themeButtons, &presenterThemeButtons}) {
        for (auto& [choice, button] : *buttons) {
            if (!button) continue;
            const bool active = choice == currentChoice;
            button->setState(active ? ui::ControlState::on : ui::ControlState::off);
            button->setAccessibilityValue(active ? "Selected" : "Not selected");
        }
    }
    // The theme items of the web-chat status menu arrive with the toolbar's items.
}

void AppDelegate::selectLightAppearance() {
    AppearanceChoice::set(DudodozoAppearanceChoice::light, platform::UserDefaults::standard());
    applyAppearance(DudodozoAppearanceChoice::light, true);
}

void AppDelegate::selectAutomaticAppearance() {
    AppearanceChoice::set(DudodozoAppearanceChoice::system, platform::UserDefaults::standard());
    applyAppearance(DudodozoAppearanceChoice::system, true);
}

void AppDelegate::selectDarkAppearance() {
    AppearanceChoice::set(DudodozoAppearanceChoice::dark, platform::UserDefaults::standard());
    applyAppearance(DudodozoAppearanceChoice::dark, true);
}

void AppDelegate::refreshStatusAppearance() {
    if (!statusItem) return;
    statusItem->setAppearance(ui::Application::shared().appearance());
    statusItem->setNeedsDisplay(true);
}

}  // namespace dudodozo
