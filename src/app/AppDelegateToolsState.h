// The second half of the application delegate's stored state: the plug-in bridge and Claude
// connection, agents and their local results, the feedback panel, strip and changes list,
// feedback sending and replies, the AI column and chats, the AI menu, workspace, set-up and
// councils, web chats, house styles, Work on Files and the photo story. AppDelegateState.h
// says how these fields start and live.
//
// Main thread only.
#pragma once

#include "app/AppDelegateState.h"

namespace dudodozo {

struct AppDelegateToolsState {
    using Date = shell::Date;
    using UUID = shell::UUID;

    // Width of the marks area in the presenter window, in points.
    static constexpr double presenterMarksWidth = 140;
    // Seconds after a chat's send time during which its return is held for feedback.
    static inline double chatFeedbackReturnLimit = 15;

    // ---- Plug-in bridge and Claude connection ----
    std::shared_ptr<NativeMCPReadController> nativeMCPReadController;
    std::shared_ptr<NativeMCPAppConnection> nativeMCPAppConnection;
    std::shared_ptr<NativeMCPClaudeConnection> nativeMCPClaudeConnection;
    NativeMCPInstanceDirectory::ClaudeReadOwnerSlot nativeMCPClaudeOwners;
    std::optional<NativeMCPFileLiveness::Directory> nativeMCPReadDirectory;
    std::optional<NativeMCPSelectedContext::Runtime> nativeMCPSelectedRuntime;
    bool nativeClaudePreparationPending = false;
    UUID nativeClaudePreparationGeneration;  // a fresh identifier, set by AppDelegate::create
    std::optional<shell::URL> nativeClaudeTerminalCommand;
    std::optional<shell::URL> nativeClaudeWorkspace;
    bool nativeClaudeTerminalOpened = false;
    std::optional<platform::Bytes> nativeClaudePluginPointer;
    enum class NativeClaudeHostKind { codeTab, terminal };
    NativeClaudeHostKind nativeClaudeHostKind = NativeClaudeHostKind::codeTab;
    std::map<std::string, DudodozoNativeMCPSendTarget> nativeMCPSendTargets;
    std::map<UUID, DudodozoNativeMCPSendOrigin> nativeMCPSendOrigins;
    std::map<UUID, NativeMCPFileLiveness::SendLifetime> nativeMCPSendLifetimes;
    std::map<std::string, DudodozoNativeMCPSentFeedback::Sent> nativeMCPSentOffers;
    shell::Observation nativeMCPSleepObservation;
    struct WholeDeckShare {
        DudodozoNativeMCPSentFeedback::Sent sent;
        NativeMCPFileLiveness::SendLifetime lifetime;
    };
    std::map<std::string, WholeDeckShare> wholeDeckShares;
    std::set<std::string> wholeDeckStopping;
    std::map<std::string, std::function<std::optional<DudodozoNativeMCPEditRound>()>>
        nativeMCPEditRoundsByScope;
    std::weak_ptr<platform::ui::TextField> claudeConnectStep3;
    bool claudePluginArrivalChecked = false;

    // ---- Agents, settings and local results ----
    DudodozoAgentStore agentStore;
    std::shared_ptr<DudodozoAgentsDialog> agentSettingsDialog;
    std::function<void()> settingsGitChoiceRetirement;
    std::int64_t settingsRequestSequence = 0;
    bool settingsRequestPending = false;
    bool aiSettingsOpensAtPrivacy = false;
    std::optional<UUID> toolbarAgentSelection;
    std::int64_t agentPromptRequestGeneration = 0;
    std::optional<DudodozoAgentHandoffNotice> pendingAgentHandoffNotice;
    shell::WeakMenuItem agentPromptMenuItem;
    DudodozoNewDeckDraftStore newDeckDraftStore;
    std::shared_ptr<DudodozoAttachmentImportOperation> newDeckAttachmentImport;
    bool attachmentCleanupPending = false;
    std::set<std::string> newDeckDraftsSeen;
    std::map<std::string, int> newDeckDraftTries;
    std::map<std::string, Date> newDeckDraftTriedAt;
    shell::TimerRef localResultsTimer;
    bool localResultsInFlight = false;
    std::optional<std::string> localResultsPath;
    std::vector<DudodozoAgentRoundObservation> localResults;
    std::optional<std::string> localResultsIssue;
    std::optional<Date> localResultsObservedAt;
    DudodozoAgentResultSeenStore localResultsSeen;
    DudodozoAgentResultsPanel localResultsPanel;
    std::vector<DudodozoFeedbackItemTick> localItemsAISaysDone;
    std::vector<DudodozoFeedbackItemTick> localItemsProbablyChanged;
    std::vector<DudodozoFeedbackItemTick> localItemsSentTo;
    std::vector<DudodozoFeedbackChange> localItemsChanges;
    std::map<std::string, AgentEditPort> agentEditPorts;
    std::map<std::string, std::string> agentMutationHistoryEntries;
    std::map<std::string, std::map<std::string, std::string>> agentMutationAfterTokens;

    // ---- Feedback panel, strip and changes list ----
    std::map<std::string, std::shared_ptr<DudodozoFeedbackModel>> feedbackModels;
    std::shared_ptr<DudodozoFeedbackPanel> feedbackPanel;
    std::weak_ptr<DudodozoFeedbackModel> feedbackPanelModel;
    std::shared_ptr<DudodozoFeedbackStripView> feedbackStrip;
    shell::Constraint feedbackStripHeight;
    shell::Constraint feedbackStripTop;
    double feedbackStripDragStart = 0;
    shell::ViewRef marksColumn;
    shell::Constraint marksColumnWidth;
    bool feedbackMarksWereEmpty = false;
    DudodozoLayoutPreferences layoutPreferences;  // its profile set by AppDelegate::create
    std::shared_ptr<DudodozoFeedbackStripView> presenterFeedbackStrip;
    shell::Constraint presenterFeedbackStripHeight;
    shell::ViewRef presenterMarksHost;
    std::optional<std::pair<platform::ui::Rect, platform::ui::Size>> presenterRefsRect;
    std::shared_ptr<DudodozoFeedbackPreviewRenderer> feedbackPreviewRenderer;
    std::int64_t feedbackPreviewTicket = 0;
    std::optional<DudodozoFeedbackPreviewSelection> feedbackPreviewSelection;
    std::weak_ptr<DudodozoFeedbackModel> feedbackPreviewModel;
    std::optional<std::pair<std::string, std::shared_ptr<platform::ui::Image>>>
        feedbackPreviewPainted;
    shell::ButtonRef feedbackButton, presenterFeedbackButton;
    shell::WindowRef feedbackDetachedWindow;
    std::optional<platform::ui::Rect> feedbackDetachedFrame;
    std::optional<platform::ui::Point> feedbackFloatingOrigin;
    bool feedbackVisible = false;
    bool feedbackToggleClosing = false;
    bool feedbackApplicationActive = false;  // set by AppDelegate::create
    // The focus claim restored when the application becomes active again.
    struct FeedbackActivationFocusClaim {
        shell::WeakWindow window;
    };
    std::optional<FeedbackActivationFocusClaim> feedbackActivationFocus;
    std::shared_ptr<platform::ui::SplitView> feedbackPresenterSplit;
    int floatingPanelLowerings = 0;
    platform::Json marksUIState = platform::Json::object();
    std::optional<UUID> annotationGlobalsIntent;
    std::optional<bool> marksFeedbackOpenTold;
    shell::WorkItem feedbackBackupWork;
    std::optional<std::string> feedbackBackupDeck;
    std::map<std::string, std::int64_t> feedbackBackupGenerations;
    // Created on first use.
    std::shared_ptr<DudodozoFeedbackTabs> changesTabs;
    std::shared_ptr<DudodozoChangesListView> changesList;
    shell::WindowRef changesWindow;
    DudodozoChangesWindowDelegate changesWindowDelegate;
    bool changesActionInFlight = false;

    // ---- Feedback sending, replies and review ----
    std::map<std::string, std::vector<DudodozoFeedbackLanding>> feedbackLandings;
    std::map<std::string, bool> chatMarkWordDecks;
    std::set<std::string> chatMarkWordsSettling, chatMarkWordsAgain;
    std::map<std::string, std::set<std::string>> chatMarkWordsRestored;
    std::set<std::string> feedbackItemsSyncing, feedbackItemsAgain, feedbackItemsRetry;
    std::map<std::string, std::string> feedbackItemsTried;
    std::set<std::string> feedbackItemsIssuesShown;
    std::optional<std::string> feedbackAIAppInFront;
    std::set<std::string> roundsSentInChat, chatRoundsOnTheirWay;
    std::map<std::string, std::string> chatFeedbackSendLines;
    DudodozoWebReplyArrival::SendTimes feedbackSentAt{"dudodozo.feedback.sent-at"};
    // The last send per deck: round, door, time.
    struct FeedbackLastSend {
        std::string roundID;
        std::string door;
        Date at{};
    };
    std::map<std::string, FeedbackLastSend> feedbackLastSends;
    DudodozoFeedbackAddressStore feedbackAddressStore;
    struct FeedbackSendPush {
        std::optional<DudodozoFeedbackAddressDoor> addressee;
        DudodozoFeedbackAddress::Push push;
    };
    std::map<std::string, FeedbackSendPush> feedbackSendPushes;
    std::map<std::string, std::string> feedbackSendSeats;
    std::map<std::string, std::optional<std::string>> feedbackSendClickSeats;
    std::map<std::string, DudodozoSendFollowUp::Intent> feedbackSendIntents;
    std::map<std::string, std::string> feedbackEditTickets;
    // A round waiting to be handed to a chat.
    struct FeedbackChatHandoff {
        std::string roundID;
        std::string seat;
    };
    std::map<std::string, std::vector<FeedbackChatHandoff>> feedbackChatHandoffs;
    std::map<std::string, bool> feedbackCopyForAI;
    shell::PopoverRef copyForAIPopover;
    std::map<std::string, std::string> webSendNotes;
    std::set<std::string> aiNotesSendAll;
    struct ProgressShown {
        std::string deckPath, roundID;
        DudodozoSendProgress::Door door;
        DudodozoSendProgress::Card card;
    };
    std::optional<ProgressShown> progressShown;
    std::set<std::string> progressRepairChecks;
    std::map<std::string, DudodozoSendProgress::RoleRefusal> nativeRoleRefusals;
    std::map<std::string, std::pair<DudodozoSendProgress::RoleRefusal, Date>>
        wholeDeckRoleRefusals;
    std::set<std::string> webRepliesSeen;
    std::map<std::string, int> webRepliesTried;
    std::set<std::string> webRepliesAnnounced, webRepliesLanded;
    std::map<std::string, Date> webRepliesTriedAt;
    std::map<std::string, DudodozoCheckedReplies::Wait> webRepliesWaiting;
    std::set<std::string> webRepliesWaitedForTalk;
    DudodozoWebRepliesUndone webRepliesUndone;
    std::optional<std::pair<std::string, DudodozoWebReplyArrival::History>> webReplyLineHistory;
    // Tries of a held reply: count and start, end and since times.
    struct HeldReplyTries {
        int count = 0;
        std::optional<Date> start, end, since;
    };
    std::map<std::string, HeldReplyTries> heldReplyTries;
    std::set<std::string> webRepliesGaveUp;
    struct PendingMainReturn {
        DeckContext context;
        std::optional<std::string> slideID, notice;
        Date at{};
    };
    std::optional<PendingMainReturn> pendingMainReturnAfterReplyRelease;
    std::map<std::string, Date> feedbackReplyHoldRetriedAt;
    std::optional<std::string> deckHeldByReply;
    std::shared_ptr<DudodozoSecondOpinionButton> secondOpinionButton;
    shell::PopoverRef secondOpinionPopover;
    std::optional<std::pair<std::string, std::vector<DudodozoSecondOpinionArrival>>>
        secondOpinionSets;
    std::map<std::string, std::pair<DudodozoWebReviewArrival, DudodozoSecondOpinionArrival>>
        secondOpinionWebSets;
    std::set<std::string> secondOpinionPopped;
    std::optional<std::pair<std::string, std::set<std::string>>> secondOpinionHandled;
    std::optional<std::pair<std::string, std::map<std::string, std::vector<platform::Json>>>>
        reviewCallouts;
    std::set<std::string> reviewCalloutsOffered;
    std::optional<std::pair<std::string, std::map<std::string, std::vector<std::string>>>>
        reviewCalloutRemovals;
    std::set<std::string> reviewCalloutRemovalsAsked;
    std::vector<std::shared_ptr<DudodozoFeedbackPreviewRenderer>> roundPictureRenderers;
    shell::PanelRef picturePreviewWindow;
    std::optional<std::string> picturePreviewDeck;

    // ---- AI column and chat feedback ----
    bool aiLoopOn = false;
    bool aiLoopColumnMode = false;
    std::weak_ptr<platform::ui::Button> aiLoopButton;
    std::shared_ptr<DudodozoAILoopColumnView> aiLoopColumn;
    shell::Constraint aiLoopColumnWidth;
    double aiLoopDragStart = 0;
    double aiLoopSplitStart = 0;
    DudodozoAILoopStepBack aiLoopStepBack;
    std::int64_t aiLoopSurfaceIntent = 0;
    bool aiLoopChatHeldShown = false;
    std::weak_ptr<AgentPanelViewController> aiLoopChatFollowed;
    bool aiLoopRedocksChanges = false;
    std::shared_ptr<DudodozoAILoopChatHost> aiLoopChatHost;
    std::shared_ptr<DudodozoAILoopChatRouter> aiLoopChatRouter;
    std::optional<std::string> aiLoopChatDeck;
    bool aiLoopChatHosting = false;
    struct AILoopChatWanted {
        std::string deck;
        std::optional<std::string> agent;
        bool start = false;
        std::optional<std::string> prefill;
    };
    std::optional<AILoopChatWanted> aiLoopChatWanted;
    std::weak_ptr<AgentPanelViewController> chatFeedbackChat;
    std::weak_ptr<DudodozoFeedbackModel> chatFeedbackModel;
    std::shared_ptr<DudodozoFeedbackModel> chatCarryModel;
    std::optional<std::string> chatFeedbackLoaded;
    bool chatFeedbackPinned = false;
    std::vector<shell::URL> chatFeedbackImports;
    std::set<std::string> chatFeedbackImportFailed, chatFeedbackImportBaseline;
    std::optional<std::string> chatFeedbackOwner, chatFeedbackTargetSeen, chatFeedbackOwnedWords;
    bool chatFeedbackRecheck = false;
    std::optional<std::string> chatFeedbackSentWords;
    std::vector<std::pair<std::weak_ptr<AgentPanelViewController>, DudodozoChatFeedbackHold>>
        chatFeedbackHolds;
    std::optional<DudodozoChatFeedbackHold> chatFeedbackPendingHold;
    std::optional<std::string> chatFeedbackWaitingAsked;
    std::set<std::string> chatFeedbackLeftOut;
    std::weak_ptr<AgentPanelViewController> chatFeedbackDraftChat;
    struct ChatFeedbackReturnWait {
        std::shared_ptr<AgentPanelViewController> chat;
        Date since{};
        bool freed = false;
    };
    std::optional<ChatFeedbackReturnWait> chatFeedbackReturnWait;
    shell::WorkItem chatFeedbackReturnEnd;
    std::map<std::string, int> chatFeedbackMarks;

    // ---- AI menu, pill, workspace, set-up and councils ----
    shell::MenuRef aiMenuRef;
    std::vector<std::weak_ptr<platform::ui::Menu>> aiPillMenus;
    shell::PopoverRef aiRoutesPopover;
    shell::Observation aiRoutesCloseObserver;
    std::map<bool, std::string> aiPillSignature;
    std::optional<std::string> aiWorkspaceTracking;
    bool aiWorkspaceArranging = false;
    shell::WorkItem aiWorkspaceSave;
    std::vector<shell::Observation> aiWorkspaceObservers;
    shell::WeakWindow aiWorkspaceChat;
    std::vector<std::string> aiWorkspaceScreensSeen;
    std::optional<double> aiWorkspaceScreensChanged;
    bool aiWorkspaceSetUp = false;
    shell::PanelRef aiSessionSheet;
    struct WelcomeAIAdoption {
        DeckSelectionAttempt selection;
        std::optional<DeckContext> context;
        std::function<void(const DeckContext&)> add;
    };
    std::optional<WelcomeAIAdoption> welcomeAIAdoption;
    shell::PanelRef aiSetupPanel;
    shell::Observation aiSetupSignInObserver;
    bool aiSetupOpensLoop = false;
    struct AISetupThen {
        std::function<void()> done, notNow;
    };
    std::optional<AISetupThen> aiSetupThen;
    bool aiSetupDeclined = false;
    shell::PanelRef tutorialPanel;
    shell::Observation tutorialEscapeMonitor;
    std::map<std::string, std::string> askRoomSeatRounds;
    std::map<std::string, DudodozoAskAllReceipt> askRoomReceipts;
    struct AskRoomKept {
        std::string question;
        std::vector<std::string> notAsked;
    };
    std::map<std::string, AskRoomKept> askRoomKept;
    std::set<std::string> askRoomRunning;
    struct AIDoorAsked {
        Date at{};
        std::string line, session;
    };
    std::map<std::string, AIDoorAsked> aiDoorAsked;
    std::map<std::string, DudodozoAIDoorGo::Uncopied> aiDoorUncopied;
    DudodozoWebReplyArrival::SendTimes webTabRead{"dudodozo.webchat.tab-read-at"};
    std::map<std::string, std::function<void(bool)>> councilAnnotationPermits;
    struct CouncilAnnotationSave {
        DeckContext context;
        std::string slide;
        std::function<void(bool saved)> completion;
    };
    std::map<std::string, CouncilAnnotationSave> councilAnnotationSaves;
    std::set<std::string> councilReplayRequests;
    std::optional<std::string> councilReplayID;
    shell::ViewRef councilReplayCursor;

    // ---- Web chats ----
    std::shared_ptr<WebLLMController> webLLMController;
    struct WebLLMPendingCreation {
        UUID id;
        WebLLMDeckBinding binding;
        platform::Bytes proposal;
        std::function<void(bool created, const std::string& detail)> done;
    };
    std::optional<WebLLMPendingCreation> webLLMPendingCreation;
    struct DriveSignIn {
        std::string deck;
        std::string agent;
        DudodozoGoogleDrive::Activity attempt;
    };
    std::optional<DriveSignIn> driveSignIn;
    std::optional<NativeWebLLMEnrollmentHostCapture> pendingNativeEnrollmentCapture;
    // The web-chat command context in flight, its page admission answers and enrollment memory.
    struct NativeWebLLMCommandContext {
        std::string commandID;
        DeckContext context;
    };
    std::optional<NativeWebLLMCommandContext> pendingNativeWebLLMCommandContext;
    std::optional<NativeWebLLMCommandContext> nativeWebLLMReviewConsentOwner;
    struct NativeWebLLMPageAdmissionReturn {
        std::string commandID;
        bool started = true;
    };
    std::optional<NativeWebLLMPageAdmissionReturn> pendingNativeWebLLMPageAdmissionReturn;
    std::optional<NativeWebLLMPageAdmissionReturn>
        pendingNativeWebLLMNotStartedPageAdmissionReturn;
    std::function<void(bool)> nativeWebLLMActivatedMemory;
    std::optional<std::string> nativeWebLLMRetainedOwner;
    struct NativeWebLLMEnrollmentUpgrade {
        std::string commandID;
    };
    std::optional<NativeWebLLMEnrollmentUpgrade> pendingNativeWebLLMUpgrade;

    // ---- House styles and Work on Files ----
    std::shared_ptr<DudodozoApplyStyleSheet> applyStyleSheet;
    std::set<std::string> applyStyleWholeDeckAsked;
    struct ApplyStyleApproval {
        std::string style;
        std::function<void(bool)> decide;
    };
    std::map<std::string, ApplyStyleApproval> applyStyleApprovals;
    std::map<std::string, DudodozoApplyStyleRecord> applyStylePending, applyStyleRounds;
    shell::PanelRef applyStyleCompareWindow;
    struct ApplyStyleRead {
        Date date{};
        std::int64_t size = 0;
        std::optional<std::string> style;
    };
    std::map<std::string, ApplyStyleRead> applyStyleRead;
    // Created on first use.
    std::shared_ptr<DudodozoHouseStyleAIController> houseStyleAI;
    std::shared_ptr<WorkOnFilesController> workOnFiles;
    std::map<std::string, std::string> workOnFilesSlideMarks;
    std::optional<std::string> workOnFilesSlideMarksRoot;
    struct FeedbackPanelOverride {
        std::string panelAgentID, agentID;
    };
    std::map<std::string, FeedbackPanelOverride> feedbackPanelOverride;

    // ---- Photo story ----
    std::shared_ptr<DudodozoPhotoCropStrip> photoCropStrip;
    std::shared_ptr<DudodozoPhotoCropStrip> presenterPhotoCrops;
    std::shared_ptr<PhotoTimelineHost> photoTimeline;
    shell::ViewRef photoStoryStripHost = std::make_shared<platform::ui::View>();
    shell::Constraint photoStoryEmptyHeight;
    std::shared_ptr<CorvantProgress> corvantProgress;
    std::shared_ptr<CVNKeyCropDraftSession> corvantKeyFrames;
    bool cvnMainChromeHidden = false;
    std::map<bool, shell::ButtonRef> cvnTimelineButtons, cvnNavigatorButtons;
    bool cvnLoopOnPhoto = false;
    bool cvnPathNeedsConnection = false;
    std::map<std::string, CVNKeyCropDraftSession> cvnPathDrafts;
    struct CVNPathSketchLoad {
        UUID ticket;
        CVNPathSketchPreviewTarget target;
    };
    std::optional<CVNPathSketchLoad> cvnPathSketchLoad;
};

}  // namespace dudodozo
