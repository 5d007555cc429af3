#include "platform/ui/Alert.h"

#include <algorithm>

#include "platform/Ui.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {
namespace {

constexpr double kTextWidth = 300;

// Where the drawn alert's buttons send their answer.
struct Session {
    Window* sheetParent = nullptr;
    Panel* panel = nullptr;
};

}  // namespace

std::vector<std::string> Alert::buttonTitles() const {
    return buttons.empty() ? std::vector<std::string>{"OK"} : buttons;
}

int Alert::defaultResponse() const {
    auto titles = buttonTitles();
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (titles[i] == "Cancel") return kFirstButtonResponse + static_cast<int>(i);
    return kFirstButtonResponse;
}

std::vector<Button*> Alert::buttonViews() const {
    std::vector<Button*> out;
    if (!window_) return out;
    auto titles = buttonTitles();
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (auto* b = dynamic_cast<Button*>(
                window_->contentView()->viewWithTag(kFirstButtonResponse + static_cast<int>(i))))
            out.push_back(b);
    return out;
}

void Alert::layout() {
    auto panel = std::make_shared<Panel>(Rect{0, 0, kTextWidth + 40, 100},
                                         StyleMask::titled | StyleMask::docModalWindow);
    panel->setLevel(WindowLevel::modalPanel);
    auto session = std::make_shared<Session>();
    session->panel = panel.get();

    auto column = std::make_shared<StackView>();
    column->setOrientation(Orientation::vertical);
    column->setAlignment(LayoutAttribute::centerX);
    column->setSpacing(10);
    column->setEdgeInsets({20, 20, 20, 20});
    column->setTranslatesAutoresizingMaskIntoConstraints(false);
    column->setAccessibilityRole(AccessibilityRole::sheet);

    std::shared_ptr<Image> picture = icon;
    if (!picture && alertStyle == AlertStyle::critical)
        picture = Image::systemSymbol("exclamationmark.triangle.fill", "Caution");
    if (picture) {
        auto iv = ImageView::withImage(picture);
        iv->setTranslatesAutoresizingMaskIntoConstraints(false);
        if (picture->isTemplate()) iv->contentTintColor = Color::systemYellow();
        LayoutConstraint::activate(
            {iv->widthAnchor().constraint(48), iv->heightAnchor().constraint(48)});
        iv->setImageScaling(ImageView::Scaling::proportionallyUpOrDown);
        column->addArrangedSubview(iv);
    }
    auto message = TextField::wrappingLabelWithString(messageText);
    message->setFont(Font::boldSystemFont(13));
    message->setAlignment(TextAlignment::center);
    message->setPreferredMaxLayoutWidth(kTextWidth);
    message->setAccessibilityIdentifier("alert.message");
    column->addArrangedSubview(message);
    if (!informativeText.empty()) {
        auto info = TextField::wrappingLabelWithString(informativeText);
        info->setFont(Font::systemFont(11));
        info->setAlignment(TextAlignment::center);
        info->setPreferredMaxLayoutWidth(kTextWidth);
        info->setAccessibilityIdentifier("alert.informative");
        column->addArrangedSubview(info);
    }
    if (accessoryView) {
        accessoryView->removeFromSuperview();
        column->addArrangedSubview(accessoryView);
    }
    suppression_.reset();
    if (showsSuppressionButton) {
        suppression_ = Button::checkbox("Do not show this message again");
        suppression_->setState(suppressionState ? ControlState::on : ControlState::off);
        column->addArrangedSubview(suppression_);
    }
    auto row = std::make_shared<StackView>();
    row->setSpacing(12);
    auto titles = buttonTitles();
    // The first (default) button sits at the trailing end.
    for (std::size_t i = titles.size(); i-- > 0;) {
        int response = kFirstButtonResponse + static_cast<int>(i);
        auto b = Button::withTitle(titles[i], [session, response](Control&) {
            if (session->sheetParent)
                session->sheetParent->endSheet(session->panel, response);
            else
                Application::shared().stopModal(response);
        });
        b->setTag(response);
        if (i == 0) b->setKeyEquivalent("\r");
        if (titles[i] == "Cancel") b->setKeyEquivalent("\x1b");
        if (titles[i] == "Don\u2019t Save" || titles[i] == "Don't Save") {
            b->setKeyEquivalent("d");
            b->setKeyEquivalentModifierMask(ModifierFlags::command);
        }
        LayoutConstraint::activate({b->widthAnchor().constraintGreaterThanOrEqual(80)});
        row->addView(b, StackView::Gravity::trailing);
    }
    column->addArrangedSubview(row);
    LayoutConstraint::activate({row->widthAnchor().constraint(kTextWidth)});

    View& content = *panel->contentView();
    content.addSubview(column);
    LayoutConstraint::activate({column->leadingAnchor().constraint(content.leadingAnchor()),
                                column->trailingAnchor().constraint(content.trailingAnchor()),
                                column->topAnchor().constraint(content.topAnchor())});
    Size fit = column->fittingSize();
    panel->setContentSize({kTextWidth + 40, fit.height});
    panel->setTitle("");
    window_ = panel;
    session_ = session;
}

int Alert::runModal() {
    layout();
    ModalRequest request{.kind = ModalRequest::Kind::alert, .alert = this, .window = window_.get()};
    int response = Application::shared().runModalRequest(request, defaultResponse());
    if (suppression_) suppressionState = suppression_->state() == ControlState::on;
    window_->orderOut();
    recordAlert(*this, false, response);
    return response;
}

void Alert::beginSheetModal(Window& parent, std::function<void(int)> completion) {
    layout();
    auto session = std::static_pointer_cast<Session>(session_);
    session->sheetParent = &parent;
    Alert snapshot = *this;
    auto suppression = suppression_;
    parent.beginSheet(window_, [snapshot, suppression, completion](int response) mutable {
        if (suppression) snapshot.suppressionState = suppression->state() == ControlState::on;
        recordAlert(snapshot, true, response);
        if (completion) completion(response);
    });
    ModalRequest request{.kind = ModalRequest::Kind::alert,
                         .alert = this,
                         .window = window_.get(),
                         .sheetParent = &parent};
    if (auto answer = Application::shared().askAnswerer(request);
        answer && parent.attachedSheet() == window_.get())
        parent.endSheet(window_.get(), *answer);
}

}  // namespace dudodozo::platform::ui
