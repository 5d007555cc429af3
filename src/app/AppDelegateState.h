// The stored state of the application delegate, declared once so that every feature finds its
// fields here: the window, its chrome, the open deck and its session, history and git, quit,
// export and the launch (AppDelegateWindowState), then the AI, feedback and tool features
// (AppDelegateToolsState). AppDelegate derives from both; its reacting members are its own.
//
// Every field starts with its initial value and nothing else: constructing the state registers
// no observer, starts no timer and touches no file. Fields named ...Generation, ...Sequence,
// ...Ticket or ...AttemptID identify the asynchronous work that is current; a completion carrying
// another value is dropped. Fields whose feature is not built yet keep their initial value (their
// types say what is missing).
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/DudodozoAILoopColumnView.h"
#include "agents/DudodozoAgentShellTypes.h"
#include "app/DudodozoAppearanceChoice.h"
#include "app/chrome/DudodozoChromeTypes.h"
#include "app/kit/DudodozoKitTypes.h"
#include "app/kit/DudodozoUIResources.h"
#include "app/windows/DudodozoWelcomeView.h"
#include "app/windows/DudodozoWindowTypes.h"
#include "bridge/NativeMCPShellTypes.h"
#include "coordinator/fenced/CoordinatorUndoStep.h"
#include "coordinator/fenced/NativeQuitAdmissionGate.h"
#include "coordinator/historyhost/MacUnifiedHistoryR3Bridge.h"
#include "coordinator/historyhost/MacUnifiedHistoryR3Host.h"
#include "deckservice/history/DeckHistoryInterfaceTypes.h"
#include "deckservice/opening/DudodozoOpeningView.h"
#include "deckservice/page/DudodozoInteractionWebView.h"
#include "deckservice/protocol/DeckServiceAdmission.h"
#include "deckservice/selection/DeckSelectionGates.h"
#include "deckservice/server/PeriodicServerStatus.h"
#include "deckservice/server/ServerConnection.h"
#include "deckservice/server/ServerUnavailableDeckMenu.h"
#include "deckservice/server/StatusHealthDotView.h"
#include "exchange/NativeExportShellTypes.h"
#include "feedback/DudodozoFeedbackShellTypes.h"
#include "install/DudodozoUpdateInstallation.h"
#include "install/DudodozoUpdater.h"
#include "model/DeckContext.h"
#include "model/DeckRealmTicket.h"
#include "model/DudodozoNativeMCPSentFeedback.h"
#include "photostory/PhotoStoryShellTypes.h"
#include "platform/Bytes.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Popover.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/SplitView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/Window.h"
#include "store/deck/DeckSessionAuthority.h"
#include "store/deck/DeckSessionLease.h"
#include "store/deck/NativeDeckFileResolver.h"
#include "store/deck/NativeDeckRegistry.h"
#include "store/deck/NativeDeckWatcher.h"
#include "store/git/DeckGitAvailability.h"
#include "store/git/service/NativeDeckHistoryTransitionGate.h"
#include "webchat/WebLLMShellTypes.h"
#include "workflows/WorkflowShellTypes.h"

namespace dudodozo {



namespace shell {
namespace ui = platform::ui;
using Date = std::chrono::system_clock::time_point;
using UUID = std::string;
using URL = std::string;
using WindowRef = std::shared_ptr<ui::Window>;
using WeakWindow = std::weak_ptr<ui::Window>;
using ButtonRef = std::shared_ptr<ui::Button>;
using FieldRef = std::shared_ptr<ui::TextField>;
using ViewRef = std::shared_ptr<ui::View>;
using Constraint = ui::ConstraintRef;
using MenuRef = std::shared_ptr<ui::Menu>;
using WeakMenuItem = std::weak_ptr<ui::MenuItem>;
using PanelRef = std::shared_ptr<ui::Panel>;
using PopoverRef = std::shared_ptr<ui::Popover>;
using TimerRef = std::shared_ptr<platform::Timer>;
// A scheduled piece of work that can be cancelled (a dispatch work item).
using WorkItem = std::shared_ptr<platform::Timer>;
// A registration that lasts as long as it is held (an observation, an observer token).
}  // namespace shell

// A registration (a key-value observation, a notification observer, an event monitor) that ends
// when the token is released.
struct ObservationToken {
    std::function<void()> cancel;
    ~ObservationToken() {
        if (cancel) cancel();
    }
};

namespace shell {
using Observation = std::shared_ptr<ObservationToken>;
}  // namespace shell

// An optional record of (context, realm, documentID, sequence): a page document version.
struct CombinedRecoveryVersion {
    DeckContext context;
    DeckRealmTicket realm;
    std::string documentID;
    std::int64_t sequence = 0;
};

// The "combined" quit attempt under way.
struct CombinedQuitAttempt {
    enum class Phase { preparing, scanning, deciding, stopping, rearming, recovery, departing };
    struct FeedbackClaim {
        std::string modelIdentity;
        std::string text;
        std::string status;
        std::optional<std::int64_t> generation;
        bool needsAttention = false;
    };
    std::int64_t generation = 0;
    std::optional<DeckContext> context;
    std::optional<DeckRealmTicket> realm;
    std::optional<std::string> documentID;
    std::optional<std::string> kitRoot;
    std::optional<ServerProcessIdentity> identity;
    bool child = false;  // whether a deck-server child was owned when the attempt began
    std::map<std::string, DudodozoFeedbackModel> models;
    bool launchAbort = false;
    Phase phase = Phase::preparing;
    bool pageRequested = false, pageSafe = false, stopInitiated = false,
         childExitObserved = false, documentInterference = false, answered = false;
    std::optional<std::string> stopNonce, stopTicket, recoveryCopyNonce;
    std::optional<std::map<std::string, FeedbackClaim>> lossConsent, exitClaims;
    struct FeedbackState {
        bool hidden = false;
        bool editable = false;
    };
    std::optional<FeedbackState> feedbackState;
    std::string recoveryDetail;
};

// The profile launch flags a launch was started with.
struct DudodozoProfileLaunchRequest {
    std::string requestedDeck;
    std::string receiptPath;
    bool operator==(const DudodozoProfileLaunchRequest&) const = default;
};

struct AppDelegateWindowState {
    using Date = shell::Date;
    using UUID = shell::UUID;

    // ---- Main window, its web views and the no-deck page ----
    shell::WindowRef window;
    std::shared_ptr<DudodozoInteractionWebView> webView;
    std::shared_ptr<DudodozoWelcomeView> welcomeView;
    std::shared_ptr<platform::web::WebView> noDeckHelp;
    std::set<platform::web::NavigationID> retiredBlankNavigations;
    std::vector<shell::WindowRef> popups;
    shell::FieldRef msg;
    shell::FieldRef transientNotice;
    std::int64_t transientNoticeGeneration = 0;
    shell::FieldRef presenterTransientNotice;
    shell::WeakWindow presenterTransientNoticeHost;
    std::int64_t presenterTransientNoticeGeneration = 0;
    std::int64_t messageSurfaceGeneration = 0;
    std::optional<std::vector<std::string>> briefMessageCapture;
    struct NativeOpening {
        DeckContext context;
        std::shared_ptr<DudodozoOpeningView> view;
        std::shared_ptr<DudodozoFeedbackPreviewRenderer> renderer;
        bool previewRequested = false;
    };
    std::optional<NativeOpening> nativeOpening;
    std::vector<std::string> deckFault;
    int nativeMenuTrackingCount = 0;
    shell::Observation elementFullscreenObservation;
    bool elementFullscreenReported = false;
    shell::Observation appAppearanceObservation;
    bool filmstripFieldActive = false;
    bool pageTextFieldFocused = false;
    bool launchUIReady = false;

    // ---- Toolbars and chrome controls ----
    std::shared_ptr<platform::ui::Toolbar> toolbar;
    std::shared_ptr<platform::ui::Toolbar> presenterToolbar;
    std::map<std::string, std::shared_ptr<platform::ui::ToolbarItem>> toolbarItems;
    std::map<std::string, std::shared_ptr<platform::ui::ToolbarItem>> presenterToolbarItems;
    std::shared_ptr<platform::ui::PopUpButton> deckPopup;
    std::shared_ptr<platform::ui::PopUpButton> presenterDeckPopup;
    std::map<DudodozoAppearanceChoice, shell::ButtonRef> themeButtons;
    std::map<DudodozoAppearanceChoice, shell::ButtonRef> presenterThemeButtons;
    std::vector<shell::ButtonRef> experienceButtons;
    shell::ButtonRef settingsButton, presenterSettingsButton;
    shell::ButtonRef editButton, presenterEditButton;
    shell::ButtonRef gridButton, presenterGridButton;
    shell::ButtonRef presenterViewButton;
    shell::ButtonRef clickAdvanceButton;
    std::shared_ptr<DudodozoToolbarCapsuleView> clickAdvanceCapsule;
    shell::ButtonRef undoButton, redoButton, presenterUndoButton, presenterRedoButton;
    shell::ButtonRef historyBusyButton;
    shell::WeakMenuItem undoMenuItem, redoMenuItem;
    std::shared_ptr<platform::ui::PopUpButton> notesLanguagePopup;
    std::vector<std::string> notesLanguageCodes;
    std::optional<std::string> notesLanguageShown;
    std::weak_ptr<platform::ui::Button> settingsNotesCycleButton;
    shell::FieldRef positionField;
    shell::FieldRef saveStateField, presenterSaveStateField;
    shell::ButtonRef versionsButton, presenterVersionsButton;
    shell::ButtonRef helpButton, presenterHelpButton;
    shell::ButtonRef filmstripButton, presenterFilmstripButton;
    shell::ButtonRef mainNotesButton, presenterNotesButton;
    shell::ButtonRef audienceButton, presenterAudienceButton;
    shell::ButtonRef annotationsButton, presenterAnnotationsButton;
    shell::WeakMenuItem annotationsMenuItem;
    shell::ButtonRef presenterHighlighterButton;
    shell::ButtonRef styleButton;
    std::vector<std::weak_ptr<platform::ui::Menu>> styleMenus;
    shell::ButtonRef mainChromeEdgeButton;
    shell::ViewRef mainChromeEdgeBand;
    shell::Constraint mainChromeEdgeHeight;
    std::shared_ptr<DudodozoChapterHeadsButton> chaptersAllButton;
    int chaptersAllCount = 0;
    bool chaptersAllStacked = false;
    std::string chaptersAllState = "all";
    std::optional<bool> mainChromeFilmstripOverride;
    bool mainChromeTogglePending = false;
    std::int64_t mainChromeIntentGeneration = 0;

    // ---- Presenter, audience and private windows ----
    shell::WindowRef presenterWindow;
    std::shared_ptr<DudodozoInteractionWebView> presenterWebView;
    std::vector<shell::Constraint> presenterChromeCS;
    bool presenterCloseInFlight = false;
    bool presenterCloseApproved = false;
    bool mainCloseAfterPresenter = false;
    bool presenterTimerPausedForFeedback = false;
    shell::WindowRef audienceWindow;
    std::shared_ptr<DudodozoAudienceView> audienceView;
    std::int64_t audienceUpdateGeneration = 0;
    std::optional<std::uint32_t> audienceDisplayID;
    std::optional<std::uint32_t> audienceAllocatedDisplayID;
    std::optional<std::uint32_t> automaticAudienceDisplayID;
    bool audienceFullscreenTransition = false;
    std::string audienceLastHTML;
    bool audienceWantsFullscreen = true;
    bool audienceHasShown = false;
    int audienceFocusDiagnosticCount = 0;
    std::int64_t audienceFocusSequence = 0;
    std::int64_t audienceFocusInputGeneration = 0;
    std::map<std::uint32_t, platform::ui::Rect> audienceFocusScreenLayout;
    // Where keyboard focus was before the audience window took the screen.
    struct AudienceFocusOrigin {
        shell::WeakWindow window;
    };
    std::optional<AudienceFocusOrigin> audienceFocusOrigin;
    // The pending audience focus command.
    struct AudienceFocusIntent {
        std::int64_t sequence = 0;
    };
    std::optional<AudienceFocusIntent> audienceFocusIntent;
    shell::WeakWindow audienceFocusEffectHost;
    DudodozoAudienceReloadNotice audienceReloadNotice;
    DudodozoAudienceDisplayActivity audienceDisplayActivity;
    std::vector<shell::WeakWindow> privateWindows;
    std::vector<std::pair<shell::WeakWindow, int>> privateFullscreenTransitions;
    bool placingPrivateWindows = false;
    bool placingAudienceWindow = false;
    bool photoPresentationWasOpen = false;
    struct MainPresentationSaved {
        bool feedback = false;
        bool changes = false;
        std::vector<shell::WindowRef> chats;
    };
    std::optional<MainPresentationSaved> mainPresentationSaved;

    // ---- Filmstrip, thumbnails and slide clipboard ----
    std::shared_ptr<platform::ui::VisualEffectView> filmstripContainer;
    std::shared_ptr<platform::ui::ScrollView> filmstripScrollView;
    // The filmstrip's collection of thumbnails (a plain view until collection views exist).
    shell::ViewRef filmstripCollection;
    std::optional<double> filmstripLayout;  // the flow layout's item width, once laid out
    std::shared_ptr<DudodozoFilmstripDOMController> filmstripDOMController;
    shell::ButtonRef filmstripEdgeButton;
    shell::ViewRef filmstripRailTint;
    std::shared_ptr<DudodozoFilmstripResizeHandle> filmstripResizeHandle;
    shell::Constraint filmstripWidthConstraint;
    double filmstripRequestedWidth = DudodozoUIResources::filmstripOpenWidth;
    std::optional<std::int64_t> filmstripPopupPendingGeneration;
    std::optional<Date> filmstripPopupPendingExpiry;
    bool filmstripPreferredOpen = false;
    bool filmstripCompactOpen = false;
    bool filmstripShowsThumbnails = false;
    bool mainGridIsOpen = false;
    bool clickAdvanceEnabled = false;
    std::vector<DudodozoSlideMetadata> filmstripSlides;
    std::map<std::string, std::string> filmstripTemplates;
    std::string filmstripStructuralSignature;
    std::optional<std::string> filmstripLastCurrentID;
    std::int64_t filmstripGeneration = 0;
    shell::WorkItem metadataRefreshWork;
    std::int64_t metadataRefreshSequence = 0;
    std::string thumbnailPasteboardType = "app.dudodozo.slide-selection";
    struct ThumbnailDragTicket {
        std::string id;
        std::vector<std::string> ids, order;
        std::int64_t generation = 0;
        DeckContext context;
        DeckRealmTicket realm;
    };
    std::optional<ThumbnailDragTicket> thumbnailDragTicket;
    struct ThumbnailPressTicket {
        std::string id;
        std::vector<std::string> order;
        std::int64_t generation = 0;
        DeckContext context;
        DeckRealmTicket realm;
    };
    std::optional<ThumbnailPressTicket> thumbnailPressTicket;
    std::optional<std::pair<std::string, std::int64_t>> thumbnailDragSelects;
    std::vector<std::string> thumbnailSelectionIDs;
    bool thumbnailSelectionKnown = false;
    std::int64_t thumbnailIntentSequence = 0;
    int thumbnailIntentsPending = 0;
    bool slideClipboardInFlight = false;
    struct LastSlideCut {
        std::int64_t changeCount = 0;
        std::string deck;
    };
    std::optional<LastSlideCut> lastSlideCut;
    std::optional<DudodozoSlideDrag::Ticket> slideDragOut;
    struct SlideDragOffer {
        DudodozoSlideDrag::Ticket ticket;
        std::string deck;
        bool copying = false;
    };
    std::map<std::string, SlideDragOffer> slideDragOffers;
    std::optional<std::string> slideDragAsked;
    std::map<std::string, bool> slideDragArrived;
    struct SlideDragIn {
        DudodozoSlideDrag::Ticket ticket;
        std::string anchor;
        bool atStart = false;
        std::string surface;
        DeckContext context;
        shell::WorkItem timeout;
    };
    std::optional<SlideDragIn> slideDragIn;
    struct SlideDragArmed {
        std::vector<std::string> ids;
        std::string surface;
    };
    std::optional<SlideDragArmed> slideDragArmed;
    struct SlideDropAnchor {
        std::string ticket;
        std::optional<std::string> after;
        bool atStart = false;
        std::optional<std::string> surface;
    };
    std::optional<SlideDropAnchor> slideDropAnchor;
    std::optional<std::pair<std::string, platform::ui::Point>> slideDropProbePoint;
    std::shared_ptr<DudodozoFeedbackPreviewRenderer> slidePictureRenderer;
    std::optional<std::int64_t> slideDragRefusalLogged;
    std::weak_ptr<DudodozoInteractionWebView> slideDragDownView;
    struct SlideDragThumbs {
        std::vector<std::string> ids;
        std::optional<std::string> lead;
        std::map<std::string, std::pair<std::shared_ptr<platform::ui::Image>, platform::ui::Rect>>
            items;
    };
    std::optional<SlideDragThumbs> slideDragThumbs;
    std::set<std::string> slideDragOutDeclined;

    // ---- Deck identity, server and selection (current is AppDelegate's own) ----
    std::vector<std::string> decks;
    std::map<std::string, std::string> deckTitles;
    std::optional<std::string> pendingSlug;
    std::optional<std::string> pendingOpenRootSHA256;
    std::optional<shell::URL> pendingDeckURL;
    std::int64_t pendingDeckIntentGeneration = 0;
    std::optional<NativeDeckRegistryEntry> pendingNativeAdoption;
    // The local deck server link and its connection ("combined" profile); the verified identity,
    // the selected toolkit root, the start-up tickets and respawns are the connection's.
    std::shared_ptr<Server> server;
    std::shared_ptr<ServerConnection> serverConnection;
    std::optional<CombinedRecoveryVersion> combinedRecoveryVersion;
    std::optional<CombinedRecoveryVersion> combinedRecoveryUncertainty;
    struct CombinedRecoveryDraft {
        CombinedRecoveryVersion version;
        platform::Json envelope;
    };
    std::optional<CombinedRecoveryDraft> combinedRecoveryDraft;
    DeckRecoveryGate deckRecoveryGate;
    DeckSelectionAttemptGate deckSelectionMemory;
    DeckContextAuthority deckContextAuthority;
    DeckRealmAuthority deckRealmAuthority;
    DeckRealmLoadGate deckRealmLoadGate;
    std::optional<platform::web::NavigationID> deckRealmNavigation;
    std::optional<std::int64_t> deckRealmAcceptedResponseGeneration;
    struct DeckRealmResponseRefusal {
        std::int64_t generation = 0;
        std::string code;
    };
    std::optional<DeckRealmResponseRefusal> deckRealmResponseRefusal;
    std::optional<std::int64_t> deckNavigationCancellationRetryEpoch;
    struct DeckNavigationRequest {
        platform::web::NavigationID navigation = 0;
        shell::URL url;
        std::int64_t epoch = 0;
    };
    std::optional<DeckNavigationRequest> deckNavigationRequest;
    struct RemoteDeckDocumentBinding {
        DeckContext context;
        shell::URL url;
    };
    std::optional<RemoteDeckDocumentBinding> remoteDeckDocumentBinding;
    // A connection recovery that has not been published yet: the unsaved work's description.
    struct UnpublishedConnectionRecovery {
        std::string detail;
    };
    std::optional<UnpublishedConnectionRecovery> unpublishedConnectionRecovery;
    std::optional<std::string> connectionRecoveryNotice;
    std::string connectionLostGuidance =
        "corvantis lost the connection to this deck.\n\nThis can happen if its background helper "
        "stops or restarts. To reconnect, open Choose Deck, choose Refresh Decks, then open your "
        "deck again.\n\nIf the problem returns, quit and reopen corvantis.";
    std::shared_ptr<NativeDeckRegistry> nativeRegistry;
    std::optional<NativeDeckRegistrySnapshot> nativeRegistrySnapshot;
    std::optional<DeckReleaseBinding> nativeReleaseBinding;
    std::optional<NativeDeckRegistryEntry> nativeSelectedEntry;
    std::optional<NativeDeckFileBinding> nativeFileBinding;
    std::shared_ptr<NativeDeckWatcher> nativePendingWatcher;
    std::shared_ptr<NativeDeckWatcher> nativeWatcher;
    std::optional<DeckContext> nativeWatcherReadoptionAfterBusy;
    std::shared_ptr<DeckSessionAuthority<DeckContext>> nativeSessionAuthority;
    std::shared_ptr<DeckServiceAdmission> nativeServiceAdmission;
    bool nativeLifecycleRecoveryInFlight = false;
    bool nativeLifecycleOperationInFlight = false;
    bool nativeRuntimeRefreshInFlight = false;
    std::optional<UUID> nativeFileCacheRefreshID;
    struct NativeFileCacheLoadedRoots {
        const void* view = nullptr;  // identity of the web view, never dereferenced
        std::set<std::string> roots;
    };
    std::optional<NativeFileCacheLoadedRoots> nativeFileCacheLoadedRoots;
    std::optional<std::string> feedbackProjectionRecoveryID;
    bool pairInstallRefusalShown = false;
    bool kitInstallFailed = false;
    std::shared_ptr<DudodozoWebResourcesLine> webResourcesLine;
    std::optional<DeckContext> webResourcesLineContext;
    struct OpenTimingFlush {
        std::int64_t attemptID = 0;
        DeckOpenTiming::Span span;
    };
    std::optional<OpenTimingFlush> openTimingFlush;
    std::optional<UUID> selectionRefusalFactsTicket;
    std::optional<UUID> selectionRetryTicket;
    std::optional<UUID> transitionRecoveryTicket;
    std::optional<std::int64_t> selectionDrawingsRetryUnavailable;
    std::optional<std::int64_t> selectionRefusalCaretReturned;
    std::optional<std::int64_t> anywayFlushAttemptID;
    std::optional<UUID> anywayFlushTimer;
    struct AnywayCopyCheck {
        std::int64_t attemptID = 0;
        std::string copyPath;
    };
    std::optional<AnywayCopyCheck> anywayCopyCheck;
    std::weak_ptr<DeckSessionLease> pendingSelectionLease;
    std::optional<std::int64_t> nativeSelectionPageRearmAttemptID;
    struct OpenChangeFolder {
        std::string path;
        bool operator==(const OpenChangeFolder&) const = default;
    };
    struct OpenChangeWait {
        std::int64_t attemptID = 0;
        OpenChangeFolder folder;
    };
    std::optional<OpenChangeWait> openChangeWait;
    std::shared_ptr<platform::ui::Alert> openChangeSheet;
    std::optional<std::pair<std::int64_t, OpenChangeFolder>> openChangeChecked;
    std::optional<std::pair<DeckContext, std::map<std::string, std::vector<std::string>>>>
        stagedSlideMove;
    struct FeedbackFocusReturn {
        std::int64_t attemptID = 0;
        std::string slug;
        std::string root;
    };
    std::optional<FeedbackFocusReturn> feedbackFocusReturn;
    std::optional<std::int64_t> feedbackFocusRealm;
    DeckCompletionFocusGate deckCompletionFocus;
    shell::WeakWindow deckCompletionFocusWindow;
    std::weak_ptr<platform::ui::Responder> deckCompletionFocusResponder;
    bool deckCompletionFocusMainFallback = false;
    std::set<std::string> readOnlyDeckRoots;
    bool deckVolumeAlertOpen = false;
    std::map<std::string, Date> deckVolumeAlertQuietUntil;
    DudodozoWelcomePictures welcomePictures;
    std::vector<NativeDeckRegistryEntry> welcomeThumbnailQueue;
    bool welcomeThumbnailBusy = false;
    std::shared_ptr<DudodozoFeedbackPreviewRenderer> welcomeThumbnailRenderer;
    std::set<std::string> notesRepairedDecks;
    std::function<void()> notesLanguagesRefill;

    // ---- Undo, recent history and past versions ----
    DudodozoUndoLedger undoLedger;
    struct PrivateMarksHistory {
        DeckContext context;
        bool undo = false;
        bool redo = false;
    };
    std::optional<PrivateMarksHistory> privateMarksHistory;
    struct PrivateMarksStepTitles {
        std::string undo, redo;
    };
    PrivateMarksStepTitles privateMarksStepTitles;
    struct PrivateMarksSteps {
        std::string slide, undoID, redoID;
        bool busy = false;
    };
    PrivateMarksSteps privateMarksSteps;
    bool marksHistoryCommandInFlight = false;
    std::vector<bool> heldUndoPresses;
    bool heldUndoDrainQueued = false;
    std::map<std::string, CoordinatorUndoStep> deckUndoSteps;
    std::map<std::string, std::string> deckUndoStepAIs;
    bool undoInFlight = false;
    bool recentHistoryCommandAwaitingResult = false;
    std::vector<NativeDeckHistoryDirection> queuedRecentHistoryDirections;
    bool undoHealthReady = false;
    std::optional<std::string> undoHealthAlertedRealm;
    bool undoHealthAlertOpen = false;
    bool recentHistoryCanUndo = false;
    bool recentHistoryCanRedo = false;
    bool recentHistoryProvisionalCanUndo = false;
    bool recentHistoryProvisionalCanRedo = false;
    bool recentHistoryBusy = false;
    std::string recentHistoryRevisionID;
    std::optional<std::string> recentHistoryUndoTopEntryID;
    std::optional<std::string> recentHistoryRedoTopEntryID;
    std::string recentHistoryStatus = "disabled";
    bool recentHistoryCapabilityRefreshInFlight = false;
    struct RecentHistoryEntryExpectation {
        std::string entryID;
        std::function<void()> notLast;
    };
    std::optional<RecentHistoryEntryExpectation> recentHistoryEntryExpectation;
    std::vector<std::string> redoStack;
    std::optional<std::string> undoCursorHash;
    std::optional<std::string> undoExpectedHead;
    std::shared_ptr<NativeDeckHistoryTransitionGate> nativeHistoryTransition;
    // Progress leases of writer projections in flight, by key.
    std::map<std::string, std::int64_t> writerProjectionProgressLeases;
    // Created on first use (the history host and its page bridge of this window).
    std::shared_ptr<MacUnifiedHistoryR3Host> macUnifiedHistoryR3Host;
    std::shared_ptr<MacUnifiedHistoryR3Bridge> macUnifiedHistoryR3Bridge;
    std::int64_t webHistoryGeneration = 0;
    std::optional<std::int64_t> webHistoryPendingGeneration;
    std::optional<std::int64_t> webHistoryAwaitingReloadGeneration;
    bool outsideChangeInFlight = false;
    bool outsideChangeRecheckDue = false;
    std::map<std::string, int> outsideChangeRestarts;
    std::optional<std::string> outsideChangeCheckedRealm;
    // A change this copy made itself, so that it is not taken for an outside change.
    struct OwnDeckChange {
        std::string sourceSHA256;
        Date at{};
    };
    std::map<std::string, OwnDeckChange> ownChanges;
    std::optional<std::string> changesPictureDetail;
    std::string changesPicturesRevision;
    std::map<std::string, int> pastVersionTimes;
    shell::PanelRef laterVersionWindow;
    DudodozoGitVersionsPanel gitVersionsPanel;
    bool pastVersionsRecovering = false;
    std::shared_ptr<DudodozoFeedbackPreviewRenderer> versionPictureRenderer;
    std::int64_t versionPictureTicket = 0;
    std::optional<UUID> gitVersionsOpening;

    // ---- Deck state line and git ----
    std::string deckSaveStateLabel = "No deck";
    std::optional<DudodozoDeckStateAttention> deckSaveSnapshotAttention;
    std::optional<std::string> deckSaveStateSlideID;
    std::string deckSaveStateTip;
    std::string gitHistoryBadge = "Local";
    std::string gitHistoryTip = "Git check-ins: unavailable for this deck.";
    struct GitCommit {
        std::string hash;
        std::string subject;
    };
    struct GitState {
        bool git = false, repo = false, autoCheckIn = false, dirty = false;
        std::vector<GitCommit> commits;
        std::optional<bool> enabled;
        std::optional<bool> checkInDirty;
        std::optional<int> dudodozoUntracked;
        std::optional<bool> gitDetected;
        std::optional<std::string> refused;
        std::optional<bool> undoOnly;
        // Whether git records the deck: enabled when known, otherwise true.
        bool usesGit() const { return enabled.value_or(true); }
    };
    struct GitMenuState {
        DeckContext context;
        GitState state;
    };
    std::optional<GitMenuState> gitMenuState;
    std::int64_t gitMenuMutationGeneration = 0;
    std::optional<GitMenuMutationTicket> gitMenuMutationPending;
    shell::MenuRef gitMenuRef;
    std::weak_ptr<platform::ui::TextField> settingsGitHelp;
    shell::TimerRef gitAvailabilityTimer;
    bool gitSetupNoticeOpen = false;
    bool gitAdoptionDeferred = false;
    std::set<std::string> gitDefaultAdoptionTried;
    std::optional<GitMenuMutationTicket> gitStartTicket;
    std::set<std::string> dudodozoFilesRecordTried;

    // ---- Quit ----
    bool quitting = false;
    bool quitDecided = false;
    bool quitScanDone = false;
    std::int64_t quitGeneration = 0;
    std::optional<std::int64_t> nativeQuitAttemptGeneration;
    std::optional<std::int64_t> nativeQuitSaveConfirmedGeneration;
    std::optional<std::int64_t> nativeQuitGitStateReceivedGeneration;
    std::optional<CombinedQuitAttempt::FeedbackState> nativeQuitFeedbackState;
    std::optional<UUID> nativeQuitRecoveryTicket;
    std::shared_ptr<NativeQuitAdmissionGate> nativeQuitAdmission;
    std::optional<std::int64_t> nativeQuitRearmPendingGeneration;
    std::optional<CombinedQuitAttempt> combinedQuitAttempt;
    std::optional<Date> quitAfterGitStart;
    bool quitWaitReplyPending = false;
    std::optional<Date> quitWaitAsked;
    bool quitChecksAfterWait = false;
    std::optional<Date> quitOverAIWorkAt;

    // ---- Export ----
    bool exportInFlight = false;
    std::shared_ptr<NativeExportSession> nativeExportSession;
    std::optional<NativeExportRoute> nativeExportRoute;
    std::optional<NativeExportRouteTicket> exportProgressTicket;
    shell::WindowRef exportProgressSheet;
    shell::WeakWindow exportProgressParent;
    shell::FieldRef exportProgressStatus, exportProgressDetail;
    shell::ViewRef exportProgressIndicator;
    struct ExportWebResourcesNote {
        NativeExportRouteTicket ticket;
        bool asks = false;
        bool webKit = false;
    };
    std::optional<ExportWebResourcesNote> exportWebResourcesNote;
    std::optional<std::string> nativeExportPageDrainTicketID;
    bool nativeExportPageDrainConfirmed = false;

    // ---- Launch, updater, status item and measured launches ----
    std::optional<DudodozoProfileLaunchRequest> profileLaunchRequest;
    bool profileLoadReceiptWritten = false;
    int profileLoadProofAttempts = 0;
    std::map<std::string, int> profileD5EventCounts;
    std::int64_t profileD5Pulse = 0;
    bool profileD5CounterOverflow = false;
    std::int64_t profileD5CaptureOrdinal = 0;
    std::optional<std::int64_t> profileD5PendingCapture;
    std::optional<DudodozoUpdateInstallation> updaterInstallation;
    std::shared_ptr<DudodozoUpdater> installedUpdater;
    bool updateStartupComplete = false;
    bool updateStartupInFlight = false;
    bool olderMaplendInstallKept = false;
    int updateStartupWaitRetries = 0;
    std::shared_ptr<DudodozoUpdateRecoveryWindow> updateRecoveryWindow;
    std::shared_ptr<platform::ui::MenuItem> updateStatusMenuItem;
    std::shared_ptr<platform::ui::MenuItem> automaticUpdateChecksMenuItem;
    // The status item. The desktop has no tray to host it: it is a button at the trailing end of
    // the main window's toolbar strip, whose click opens the status menu (its first, disabled
    // item, tag 9, is the status line). The connection owns the five-second poll.
    shell::ButtonRef statusItem;
    std::shared_ptr<platform::ui::Menu> statusMenu;
    std::shared_ptr<StatusHealthDotView> statusHealthDot;
    // "combined" only: made once, stopped when the application terminates.
    std::unique_ptr<PeriodicStatusSleepObservation> periodicStatusSleepObservation;
    // The center the sleep observation listens on; none means the workspace's own.
    platform::workspace::NotificationCenter* workspaceNotificationCenter = nullptr;
};

}  // namespace dudodozo
