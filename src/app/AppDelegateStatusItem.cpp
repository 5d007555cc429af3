// The status item and the end of the application. The desktop has no tray, so the status item
// is a button placed at the trailing end of the main window's toolbar strip (when the window is
// built); a click on it opens the status menu under it.
#include "app/AppDelegate.h"
#include "app/AppDelegateDisplay.h"
#include "install/Inst.h"
#include "platform/ui/Application.h"
#include "platform/ui/Font.h"

namespace dudodozo {

namespace ui = platform::ui;

namespace {
// Room beside the title for the dot at the button's leading edge.
constexpr double kDotRoom = 24;
}  // namespace

void AppDelegate::setupStatusItem() {
    const bool combined = Inst::runtimeProfile() == DudodozoRuntimeProfile::combined;
    if (!statusItem) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        statusMenu = std::make_shared<ui::Menu>("corvantis");
        auto& line = statusMenu->addItem("");
        line.setTag(statusLineTag);
        line.setEnabled(false);
        auto button = ui::Button::withTitle(ServerStatusIndicator::title, [weak](ui::Control&) {
            auto self = weak.lock();
            if (!self || !self->statusItem || !self->statusItem->window()) return;
            const auto& b = *self->statusItem;
            const ui::Rect frame = b.convertTo(b.bounds(), nullptr);
            b.window()->presentMenu(self->statusMenu, {frame.minX(), frame.minY()},
                                    self->statusItem.get());
        });
        button->setBordered(false);
        button->setFont(ui::Font::systemFont(12, ui::FontWeight::medium));
        button->setTranslatesAutoresizingMaskIntoConstraints(false);
        const ui::Size size = button->intrinsicContentSize();
        ui::LayoutConstraint::activate({button->widthAnchor().constraint(size.width + kDotRoom),
                                        button->heightAnchor().constraint(size.height)});
        button->setMenu(statusMenu);
        statusHealthDot = StatusHealthDotView::addTo(*button);
        statusHealthDot->setHidden(!combined);
        statusItem = button;
        placeStatusItem();
        showStatusIndicator(serverConnection ? serverConnection->statusIndicator()
                                             : ServerStatusIndicator{});
    }
    refreshStatusAppearance();
    if (!combined || periodicStatusSleepObservation) return;
    auto& connection = ensureServerConnection();
    periodicStatusSleepObservation = connection.observeSleep(
        workspaceNotificationCenter ? *workspaceNotificationCenter
                                    : platform::workspace::notificationCenter());
    connection.startStatusPolling();
}

void AppDelegate::placeStatusItem() {
    if (!statusItem || !toolbar || statusItem->superview() == toolbar->view().get()) return;
    auto& strip = *toolbar->view();
    strip.addSubview(statusItem);
    ui::LayoutConstraint::activate({
        statusItem->trailingAnchor().constraint(strip.trailingAnchor(), -12),
        statusItem->centerYAnchor().constraint(strip.centerYAnchor()),
    });
}

void AppDelegate::showStatusIndicator(const ServerStatusIndicator& indicator) {
    if (!statusItem) return;
    if (Inst::runtimeProfile() == DudodozoRuntimeProfile::combined) {
        if (statusHealthDot) statusHealthDot->show(indicator);
        statusItem->setToolTip(indicator.tooltip());
    }
    if (auto* line = statusMenu ? statusMenu->itemWithTag(statusLineTag) : nullptr) {
        line->setTitle(indicator.statusLine);
    }
}

void AppDelegate::applicationWillTerminate() {
    if (periodicStatusSleepObservation) periodicStatusSleepObservation->stop();
    if (server) server->stop();
}

std::map<std::uint32_t, ui::Rect> AppDelegate::audienceFocusPhysicalScreenLayout() const {
    std::map<std::uint32_t, ui::Rect> layout;
    for (const auto& screen : ui::Screen::screens()) {
        if (auto id = AppDelegateDisplay::displayID(screen)) layout[*id] = screen.frame();
    }
    return layout;
}

}  // namespace dudodozo
