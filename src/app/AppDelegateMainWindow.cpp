// The main window: built once at launch, with its toolbar strip, slide web view, status line,
// notice, panes, edge band, chapters button and welcome view.
#include "app/AppDelegate.h"
#include "app/AppDelegateDisplay.h"
#include "app/kit/DudodozoUIResources.h"
#include "install/Inst.h"
#include "platform/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Font.h"

namespace dudodozo {

namespace ui = platform::ui;
namespace web = platform::web;

namespace {

constexpr ui::Rect kContentRect{120, 120, 1440, 900};
constexpr ui::Size kMinimumSize{900, 560};
constexpr double kEdgeBandHeight = 14;
constexpr double kMessageMargin = 120;

// The page's script-message channels, in the order they are added, for the runtime profile.
std::vector<std::string> pageChannels(bool mac) {
    std::vector<std::string> names{"deckExport"};
    if (mac) names.push_back("deckService");
    for (const char* name : {"deckShadow", "deckShadowDone", "deckWrite", "deckFlushBarrier",
                             "deckUI"})
        names.emplace_back(name);
    return names;
}

// The page's first knowledge of the interface: initial toggles and the per-profile key of the
// annotation settings, on a frozen global the page runtime reads at start.
std::string uiBootstrapScript(bool clickAdvance, bool dark, const std::string& profile) {
    platform::Json state = {
        {"initialClickAdvance", clickAdvance},
        {"initialAnnotationsLinked", true},
        {"initialAnnotationMain", false},
        {"initialAnnotationPresenter", false},
        {"initialUIDark", dark},
        {"initialKeepGridSelection", false},
        {"initialTransitionGlyphKinds", false},
        {"annotationPreferenceKey", "dudodozo.annotation-globals." + profile},
        {"houseStyleAI", false},
        {"aiLoop", false},
    };
    return "Object.defineProperty(window, '__dudodozoUIBootstrap', {value: Object.freeze(" +
           state.dump() + ")});";
}

template <class V>
std::shared_ptr<V> laidOut(std::shared_ptr<V> view) {
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    return view;
}

}  // namespace

void AppDelegate::buildMainWindow() {
    const bool mac = Inst::runtimeProfile() == DudodozoRuntimeProfile::mac;
    const std::string profile = toString(Inst::runtimeProfile());
    auto& defaults = platform::UserDefaults::standard();

    // 1-3. The window.
    window = std::make_shared<ui::Window>(kContentRect, ui::StyleMask::titled |
                                                            ui::StyleMask::closable |
                                                            ui::StyleMask::miniaturizable |
                                                            ui::StyleMask::resizable);
    window->setTitle("corvantis");
    AppearanceChoice::apply(*window, defaults);
    window->setContentMinSize(kMinimumSize);
    // The frame the user left it with, when it still lies on a screen.
    window->setFrameAutosaveName("deck.main");
    placePrivateWindow(window, true);
    window->setBackgroundColor(DudodozoUIResources::chrome());
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    for (auto* panel : {&localResultsPanel}) {
        panel->canChangePrivateWindowFrame = [] { return true; };
    }

    // 4-5. The toolbar, shown as a strip above the window's content. Its items are made by the
    // window chrome, which gives it none yet.
    DudodozoUIResources::nativeToolbar = false;
    toolbar = std::make_shared<ui::Toolbar>("dudodozo.main.toolbar.grouped.v1");
    toolbar->displayMode = ui::Toolbar::DisplayMode::iconOnly;
    toolbar->sizeMode = ui::Toolbar::SizeMode::regular;
    toolbar->allowsUserCustomization = false;
    toolbar->autosavesConfiguration = false;
    toolbar->defaultItemIdentifiers = [] { return std::vector<std::string>{}; };
    toolbar->itemForIdentifier = [](const std::string&) { return nullptr; };
    toolbar->reloadItems();
    toolbar->view()->background = DudodozoUIResources::chrome();
    placeStatusItem();

    auto root = std::make_shared<ui::View>();
    window->setContentView(root);
    auto strip = laidOut(toolbar->view());
    mainContent_ = laidOut(std::make_shared<ui::View>());
    root->addSubview(strip);
    root->addSubview(mainContent_);
    ui::LayoutConstraint::activate({
        strip->topAnchor().constraint(root->topAnchor()),
        strip->leadingAnchor().constraint(root->leadingAnchor()),
        strip->trailingAnchor().constraint(root->trailingAnchor()),
        strip->heightAnchor().constraint(ui::Toolbar::height),
        mainContent_->topAnchor().constraint(strip->bottomAnchor()),
        mainContent_->leadingAnchor().constraint(root->leadingAnchor()),
        mainContent_->trailingAnchor().constraint(root->trailingAnchor()),
        mainContent_->bottomAnchor().constraint(root->bottomAnchor()),
    });
    auto& content = *mainContent_;

    // 6-7. The slide web view with its channels and scripts.
    web::WebViewConfiguration configuration;
    configuration.javaScriptCanOpenWindowsAutomatically = true;
    configuration.applicationNameForUserAgent = "DudodozoShell";
    auto page = windowServices.webEngine->createWebView(configuration);
    for (const auto& name : pageChannels(mac)) {
        // The page bridge's handlers arrive with it; until then a message is only noted.
        page->addMessageHandler(name, web::ContentWorld::page(), [name](const web::ScriptMessage&) {
            platform::log::write("corvantis page message not handled yet: " + name);
        });
    }
    const bool dark = ui::Application::shared().effectiveAppearance() == ui::Appearance::dark();
    page->addUserScript({uiBootstrapScript(clickAdvanceEnabled, dark, profile),
                         web::ContentWorld::page(), true, true});
    auto pageView = windowServices.hostWebView ? windowServices.hostWebView(page)
                                               : std::make_shared<ui::View>();
    webView = std::make_shared<DudodozoInteractionWebView>(page, pageView);
    webView->permitsDeckClickThrough = [weak] {
        auto self = weak.lock();
        if (!self || !self->webView || self->webView->view()->isHidden()) return false;
        const auto& active = self->deckContextAuthority.active;
        return active && self->deckContextAuthority.ownsActive(*active);
    };
    webView->slideMagnification = [weak](double magnification, ui::Point point) {
        auto self = weak.lock();
        if (!self || !self->webView) return;
        const auto& active = self->deckContextAuthority.active;
        if (!active || !self->deckContextAuthority.ownsActive(*active)) return;
        self->webView->page().callAsyncJavaScript(
            "return window.__deckMainWorkspace && window.__deckMainWorkspace.zoomBy(factor,x,y);",
            {{"factor", std::max(magnification + 1, 0.1)}, {"x", point.x}, {"y", point.y}},
            web::ContentWorld::page(), [](auto) {});
    };

    // 8-9. The status line and the notice.
    msg = laidOut(ui::TextField::wrappingLabelWithString<DudodozoHintTextField>(""));
    msg->setAlignment(ui::TextAlignment::center);
    msg->setFont(ui::Font::systemFont(13));
    msg->setTextColor(DudodozoUIResources::muted());
    msg->setHidden(true);
    // The one label brief messages show in, made once.
    if (!transientNotice) {
        transientNotice = AppDelegateDisplay::makeTransientNotice<DudodozoHintTextField>();
    }
    transientNotice->setTranslatesAutoresizingMaskIntoConstraints(false);

    // 10. The Edit button is made by the toolbar's chrome; there is none to dim yet.
    // 11-13. The panes.
    filmstripContainer = laidOut(std::make_shared<ui::VisualEffectView>());
    mainChromeEdgeBand = laidOut(std::make_shared<ui::View>());
    feedbackStrip = laidOut(std::make_shared<DudodozoFeedbackStripView>());
    feedbackStrip->setAccessibilityRole(ui::AccessibilityRole::none);
    marksColumn = laidOut(std::make_shared<ui::View>());
    marksColumn->setAccessibilityRole(ui::AccessibilityRole::none);
    aiLoopColumn = laidOut(std::make_shared<DudodozoAILoopColumnView>(DudodozoAILoop::name));
    pageView->setTranslatesAutoresizingMaskIntoConstraints(false);
    for (const auto& view : std::vector<shell::ViewRef>{feedbackStrip, marksColumn,
                                                        filmstripContainer, mainChromeEdgeBand,
                                                        pageView, aiLoopColumn, msg,
                                                        transientNotice}) {
        content.addSubview(view);
    }
    filmstripWidthConstraint =
        filmstripContainer->widthAnchor().constraint(DudodozoUIResources::filmstripOpenWidth);
    mainChromeEdgeHeight = mainChromeEdgeBand->heightAnchor().constraint(kEdgeBandHeight);
    feedbackStripHeight = feedbackStrip->heightAnchor().constraint(0.0);
    feedbackStripTop = feedbackStrip->topAnchor().constraint(content.topAnchor());
    marksColumnWidth = marksColumn->widthAnchor().constraint(0.0);
    aiLoopColumnWidth = aiLoopColumn->widthAnchor().constraint(0.0);

    // 14-15. The AI column's wiring: its geometry and chats arrive with it.
    aiLoopColumn->feedbackShare = layoutPreferences.aiLoopFeedbackShare;
    aiLoopColumn->onResizeBegan = [weak] {
        if (auto self = weak.lock()) self->aiLoopDragStart = self->aiLoopColumnWidth->constant();
    };
    aiLoopColumn->onSplitBegan = [weak] {
        if (auto self = weak.lock()) self->aiLoopSplitStart = self->aiLoopColumn->feedbackShare;
    };
    aiLoopColumn->onSplit = [weak](double share) {
        if (auto self = weak.lock()) self->aiLoopColumn->feedbackShare = share;
    };
    aiLoopChatHost = std::make_shared<DudodozoAILoopChatHost>();
    aiLoopChatRouter = std::make_shared<DudodozoAILoopChatRouter>();
    aiLoopChatRouter->host = aiLoopChatHost;

    // 16. The photo-story strip.
    photoStoryStripHost->setTranslatesAutoresizingMaskIntoConstraints(false);
    content.addSubview(photoStoryStripHost);
    photoStoryEmptyHeight = photoStoryStripHost->heightAnchor().constraint(0.0);
    ui::LayoutConstraint::activate({
        photoStoryStripHost->topAnchor().constraint(mainChromeEdgeBand->bottomAnchor()),
        photoStoryStripHost->leadingAnchor().constraint(marksColumn->trailingAnchor()),
        photoStoryStripHost->trailingAnchor().constraint(aiLoopColumn->leadingAnchor()),
        photoStoryEmptyHeight,
    });

    // 17. The layout.
    ui::LayoutConstraint::activate({
        feedbackStripTop,
        feedbackStrip->leadingAnchor().constraint(content.leadingAnchor()),
        feedbackStrip->trailingAnchor().constraint(content.trailingAnchor()),
        feedbackStripHeight,
        marksColumn->topAnchor().constraint(mainChromeEdgeBand->bottomAnchor()),
        marksColumn->leadingAnchor().constraint(filmstripContainer->trailingAnchor()),
        marksColumn->bottomAnchor().constraint(content.bottomAnchor()),
        marksColumnWidth,
        filmstripContainer->topAnchor().constraint(mainChromeEdgeBand->bottomAnchor()),
        filmstripContainer->leadingAnchor().constraint(content.leadingAnchor()),
        filmstripContainer->bottomAnchor().constraint(content.bottomAnchor()),
        filmstripWidthConstraint,
        mainChromeEdgeBand->topAnchor().constraint(feedbackStrip->bottomAnchor()),
        mainChromeEdgeBand->leadingAnchor().constraint(content.leadingAnchor()),
        mainChromeEdgeBand->trailingAnchor().constraint(content.trailingAnchor()),
        mainChromeEdgeHeight,
        pageView->topAnchor().constraint(photoStoryStripHost->bottomAnchor()),
        pageView->leadingAnchor().constraint(marksColumn->trailingAnchor()),
        pageView->trailingAnchor().constraint(aiLoopColumn->leadingAnchor()),
        pageView->bottomAnchor().constraint(content.bottomAnchor()),
        aiLoopColumn->topAnchor().constraint(mainChromeEdgeBand->bottomAnchor()),
        aiLoopColumn->trailingAnchor().constraint(content.trailingAnchor()),
        aiLoopColumn->bottomAnchor().constraint(content.bottomAnchor()),
        aiLoopColumnWidth,
        msg->centerXAnchor().constraint(pageView->centerXAnchor()),
        msg->centerYAnchor().constraint(pageView->centerYAnchor()),
        msg->widthAnchor().constraintLessThanOrEqual(pageView->widthAnchor(), -kMessageMargin),
        transientNotice->centerXAnchor().constraint(content.centerXAnchor()),
        transientNotice->bottomAnchor().constraint(content.bottomAnchor(), -22),
        transientNotice->widthAnchor().constraintLessThanOrEqual(content.widthAnchor(),
                                                                 -kMessageMargin),
        transientNotice->widthAnchor().constraintGreaterThanOrEqual(280),
        transientNotice->heightAnchor().constraintGreaterThanOrEqual(38),
    });

    // 18. The AI column follows the AI loop's setting (off until it is built).
    aiLoopOn = DudodozoAILoop::isOn();
    aiLoopColumn->setHidden(!aiLoopOn);

    // 19. The edge chevron that hides the toolbar.
    mainChromeEdgeButton = laidOut(std::make_shared<ui::Button>());
    mainChromeEdgeButton->setImage(ui::Image::systemSymbol("chevron.up", "Hide toolbar"));
    mainChromeEdgeButton->setBordered(false);
    mainChromeEdgeButton->contentTintColor = ui::Color::secondaryLabelColor();
    mainChromeEdgeButton->setAccessibilityLabel("Hide toolbar");
    mainChromeEdgeButton->setToolTip(
        "Hide toolbar. Use this top chevron to restore it; Alt-Tab hides or restores your "
        "previous Main layout.");
    mainChromeEdgeBand->setWantsLayer(true);
    mainChromeEdgeBand->layer().backgroundColor =
        DudodozoUIResources::brand().withAlphaComponent(0.08).cgColor();
    mainChromeEdgeBand->addSubview(mainChromeEdgeButton);
    ui::LayoutConstraint::activate({
        mainChromeEdgeButton->topAnchor().constraint(mainChromeEdgeBand->topAnchor()),
        mainChromeEdgeButton->bottomAnchor().constraint(mainChromeEdgeBand->bottomAnchor()),
        mainChromeEdgeButton->leadingAnchor().constraint(pageView->leadingAnchor()),
        mainChromeEdgeButton->trailingAnchor().constraint(pageView->trailingAnchor()),
    });

    // 20. The chapters button, hidden until the chrome shows it.
    chaptersAllButton = laidOut(std::make_shared<DudodozoChapterHeadsButton>());
    chaptersAllButton->setBordered(false);
    chaptersAllButton->setWantsLayer(true);
    chaptersAllButton->layer().cornerRadius = 4;
    chaptersAllButton->setHidden(true);
    mainChromeEdgeBand->addSubview(chaptersAllButton);
    ui::LayoutConstraint::activate({
        chaptersAllButton->centerYAnchor().constraint(mainChromeEdgeBand->centerYAnchor()),
        chaptersAllButton->leadingAnchor().constraint(filmstripContainer->leadingAnchor(), 8),
        chaptersAllButton->trailingAnchor().constraintLessThanOrEqual(
            filmstripContainer->trailingAnchor(), -4),
        chaptersAllButton->heightAnchor().constraint(14.0),
    });

    // 21. The welcome view, collapsed while hidden.
    welcomeView = laidOut(std::make_shared<DudodozoWelcomeView>());
    welcomeView->openRecent = [weak](const std::string& deck) {
        auto self = weak.lock();
        if (!self || self->quitting || !self->welcomeView || self->welcomeView->isHidden() ||
            self->current()) {
            return;
        }
        self->pendingSlug = deck;
    };
    welcomeView->importAcceptsHTML = [](const std::string&) { return false; };
    content.addSubview(welcomeView);
    welcomeShown_ = {welcomeView->leadingAnchor().constraint(content.leadingAnchor()),
                     welcomeView->trailingAnchor().constraint(content.trailingAnchor()),
                     welcomeView->topAnchor().constraint(content.topAnchor()),
                     welcomeView->bottomAnchor().constraint(content.bottomAnchor())};
    welcomeCollapsed_ = {welcomeView->leadingAnchor().constraint(content.leadingAnchor()),
                         welcomeView->topAnchor().constraint(content.topAnchor()),
                         welcomeView->widthAnchor().constraint(0.0),
                         welcomeView->heightAnchor().constraint(0.0)};
    ui::LayoutConstraint::activate(welcomeView->isHidden() ? welcomeCollapsed_ : welcomeShown_);
    welcomeView->hiddenChanged = [weak](bool hidden) {
        auto self = weak.lock();
        if (!self) return;
        ui::LayoutConstraint::deactivate(hidden ? self->welcomeShown_ : self->welcomeCollapsed_);
        ui::LayoutConstraint::activate(hidden ? self->welcomeCollapsed_ : self->welcomeShown_);
    };
}

void AppDelegate::showMainWindow() {
    if (!window) return;
    window->makeKeyAndOrderFront();
    launchUIReady = true;
}

}  // namespace dudodozo
