// The fenced landing: a write without a history gesture, evaluated in the deck runtime, moves
// its files into the deck folder in up to two phases (source, then derived outputs), each one
// store transaction that leaves a handoff certificate, behind a durable operation record
// published before anything moves. After each phase the landing proves from the certificate and
// the disk that exactly the planned files are in place; only then does it record git history,
// publish the receipt and retire the record. What it cannot prove is left for crash recovery
// and answered as pending; what another writer overtook is answered as superseded; a transaction
// the store refused before anything moved is withdrawn and answered as a refusal.
//
// Internal to the engine: a stage of the fenced write, exposed for the tests that drive a landing
// with a watcher window. REQUIRES (run): the engine's thread, the runtime-sync read lock and the
// content publication fence held by the caller.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "store/history/RecentHistoryStore.h"
#include "store/source/CoordinatorDerivedOutputs.h"

namespace dudodozo::CoordinatorCore {

struct LandingInput {
    std::string deckPath;
    std::string operation;
    std::string client;
    std::string claimedSlug;
    std::optional<CoordinatorWriteObservationSink> observation;
    // The authored files the evaluation changed (path to new text) and deleted.
    std::map<std::string, std::string> sourceFiles;
    std::set<std::string> deletedPaths;
    // The selected source's text after the operation, and the deck as it was read.
    std::string newSourceText;
    std::string readDeck;
    DeckSourceClaim sourceClaim;
    std::optional<DerivedPlan> derivedPlan;
    std::optional<DerivedFailure> derivedFailure;
    // The operation's answer built by the evaluation; the landing adds to it.
    platform::Json responseBody = platform::Json::object();
    platform::Json requestBody = platform::Json::object();
    // The recent slide history and the intent prepared for this write, when there is one.
    const RecentHistoryStore* recentHistory = nullptr;
    std::optional<RecentHistoryPreparedIntent> recentIntent;
    platform::JsContext* context = nullptr;
};

CoordinatorResponse landFenced(Engine& engine, LandingInput input);

// The write that changed nothing: no record, marker or window; an empty store application, the
// lineage reset to the revision read (retired tokens kept), a receipt.
CoordinatorResponse landUnchanged(Engine& engine, const std::string& deckPath,
                                  const std::string& operation, platform::Json responseBody,
                                  const DeckFiles& files, const std::string& readRevision,
                                  const std::optional<RecentHistoryStore>& recentHistory);

}  // namespace dudodozo::CoordinatorCore
