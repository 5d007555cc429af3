// An AI turn before it is applied: the deck snapshot an AI receives, and the preview of its
// proposal as exact file states admitted against one write-ahead record.
#include "coordinator/fenced/CoordinatorAgentTurn.h"

#include <algorithm>
#include <set>

#include "coordinator/CoordinatorUnifiedInputs.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/fenced/CoordinatorEngine.h"
#include "coordinator/history/CoordinatorAgentMutation.h"
#include "coordinator/history/CoordinatorResidual.h"
#include "coordinator/history/CoordinatorUnifiedHistory.h"
#include "coordinator/unified/DeckUnifiedHistoryWriterPlan.h"
#include "coordinator/unified/DeckWriterProjection.h"
#include "platform/Text.h"
#include "store/source/CoordinatorNativeFingerprint.h"
#include "store/source/CoordinatorRuntimeSync.h"
#include "store/source/DeckLanguageTable.h"

namespace dudodozo::CoordinatorCore {

using platform::Json;
using Precondition = FileStore::WritePrecondition;
using State = DeckUnifiedHistoryAuthoredState;

namespace {

constexpr std::int64_t kTurnPictureBytes = 16777216;

// The lock and fence refusals every deck read of this file shares.
template <class Body>
CoordinatorResponse underBoundary(Engine& engine, const std::string& deckPath, Body body) {
    auto lock = CoordinatorRuntimeSyncGuard::acquire(deckPath);
    if (!lock) return contentUnavailable(lock.error(), ContentUnavailableCause::runtimeCheck);
    auto fence = engine.store().acquireContentPublicationFence(deckPath);
    if (!fence) {
        return contentUnavailable("content publication fence is unavailable",
                                  ContentUnavailableCause::contentFence);
    }
    return body();
}

struct ReadDeck {
    std::shared_ptr<platform::JsContext> context;
    DeckFiles files;
    Fingerprint print;
};

// The deck as one moment of it, with no operation outstanding; none otherwise.
std::optional<ReadDeck> readDeck(Engine& engine, const std::string& deckPath) {
    auto operations = engine.store().operationWALSnapshot(deckPath);
    if (operations.kind != FileStore::OperationWALSnapshot::Kind::records ||
        !operations.records.empty()) {
        return std::nullopt;
    }
    auto context = engine.loadContext(deckPath);
    auto table = loadLanguageTable(deckPath);
    if (!context || !table.table) return std::nullopt;
    auto files = engine.readFiles(deckPath, *table.table);
    if (!files) return std::nullopt;
    auto print = fingerprint(files->deck, **context);
    if (!print) return std::nullopt;
    return ReadDeck{*context, std::move(*files), std::move(*print)};
}

AgentTurnInput inputOf(const std::string& deckPath, const std::string& slug, const Json& body,
                       const ReadDeck& deck) {
    AgentTurnInput input;
    input.body = body;
    input.canonicalRoot = deckPath;
    input.slug = slug;
    input.html = deck.files.deck;
    input.revision = deck.print.revision;
    input.sectionTokens = deck.print.sectionTokens;
    input.source = deck.files.source;
    input.notes = deck.files.notes;
    input.languageTable = deck.files.languageTable;
    input.hidden = deck.files.hidden;
    return input;
}

std::vector<std::string> sortedNotes(const DeckFiles& files) {
    return sortedNotePaths(files);
}

}  // namespace

// ---- Snapshot ----------------------------------------------------------------------------------

CoordinatorResponse agentSnapshot(Engine& engine, const std::string& deckPath,
                                  const std::string& slug,
                                  const std::optional<std::string>& sessionID) {
    return underBoundary(engine, deckPath, [&]() -> CoordinatorResponse {
        auto unavailable = [] {
            return refusal("agent-snapshot-unavailable", 409, Json::object(), std::nullopt,
                           std::nullopt, "Finish native recovery before sharing a fresh snapshot.");
        };
        if (!engine.agentTurnHooks.snapshotBuilder) return unavailable();
        auto deck = readDeck(engine, deckPath);
        if (!deck) return unavailable();
        const Json body = sessionID ? Json{{"snapshotSessionID", *sessionID}} : Json::object();
        auto built = engine.agentTurnHooks.snapshotBuilder(inputOf(deckPath, slug, body, *deck));
        if (!built) {
            std::string detail = describe(built.error());
            if (const auto* problem = std::get_if<WebLLMProblem>(&built.error()))
                detail =
                    problem->code == "snapshot-size" ? problem->userDescription : problem->detail;
            return refusal("agent-snapshot-refused", 409, Json::object(), std::nullopt,
                           std::nullopt, detail);
        }
        // Ill-formed sequences read as U+FFFD.
        const std::string text =
            platform::Text::fromScalars(platform::Text::toScalars(platform::toString(*built)));
        return {200, Json{{"snapshotJSON", text}}, {}};
    });
}

std::vector<std::string> feedbackNamedSlideIDs(const DeckSourceSnapshot& source) {
    (void)source;
    std::set<std::string> named;
    // A slide id: a letter or digit, then up to 127 letters, digits, ".", "_" or "-".
    auto isSlideID = [](const std::string& id) {
        auto alnum = [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        };
        if (id.empty() || id.size() > 128 || !alnum(id.front())) return false;
        return std::all_of(id.begin(), id.end(),
                           [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
    };
    std::vector<std::string> out;
    for (const auto& id : named) {
        if (isSlideID(id)) out.push_back(id);
    }
    return out;
}

// ---- Surgery and capacity ----------------------------------------------------------------------

std::expected<AgentTurnSurgery, AgentTurnFailure> agentTurnSurgery(Engine& engine,
                                                                   const AgentTurnPlan& plan,
                                                                   const std::string& deckPath,
                                                                   const DeckFiles& files) {
    AgentTurnSurgery out;
    out.states[files.deckFile] = State::file(platform::toBytes(plan.html));
    for (const auto& [language, text] : plan.notes) {
        auto path = files.noteFiles.find(language);
        if (path == files.noteFiles.end())
            return std::unexpected("The new slide's notes language is not declared.");
        out.states[path->second] = State::file(platform::toBytes(text));
    }
    if (plan.hidden) out.states["hidden-slides.js"] = State::file(platform::toBytes(*plan.hidden));
    const FileStore::StableRootIdentity root{files.source.rootDevice, files.source.rootInode};
    for (const auto& [path, bytes] : plan.assets) {
        if (!DeckWriterProjection::validAssetPath(path))
            return std::unexpected("The proposed asset path is unsafe.");
        auto current = engine.store().captureWritePreconditionWithPermissions(deckPath, path, root);
        if (!current) return std::unexpected("The proposed asset path is unsafe.");
        if (auto message = gifRefusal(path, bytes, kTurnPictureBytes))
            return std::unexpected(*message);
        switch (current->kind) {
            case Precondition::Kind::exactPermissions:
                if (current->sha256 == sha256(bytes)) continue;
                return std::unexpected("Existing asset content does not match the proposal.");
            case Precondition::Kind::absent:
                out.states[path] = State::file(bytes);
                out.additions.push_back(path);
                continue;
            default:
                return std::unexpected("The proposed asset has no exact native predecessor.");
        }
    }
    return out;
}

std::expected<DeckContentWALCapacity, AgentTurnFailure> admitAgentTurnCapacity(
    Engine& engine, const std::string& deckPath, const DeckFiles& files,
    platform::JsContext& context, const AgentTurnSurgery& surgery, const std::string& message,
    const std::optional<DeckContentWALTurnBinding>& turnBinding) {
    const auto notes = sortedNotes(files);
    std::set<std::string> authored(notes.begin(), notes.end());
    authored.insert(files.deckFile);
    authored.insert("hidden-slides.js");
    // 1. The derived outcome.
    DeckUnifiedHistoryDerivedOutcome outcome{std::map<std::string, State>{}, std::nullopt};
    const bool touches = std::any_of(surgery.states.begin(), surgery.states.end(),
                                     [&](const auto& s) { return authored.contains(s.first); });
    if (touches) {
        auto derived = deriveUnified(files, surgery.states, context);
        if (!derived) return std::unexpected("The complete native derived plan is unavailable.");
        outcome = std::move(derived->outcome);
        if (outcome.succeeded) {
            for (auto it = outcome.succeeded->begin(); it != outcome.succeeded->end();) {
                const bool note = std::binary_search(notes.begin(), notes.end(), it->first);
                it = note && !surgery.states.contains(it->first) ? outcome.succeeded->erase(it)
                                                                 : std::next(it);
            }
        }
    }
    // 2, 3. Everything the turn writes, with exact predecessors.
    std::map<std::string, State> outputs = surgery.states;
    if (outcome.succeeded) {
        for (const auto& [path, state] : *outcome.succeeded)
            outputs[path] = state;
    }
    auto predecessors = unifiedHistoryPredecessors(engine, deckPath, files, outputs);
    if (!predecessors)
        return std::unexpected("The complete native plan has no exact predecessor authority.");
    // 4. The writer plan.
    auto additions = surgery.additions;
    std::sort(additions.begin(), additions.end());
    auto authority =
        DeckUnifiedHistoryWriterPlan::managedAuthority(files.source, notes, additions, {});
    if (!authority)
        return std::unexpected(DeckUnifiedHistoryError(authority.error()).description());
    auto plan = DeckUnifiedHistoryWriterPlan::authoredPlan(
        files.source, notes, surgery.states, outcome, predecessors->first, predecessors->second,
        authority->paths());
    if (!plan) return std::unexpected(plan.error().description());
    // 5 to 7. One record holds the whole turn, and it changes something.
    auto capacity = DeckContentOperationWALV3::capacity(plan->sourceBatch.walMutations,
                                                        plan->derivedBatch.walMutations);
    if (!capacity.admitted()) return std::unexpected(capacity.detail());
    if (plan->terminalTargets.empty())
        return std::unexpected("The final native plan changes no authored content.");
    // 8. The record encodes.
    const DeckSourceClaim claim = files.source.claim();
    std::string saved = claim.sha256;
    for (const auto& target : plan->sourceBatch.targets) {
        if (target.relativePath == files.source.name && !target.state.isAbsent())
            saved = sha256(*target.state.data);
    }
    auto failed = [](DeckContentOperationWALV3Failure failure) {
        return std::unexpected(description(failure));
    };
    auto root = DeckContentWALRootIdentity::make(files.source.rootDevice, files.source.rootInode);
    if (!root) return failed(root.error());
    auto selected = DeckContentWALSelectedSourceAuthority::make(
        files.source.name, files.source.rootDevice, files.source.rootInode, files.source.device,
        files.source.inode, claim.sha256, files.source.permissions, saved);
    if (!selected) return failed(selected.error());
    auto settlement = DeckContentWALHistorySettlement::make(
        "00000000-0000-0000-0000-000000000002", std::string(64, 'a'), std::string(64, 'b'));
    if (!settlement) return failed(settlement.error());
    auto record = DeckContentOperationWALV3::make(
        "00000000-0000-0000-0000-000000000001", DeckContentWALPhase::prepared, *root, *selected,
        plan->sourceBatch.walMutations, plan->derivedBatch.walMutations, *settlement, message, true,
        plan->derivedFailure, turnBinding);
    if (!record) return failed(record.error());
    if (auto encoded = record->encoded(); !encoded) return failed(encoded.error());
    return capacity;
}

// ---- Preview -----------------------------------------------------------------------------------

CoordinatorResponse previewAgentTurnUnderWriterFence(Engine& engine, const std::string& deckPath,
                                                     const std::string& slug, const Json& body) {
    auto unavailable = [] {
        return refusal("agent-turn-preview-unavailable", 409, Json::object(), std::nullopt,
                       std::nullopt, "Finish native recovery and refresh this deck before review.");
    };
    const auto& hooks = engine.agentTurnHooks;
    if (!hooks.planner || !hooks.commitVerifier || !hooks.historyPreflight) return unavailable();
    auto deck = readDeck(engine, deckPath);
    if (!deck) return unavailable();
    AgentTurnInput input = inputOf(deckPath, slug, body, *deck);
    input.retiredSlideIDs = feedbackNamedSlideIDs(deck->files.source);
    auto hookRefusal = [](const AgentTurnHookFailure& failure) {
        if (const auto* problem = std::get_if<WebLLMProblem>(&failure)) {
            return refusal(problem->code, 409, Json{{"field", problem->field}}, std::nullopt,
                           std::nullopt, problem->detail);
        }
        return refusal("agent-turn-preview-refused", 409, Json::object(), std::nullopt,
                       std::nullopt, std::get<std::string>(failure));
    };
    auto turnRefusal = [](const std::string& reason) {
        return refusal("agent-turn-preview-refused", 409, Json::object(), std::nullopt,
                       std::nullopt, reason);
    };
    auto plan = hooks.planner(input);
    if (!plan) return hookRefusal(plan.error());
    if (auto preflight = hooks.historyPreflight(deckPath); !preflight)
        return hookRefusal(preflight.error());
    auto surgery = agentTurnSurgery(engine, *plan, deckPath, deck->files);
    if (!surgery) return turnRefusal(surgery.error());
    auto capacity = admitAgentTurnCapacity(engine, deckPath, deck->files, *deck->context, *surgery,
                                           plan->commitMessage, plan->turnBinding);
    if (!capacity) return turnRefusal(capacity.error());
    Json out = {{"ok", true},
                {"requiredTargetBytes", capacity->requiredTargetBytes},
                {"targetByteLimit", capacity->targetByteLimit},
                {"mutationCount", capacity->mutationCount},
                {"capacityDetail", capacity->detail()},
                {"snapshotRevision", deck->print.revision}};
    if (auto kept = body.find("wordsKept"); kept != body.end() && *kept == true) {
        if (auto compare = lookOnlyWords()) {
            std::map<std::string, std::string> before, after;
            for (const auto& [language, path] : deck->files.noteFiles) {
                auto text = deck->files.notes.find(language);
                before[language] =
                    text != deck->files.notes.end() && text->second ? *text->second : "";
                auto planned = plan->notes.find(language);
                after[language] = planned != plan->notes.end() ? planned->second : before[language];
            }
            auto words = compare(deck->files.deck, plan->html, before, after);
            if (words.size() > 20) words.resize(20);
            out["lookOnlyChanged"] = words;
        } else {
            out["lookOnlyUnchecked"] = true;
        }
    }
    return {200, std::move(out), {}};
}

CoordinatorResponse previewAgentTurn(Engine& engine, const std::string& deckPath,
                                     const std::string& slug, const Json& body) {
    return underBoundary(engine, deckPath, [&] {
        return previewAgentTurnUnderWriterFence(engine, deckPath, slug, body);
    });
}

}  // namespace dudodozo::CoordinatorCore
