// MacUnifiedHistoryR3Host: the one object of the application that brings the result of every
// page write back to the live pages of the deck, when the application serves decks itself.
//
// It admits a write the page write bridge accepted and hands it to the document coordinator
// through the injected performWrite; when the coordinator answers, a refusal goes straight to the
// page that asked, and a saved change has its writer projection planned in an isolated script
// world of the main deck view and applied by the page's sealed applicator in every live realm,
// before the final result is sent to the page that asked. Deliveries are applied strictly one at
// a time, in the order the answers arrived. A delivery that cannot be shown gets one bounded
// readoption (the current projection read again and applied); a failure inside it makes the
// deck context terminal: every later write of the window is refused until the deck is reopened,
// or until a stuck feedback edit is recovered. Around an AI web turn the host closes page-writer
// admission, adopts the turn's outcome once, and returns admission with a revocable token.
//
// Not built yet: the document coordinator (its queue barrier, readoption read and native write
// arrive through the environment) and the writer-projection host contract (through
// WriterProjectionHostContract).
//
// Main thread only: every operation asserts it, and every asynchronous continuation hops to the
// main queue, holds the host weakly, and re-checks the generation or ticket it started with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "coordinator/historyhost/WriterProjectionHostTypes.h"
#include "store/source/CoordinatorResponse.h"

namespace dudodozo {

using WebViewRef = std::shared_ptr<platform::web::WebView>;

// The operations the application supplies; each answers absent, false or nothing once the
// application is gone.
struct MacUnifiedHistoryR3HostEnvironment {
    std::function<WebViewRef()> plannerWebView;
    std::function<std::optional<std::string>()> currentSlug;
    std::function<bool(const DeckContext&)> ownsActiveContext;
    std::function<bool(const NativeWriterProjectionDelivery&)> ownsWriterContext;
    std::function<bool(const NativeWriterProjectionDelivery&)> ownsOrigin;
    std::function<bool(const NativeWriterProjectionDelivery&)> allowsReadoption;
    // Shows "planning", "applying" or "readopting" to the page that sent the write; the
    // completion says whether the page acknowledged it.
    std::function<void(const NativeWriterProjectionDelivery&, const std::string& phase,
                       std::function<void(bool acknowledged)>)>
        reportProgress;
    std::function<void(const NativeWriterProjectionDelivery&)> endProgress;
    std::function<void()> cancelAllProgress;
    // Runs the work once the document coordinator's queue has drained.
    std::function<void(std::function<void()>)> barrier;
    std::function<void(const DeckContext&, const DeckProjectionOperationIdentity&,
                       std::function<void(CoordinatorResponse)>)>
        readopt;
    std::function<void(bool busy)> setHistoryBusy;
    std::function<void(const DeckContext&, const std::string& detail)> reportTerminalFailure;
    std::function<void(const std::string&)> log;
};

enum class EnrollmentDrainFailure { unavailable, invalidated };

// What a web-turn adoption fails with: a drain failure or a failure of the projection contract
// (or of a script call).
using WebTurnAdoptionError = std::variant<EnrollmentDrainFailure, DeckWriterProjectionHostFailure>;
// The error's type, fully named, for diagnostics.
std::string typeName(const WebTurnAdoptionError& error);

class MacUnifiedHistoryR3Host;
class EnrollmentWriterSettlement;

// Page-writer admission closed for one deck while an AI web turn runs.
class EnrollmentWriterDrain {
  public:
    using Completion = std::function<void(std::expected<std::shared_ptr<EnrollmentWriterSettlement>,
                                                        EnrollmentDrainFailure>)>;
    [[nodiscard]] std::expected<void, EnrollmentDrainFailure> validateCurrent() const;
    const DeckContext& context() const { return context_; }

  private:
    friend class MacUnifiedHistoryR3Host;
    friend class EnrollmentWriterSettlement;
    template <class>
    friend class WebTurnAdoption;
    std::weak_ptr<MacUnifiedHistoryR3Host> host_;
    DeckContext context_;
    std::weak_ptr<platform::web::WebView> page_;
    std::function<bool()> originIsCurrent_;
    Completion completion_;
    std::shared_ptr<EnrollmentWriterSettlement> settlement_;
    bool revoked_ = false;
};

// The proof that every writer admitted before a drain closed has settled.
class EnrollmentWriterSettlement {
  public:
    [[nodiscard]] std::expected<void, EnrollmentDrainFailure> validateCurrent() const;

  private:
    friend class MacUnifiedHistoryR3Host;
    std::weak_ptr<EnrollmentWriterDrain> drain_;
};

// A web turn's outcome adopted into the live pages; NotStarted: the current view of a turn that
// never started.
template <class Preparation>
class WebTurnAdoption {
  public:
    const Preparation& preparation() const { return preparation_; }
    [[nodiscard]] std::expected<void, EnrollmentDrainFailure> validateCurrent() const;

  private:
    friend class MacUnifiedHistoryR3Host;
    Preparation preparation_;
    std::weak_ptr<MacUnifiedHistoryR3Host> host_;
    std::shared_ptr<EnrollmentWriterDrain> drain_;
    std::int64_t deliveryGeneration_ = 0;
    std::int64_t readoptionGeneration_ = 0;
    std::function<bool()> originIsCurrent_;
    bool notStarted_ = false;
};
using WebTurnProjectionAdoption = WebTurnAdoption<DeckWriterProjectionHostPreparation>;
using NotStartedWebTurnProjectionAdoption =
    WebTurnAdoption<DeckWriterProjectionCurrentViewPreparation>;

// Page-writer admission returned after an adoption; revoked by the next admitted page write.
// validateCurrent may be called from any thread.
template <class Preparation>
class WebTurnAdmissionReturn {
  public:
    const Preparation& preparation() const { return preparation_; }
    [[nodiscard]] std::expected<void, EnrollmentDrainFailure> validateCurrent() const {
        std::lock_guard lock(mutex_);
        if (revoked_) return std::unexpected(EnrollmentDrainFailure::invalidated);
        return {};
    }

  private:
    friend class MacUnifiedHistoryR3Host;
    void revoke() {
        std::lock_guard lock(mutex_);
        revoked_ = true;
    }
    Preparation preparation_;
    mutable std::mutex mutex_;
    bool revoked_ = false;
};
using WebTurnWriterAdmissionReturn = WebTurnAdmissionReturn<DeckWriterProjectionHostPreparation>;
using NotStartedWebTurnWriterAdmissionReturn =
    WebTurnAdmissionReturn<DeckWriterProjectionCurrentViewPreparation>;

struct RetainedFeedbackFailure;

// One feedback recovery in progress.
class FeedbackRecovery {
  public:
    const DeckContext& context() const;
    const std::string& requestID() const;
    const std::string& receiptID() const;
    const std::string& correlation() const { return correlation_; }

  private:
    friend class MacUnifiedHistoryR3Host;
    std::weak_ptr<MacUnifiedHistoryR3Host> owner_;
    std::shared_ptr<RetainedFeedbackFailure> failure_;
    std::int64_t generation_ = 0;
    std::int64_t readoption_ = 0;
    std::string correlation_;
};

class MacUnifiedHistoryR3Host : public std::enable_shared_from_this<MacUnifiedHistoryR3Host> {
  public:
    static constexpr const char* writerProjectionWorldName =
        "eu.tovrik.dudodozo.writer-projection.v1";
    static platform::web::ContentWorld writerProjectionWorld() {
        return platform::web::ContentWorld::named(writerProjectionWorldName);
    }

    enum class DeliveryOutcome { acknowledged, originRetired, failed };
    struct Outcome {
        DeliveryOutcome kind = DeliveryOutcome::acknowledged;
        std::string reason;  // for failed
    };
    using PerformWrite = std::function<void(std::function<void(std::string resultJSON)> reply)>;
    using AdoptionCompletion =
        std::function<void(HostResult<DeckWriterProjectionHostPreparation>)>;

    static std::shared_ptr<MacUnifiedHistoryR3Host> make(MacUnifiedHistoryR3HostEnvironment environment,
                                                         WriterProjectionHostContract contract);
    MacUnifiedHistoryR3Host(const MacUnifiedHistoryR3Host&) = delete;
    MacUnifiedHistoryR3Host& operator=(const MacUnifiedHistoryR3Host&) = delete;

    // ---- Lifecycle ----
    void setConsumerInstalled(bool installed);
    void setApplicatorSealInstalled(bool installed);
    bool isTerminal(const DeckContext& context) const;
    // Abandons every delivery: the window's deck content was invalidated.
    void invalidate();
    // A deck was adopted into the window: leaves the terminal state and any readoption.
    void resetForOrdinaryAdoption();
    // Runs the work once nothing is outstanding.
    void afterAcceptedWritersSettle(std::function<void()> work);
    bool hasPendingReadoption() const;

    // ---- Admission ----
    // True when admitted and performWrite was called; false when refused (the refusal is
    // delivered to the page).
    bool admit(const std::string& rawOperation, const std::string& claimedSlug,
               const std::optional<std::string>& loadedSlug,
               const std::optional<std::string>& pageSlug, const DeckContext& context,
               const DeckRealmTicket& realm, const WebViewRef& sourceWebView,
               const std::string& documentID, const std::string& nativeToken, std::int64_t opID,
               const std::string& bodyJSON, PerformWrite performWrite);
    void refusePreflight(const DeckContext& context, const DeckRealmTicket& realm,
                         const WebViewRef& sourceWebView, const std::string& documentID,
                         const std::string& nativeToken, std::int64_t opID,
                         const std::string& error);

    // Exactly {"accepted": true, "realmID": realmID, "opID": opID}, "opID" a number (not a
    // Boolean) whose value is opID.
    static bool acceptsNativeResultAcknowledgement(const platform::Json& value,
                                                   const std::string& realmID, std::int64_t opID);

    // ---- Planning and page application ----
    void adopt(const std::string& resultJSON, const DeckContext& context,
               std::int64_t readoptionGeneration, std::int64_t deliveryGeneration,
               const std::vector<NativeWriterProjectionDelivery>& imageDeliveries,
               AdoptionCompletion completion);
    HostResult<std::vector<DeckWriterProjectionImageAdoption>> confirmedImageAdoptions(
        const std::vector<NativeWriterProjectionDelivery>& deliveries, const DeckContext& context);

    // ---- Web turns ----
    [[nodiscard]] std::expected<std::shared_ptr<EnrollmentWriterDrain>, EnrollmentDrainFailure>
    closeEnrollmentWriterAdmission(const DeckContext& context, const WebViewRef& page,
                                   std::function<bool()> originIsCurrent,
                                   EnrollmentWriterDrain::Completion done);
    bool releaseEnrollmentWriterAdmission(const std::shared_ptr<EnrollmentWriterDrain>& drain);
    void adoptWebTurnProjection(
        const std::string& resultJSON, const DeckProjectionOperationIdentity& operation,
        const std::shared_ptr<EnrollmentWriterDrain>& drain, std::function<bool()> originIsCurrent,
        std::function<void(std::expected<std::shared_ptr<WebTurnProjectionAdoption>,
                                         WebTurnAdoptionError>)>
            completion);
    void adoptNotStartedWebTurnCurrentView(
        const std::string& currentViewJSON, const std::shared_ptr<EnrollmentWriterDrain>& drain,
        std::function<bool()> originIsCurrent,
        std::function<void(std::expected<std::shared_ptr<NotStartedWebTurnProjectionAdoption>,
                                         WebTurnAdoptionError>)>
            completion);
    [[nodiscard]] std::expected<std::shared_ptr<WebTurnWriterAdmissionReturn>,
                                EnrollmentDrainFailure>
    returnWebTurnWriterAdmission(const std::shared_ptr<EnrollmentWriterDrain>& drain,
                                 const std::shared_ptr<WebTurnProjectionAdoption>& adoption);
    [[nodiscard]] std::expected<std::shared_ptr<NotStartedWebTurnWriterAdmissionReturn>,
                                EnrollmentDrainFailure>
    returnNotStartedWebTurnWriterAdmission(
        const std::shared_ptr<EnrollmentWriterDrain>& drain,
        const std::shared_ptr<NotStartedWebTurnProjectionAdoption>& adoption);

    // ---- Feedback recovery ----
    std::shared_ptr<FeedbackRecovery> beginFeedbackRecovery(const DeckContext& context,
                                                            const std::string& requestID);
    void holdFeedbackRecovery(const std::shared_ptr<FeedbackRecovery>& recovery,
                              std::function<void(bool)> completion);
    void completeFeedbackRecovery(const std::shared_ptr<FeedbackRecovery>& recovery,
                                  const platform::Json& savedReceipt,
                                  std::function<void(bool)> completion);
    void cancelFeedbackRecovery(const std::shared_ptr<FeedbackRecovery>& recovery,
                                std::function<void()> completion);

    // ---- For tests and the application's diagnostics ----
    std::int64_t deliveryGeneration() const { return deliveryGeneration_; }
    std::int64_t readoptionGeneration() const { return readoptionGeneration_; }
    std::size_t queuedDeliveries() const { return deliveries_.size(); }
    bool deliveryInFlight() const { return deliveryInFlight_; }
    std::size_t outstandingAdmissions() const { return outstandingAdmissions_.size(); }
    // For tests that start at the generation ceiling.
    void setReadoptionGenerationForTesting(std::int64_t value) { readoptionGeneration_ = value; }

  private:
    friend class EnrollmentWriterDrain;
    friend class EnrollmentWriterSettlement;
    template <class>
    friend class WebTurnAdoption;

    MacUnifiedHistoryR3Host(MacUnifiedHistoryR3HostEnvironment environment,
                            WriterProjectionHostContract contract);
    static void assertMain();
    static void onMain(std::function<void()> work);

    // Admission and delivery.
    void deliverImmediateResult(const DeckContext& context, const DeckRealmTicket& realm,
                                const WebViewRef& sourceWebView, const std::string& documentID,
                                const std::string& nativeToken, std::int64_t opID,
                                const std::string& resultJSON);
    void enqueue(NativeWriterProjectionDelivery delivery);
    void processNextDelivery();
    void applyDelivery(const NativeWriterProjectionDelivery& delivery, std::int64_t generation);
    void settleAdmission(const NativeWriterProjectionDelivery& delivery);
    void deliver(const NativeWriterProjectionDelivery& delivery, const std::string& resultJSON,
                 std::function<void(Outcome)> completion);
    void enterTerminalState(const DeckContext& context, const std::string& detail);
    void terminalFailure(const NativeWriterProjectionDelivery& delivery, const std::string& detail);

    // Planning and page application.
    void planAndApply(const DeckWriterProjectionHostPreparation& preparation,
                      const WebViewRef& planner, const DeckContext& context,
                      std::int64_t deliveryGeneration,
                      const std::vector<NativeWriterProjectionDelivery>& imageDeliveries,
                      AdoptionCompletion completion);
    void applyPagePlan(const platform::Json& pagePlan, const WebViewRef& webView,
                       const DeckContext& context,
                       const DeckWriterProjectionHostPreparation& preparation,
                       std::int64_t generation, AdoptionCompletion completion);
    bool adoptionGuard(const std::weak_ptr<platform::web::WebView>& planner,
                       const DeckContext& context, std::int64_t generation) const;

    // Readoption.
    void beginReadoption(const NativeWriterProjectionDelivery& delivery,
                         const std::string& projectionRevisionID, const std::string& detail);
    bool ticketGuard(const DeckWriterProjectionReadoptionTicket& ticket) const;
    std::vector<NativeWriterProjectionDelivery> takeCohort() const;
    void acknowledgeReadoptionPhases(std::vector<NativeWriterProjectionDelivery> cohort,
                                     std::size_t index,
                                     DeckWriterProjectionReadoptionTicket ticket);
    void performReadoption(std::vector<NativeWriterProjectionDelivery> cohort,
                           DeckWriterProjectionReadoptionTicket ticket, DeckContext context);
    void deliverReadopted(std::vector<NativeWriterProjectionDelivery> cohort, std::size_t index,
                          DeckWriterProjectionHostPreparation preparation, std::int64_t generation);
    void deliverTerminal(std::vector<NativeWriterProjectionDelivery> cohort, std::size_t index,
                         std::string detail);
    std::optional<std::string> readoptedPageResult(
        const std::string& originalResultJSON, const std::string& operation,
        const DeckWriterProjectionHostPreparation& preparation) const;

    // Web turns.
    bool drainValid(const EnrollmentWriterDrain& drain) const;
    void completeEnrollmentWriterDrainIfSettled();
    void revokeEnrollmentWriterDrain();
    void retireWebTurnWriterAdmissionReturn();
    void drainSettlementWaitersIfIdle();
    bool writersIdle() const;
    bool releaseDrain(const std::shared_ptr<EnrollmentWriterDrain>& drain);

    // Feedback recovery.
    bool ownsFeedbackRecovery(const FeedbackRecovery& recovery) const;
    void recordFeedbackFailure(const NativeWriterProjectionDelivery& root);
    void noteTerminalAcknowledged(const NativeWriterProjectionDelivery& delivery);
    void runPageFunction(const NativeWriterProjectionDelivery& delivery, const std::string& body,
                         const platform::Json& arguments,
                         std::function<void(platform::web::ScriptResult)> completion);

    MacUnifiedHistoryR3HostEnvironment env_;
    WriterProjectionHostContract contract_;

    std::vector<NativeWriterProjectionDelivery> deliveries_;
    bool deliveryInFlight_ = false;
    std::int64_t deliveryGeneration_ = 0;
    std::int64_t readoptionGeneration_ = 0;
    std::optional<DeckWriterProjectionReadoptionTicket> readoptionPending_;
    std::optional<NativeWriterProjectionDelivery> readoptionRoot_;
    bool readoptionSettlementPending_ = false;
    std::optional<std::int64_t> terminalContextEpoch_;
    std::shared_ptr<RetainedFeedbackFailure> terminalFeedbackFailure_;
    std::shared_ptr<FeedbackRecovery> feedbackRecovery_;
    bool consumerInstalled_ = false;
    bool applicatorSealInstalled_ = false;
    std::int64_t nextAdmissionID_ = 0;
    std::set<std::int64_t> outstandingAdmissions_;
    std::set<std::int64_t> outstandingWriterCallbacks_;
    std::set<std::int64_t> unsettledEnrollmentAdmissions_;
    std::shared_ptr<EnrollmentWriterDrain> enrollmentWriterDrain_;
    std::shared_ptr<EnrollmentWriterDrain> webTurnProjectionPending_;
    std::shared_ptr<WebTurnProjectionAdoption> webTurnProjectionAdoption_;
    std::shared_ptr<EnrollmentWriterDrain> notStartedProjectionPending_;
    std::shared_ptr<NotStartedWebTurnProjectionAdoption> notStartedProjectionAdoption_;
    std::shared_ptr<NotStartedWebTurnWriterAdmissionReturn> notStartedWriterAdmissionReturn_;
    std::shared_ptr<WebTurnWriterAdmissionReturn> webTurnWriterAdmissionReturn_;
    bool invalidatingEnrollmentWriterDrain_ = false;
    std::vector<std::function<void()>> settlementWaiters_;
};

// The live realms every preparation names, in order.
const std::vector<std::string>& writerProjectionLiveRealms();

// A script error as diagnostics show it: its message and its details.
std::string debugRendering(const platform::web::ScriptError& error);

}  // namespace dudodozo
