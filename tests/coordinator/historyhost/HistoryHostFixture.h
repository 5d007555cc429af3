// A history host over fake web views, a fake environment and a small fake of the writer
// projection contract: a writer result is {"ok", "source", "transactionID",
// "projectionRevisionID", "writerProjection"}; a page answers the host's page functions as the
// test scripts it (acknowledgements, plans and applications by default).
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "coordinator/historyhost/MacUnifiedHistoryR3Host.h"
#include "platform/Dispatch.h"
#include "platform/web/FakeWebView.h"
#include "model/DeckContextFixture.h"

namespace dudodozo::testing {

using platform::Json;
using platform::web::FakeWebView;
using platform::web::ScriptError;
using platform::web::ScriptResult;

// Runs posted work until the main queue stays empty (fakes answer without delays).
inline void pump() {
    for (int idle = 0; idle < 3;) idle = platform::MainQueue::shared().runOnce() > 0 ? 0 : idle + 1;
}

inline std::string savedResult(const std::string& transaction, const std::string& revision = "rev-1",
                               const std::string& source = "saved") {
    return Json{{"ok", true},
                {"source", source},
                {"transactionID", transaction},
                {"projectionRevisionID", revision},
                {"writerProjection", {{"sections", Json::array()}}}}
        .dump();
}

inline std::string terminalRefusal(const std::string& code) {
    return Json{{"ok", false},
                {"error", code},
                {"source", "refused"},
                {"agentTurnNotStarted", true},
                {"derived", "failed"},
                {"history", "disabled"}}
        .dump();
}

inline WriterProjectionHostContract fakeContract() {
    using Failure = DeckWriterProjectionHostFailure;
    WriterProjectionHostContract c;
    auto parse = [](const std::string& text) {
        auto parsed = platform::parseJson(text);
        return parsed && parsed->is_object() ? *parsed : Json::object();
    };
    c.imageConfirmation = [](const std::string&, const std::string& op, const std::string& body) {
        DeckWriterProjectionImageConfirmation out;
        if (op != "image") return out;
        auto parsed = platform::parseJson(body);
        if (!parsed || !parsed->contains("id")) {
            out.kind = DeckWriterProjectionImageConfirmation::Kind::invalid;
            return out;
        }
        out.kind = DeckWriterProjectionImageConfirmation::Kind::saved;
        out.adoption = {parsed->value("id", ""), parsed->value("interactionID", ""), "r", "assets/a.png"};
        return out;
    };
    c.pageSafeNonSuccess = [parse](const std::string& result) -> std::optional<std::string> {
        Json r = parse(result);
        if (platform::boolMember(r, "ok") != false) return std::nullopt;
        r.erase("writerProjection");
        r.erase("projectionApplied");
        return r.dump();
    };
    c.nonSuccessRequiresReadoption = [parse](const std::string& result) {
        Json r = parse(result);
        auto source = platform::stringMember(r, "source");
        return platform::boolMember(r, "ok") == false && (source == "saved" || source == "pending");
    };
    c.responseRequiresProjection = [parse](const std::string& result) {
        return platform::boolMember(parse(result), "ok") == true;
    };
    c.nonSuccessProjectionRevision = [parse](const std::string& result) {
        return platform::stringMember(parse(result), "projectionRevisionID").value_or("");
    };
    c.terminalPageFailure = [parse](const std::string& detail, const std::string& original) {
        Json r = parse(original);
        r.erase("writerProjection");
        r["ok"] = false;
        r["presentationFailure"] = detail;
        if (!r.contains("error")) r["error"] = "writer-projection-readoption-failed";
        return r.dump();
    };
    c.readoptionOperation = [parse](const std::string& result, const std::string&,
                                    const std::string&) -> std::optional<DeckProjectionOperationIdentity> {
        Json r = parse(result);
        auto id = platform::stringMember(r, "transactionID");
        if (!id) return std::nullopt;
        return DeckProjectionOperationIdentity{*id, platform::stringMember(r, "replayMutationID"),
                                                 std::nullopt};
    };
    c.prepare = [parse](const std::string& result, const std::string& binding, std::int64_t generation,
                        const std::vector<std::string>& realms)
        -> HostResult<DeckWriterProjectionHostPreparation> {
        Json r = parse(result);
        if (platform::boolMember(r, "ok") != true) return std::unexpected(Failure::of(Failure::Kind::invalidWriterResponse));
        if (!r.contains("writerProjection")) return std::unexpected(Failure::of(Failure::Kind::missingProjection));
        DeckWriterProjectionHostPreparation p;
        p.deckBindingID = binding;
        p.operation = {r.value("transactionID", ""), std::nullopt, std::nullopt};
        p.projectionJSON = r["writerProjection"].dump();
        p.projectionRevisionID = r.value("projectionRevisionID", "");
        p.readoptionGeneration = generation;
        p.liveRealms = realms;
        p.deliveryJSON = "{}";
        p.authorityJSON = "{}";
        Json sanitized = r;
        sanitized.erase("writerProjection");
        sanitized["projectionApplied"] = true;
        p.sanitizedResultJSON = sanitized.dump();
        return p;
    };
    c.pagePlan = [](const std::string& plan, const DeckWriterProjectionHostPreparation& p,
                    const std::vector<DeckWriterProjectionImageAdoption>& images) -> HostResult<std::string> {
        Json adoptions = Json::array();
        for (const auto& image : images) adoptions.push_back(image.stableID);
        return Json{{"plan", plan}, {"revision", p.projectionRevisionID}, {"images", adoptions}}.dump();
    };
    c.validatePageResult = [](const Json& value, const DeckWriterProjectionHostPreparation&) -> HostResult<void> {
        if (platform::boolMember(value, "applied") == true) return {};
        return std::unexpected(Failure::of(Failure::Kind::invalidRealmAcknowledgement));
    };
    c.prepareCurrentView = [](const std::string& view, const std::string& binding, std::int64_t generation,
                              const std::vector<std::string>& realms)
        -> HostResult<DeckWriterProjectionCurrentViewPreparation> {
        DeckWriterProjectionCurrentViewPreparation p;
        p.deckBindingID = binding;
        p.projectionJSON = view;
        p.readoptionGeneration = generation;
        p.liveRealms = realms;
        p.deliveryJSON = "{}";
        p.authorityJSON = "{}";
        return p;
    };
    c.currentViewPagePlan = [](const std::string& plan, const DeckWriterProjectionCurrentViewPreparation&)
        -> HostResult<std::string> { return Json{{"plan", plan}}.dump(); };
    c.validateCurrentViewPageResult = [](const Json& value, const DeckWriterProjectionCurrentViewPreparation&)
        -> HostResult<void> {
        if (platform::boolMember(value, "applied") == true) return {};
        return std::unexpected(Failure::of(Failure::Kind::invalidRealmAcknowledgement));
    };
    c.terminalRefusalJSON = [](const std::string& code) { return terminalRefusal(code); };
    return c;
}

// Which page function a script call is.
inline std::string pageFunctionOf(const FakeWebView::Call& call) {
    for (const char* name : {"__deckNativeResult", "createCurrentViewApplicationPlan",
                             "createApplicationPlan", "__deckHostInvokeWriterProjection",
                             "__deckNativeRealmReady", "__deckBeginFeedbackRecovery",
                             "__deckFinishFeedbackRecovery", "__deckCancelFeedbackRecovery"}) {
        if (call.body.find(name) != std::string::npos) return name;
    }
    return "other";
}

class HistoryHostFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        page = std::make_shared<FakeWebView>(platform::web::WebViewConfiguration{});
        presenter = std::make_shared<FakeWebView>(platform::web::WebViewConfiguration{});
        planner = page;
        page->setResponder([this](const FakeWebView::Call& call) { return respond(call); });
        MacUnifiedHistoryR3HostEnvironment env;
        env.plannerWebView = [this] { return planner; };
        env.currentSlug = [this] { return slug; };
        env.ownsActiveContext = [this](const DeckContext& c) { return c == context; };
        env.ownsWriterContext = [this](const NativeWriterProjectionDelivery& d) { return d.context == context; };
        env.ownsOrigin = [this](const NativeWriterProjectionDelivery& d) {
            return originOwned && d.context == context && d.sourceWebView.lock() != nullptr;
        };
        env.allowsReadoption = [this](const NativeWriterProjectionDelivery&) { return readoptionAllowed; };
        env.reportProgress = [this](const NativeWriterProjectionDelivery& d, const std::string& phase,
                                    std::function<void(bool)> done) {
            phases.push_back(phase + ":" + std::to_string(d.opID));
            const bool ack = !refusedPhases.count(phase);
            platform::MainQueue::shared().post([done, ack] { done(ack); });
        };
        env.endProgress = [](const NativeWriterProjectionDelivery&) {};
        env.cancelAllProgress = [] {};
        env.barrier = [this](std::function<void()> work) {
            ++barriers;
            if (holdBarrier) {
                heldBarrier = std::move(work);
            } else {
                platform::MainQueue::shared().post(std::move(work));
            }
        };
        env.readopt = [this](const DeckContext&, const DeckProjectionOperationIdentity& op,
                             std::function<void(CoordinatorResponse)> done) {
            readoptions.push_back(op);
            CoordinatorResponse response;
            response.body = readoptResponse;
            platform::MainQueue::shared().post([done, response] { done(response); });
        };
        env.setHistoryBusy = [this](bool busy) { historyBusy = busy; };
        env.reportTerminalFailure = [this](const DeckContext&, const std::string& detail) {
            terminalReports.push_back(detail);
        };
        env.log = [this](const std::string& line) { logs.push_back(line); };
        host = MacUnifiedHistoryR3Host::make(std::move(env), fakeContract());
        host->setConsumerInstalled(true);
        host->setApplicatorSealInstalled(true);
    }

    // The default page: acknowledges results exactly, plans and applies.
    virtual std::optional<ScriptResult> respond(const FakeWebView::Call& call) {
        const std::string fn = pageFunctionOf(call);
        if (auto scripted = scripts.find(fn); scripted != scripts.end()) return scripted->second(call);
        if (fn == "__deckNativeResult") {
            return Json{{"accepted", true},
                        {"realmID", call.arguments["nativeRealmID"]},
                        {"opID", call.arguments["nativeOpID"]}};
        }
        if (fn == "createApplicationPlan") return Json("plan-text");
        if (fn == "__deckHostInvokeWriterProjection") return Json{{"applied", true}};
        return Json(nullptr);
    }

    // Admits one write whose coordinator answer the test gives later through replies[opID].
    bool write(std::int64_t opID, const std::string& op = "edit", const std::string& body = "{}") {
        return host->admit(op, context.slug, context.slug, std::nullopt, context, realm, page,
                           "realm-1", "token-1", opID, body,
                           [this, opID](std::function<void(std::string)> reply) {
                               replies[opID] = std::move(reply);
                           });
    }
    void answer(std::int64_t opID, const std::string& result) {
        replies.at(opID)(result);
        pump();
    }

    // The results the page received through __deckNativeResult, in order.
    std::vector<Json> pageResults() const {
        std::vector<Json> out;
        for (const auto& call : page->calls()) {
            if (pageFunctionOf(call) == "__deckNativeResult") out.push_back(call.arguments);
        }
        return out;
    }
    std::size_t count(const std::string& fn) const {
        std::size_t n = 0;
        for (const auto& call : page->calls()) n += pageFunctionOf(call) == fn;
        return n;
    }
    bool logged(const std::string& text) const {
        for (const auto& line : logs) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    DeckContext context = deckContext();
    DeckRealmTicket realm{1, 3, "token-1"};
    std::optional<std::string> slug = "demo";
    std::shared_ptr<FakeWebView> page;
    std::shared_ptr<FakeWebView> presenter;
    std::shared_ptr<platform::web::WebView> planner = nullptr;
    bool originOwned = true;
    bool readoptionAllowed = true;
    bool holdBarrier = false;
    std::function<void()> heldBarrier;
    int barriers = 0;
    std::set<std::string> refusedPhases;
    Json readoptResponse = Json::parse(savedResult("tx-re", "rev-re"));
    std::vector<DeckProjectionOperationIdentity> readoptions;
    std::map<std::string, std::function<std::optional<ScriptResult>(const FakeWebView::Call&)>> scripts;
    std::vector<std::string> phases;
    std::vector<std::string> logs;
    std::vector<std::string> terminalReports;
    bool historyBusy = false;
    std::map<std::int64_t, std::function<void(std::string)>> replies;
    std::shared_ptr<MacUnifiedHistoryR3Host> host;
};

}  // namespace dudodozo::testing
